/*
 * Two lookups over SampleFormat, the text name and the width in bytes of one sample, each a switch
 * without a default so that a compiler can warn about an enumerator left out.
 */
#include "platform/microphone/microphone.hpp"

namespace platform::microphone {

std::string_view format_name(SampleFormat format) {
  switch (format) {
    case SampleFormat::i8: return "i8";
    case SampleFormat::i16: return "i16";
    case SampleFormat::i24: return "i24";
    case SampleFormat::i32: return "i32";
    case SampleFormat::u8: return "u8";
    case SampleFormat::u16: return "u16";
    case SampleFormat::u32: return "u32";
    case SampleFormat::f32: return "f32";
    case SampleFormat::f64: return "f64";
  }
  return "unknown";
}

size_t format_bytes(SampleFormat format) {
  switch (format) {
    case SampleFormat::i8:
    case SampleFormat::u8: return 1;
    case SampleFormat::i16:
    case SampleFormat::u16: return 2;
    case SampleFormat::i24: return 3;
    case SampleFormat::i32:
    case SampleFormat::u32:
    case SampleFormat::f32: return 4;
    case SampleFormat::f64: return 8;
  }
  // Reached only by a value outside the enumerators; 1 rather than 0 keeps a division by the width
  // defined.
  return 1;
}

}  // namespace platform::microphone
