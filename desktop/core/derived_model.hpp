// A faster copy of the recogniser's encoder, derived from the verified download and kept beside
// it. ONNX Runtime runs an int8 convolution with a kernel of one (a pointwise convolution) many
// times slower per multiply-add than an int8 matrix product of the same size, so the copy has
// each such convolution as a matrix product between two transposes, with its weights stored
// transposed. The integer results are the same, so the encoder's outputs are too, bit for bit.
//
// The verified file is never written. The copy is named after the source's size and
// modification time (a changed source gets a new copy, older copies are removed), written to a
// temporary file and renamed into place (0600, never through a link), and checked against the
// size its source gives before use. When no copy can be made the source is loaded as it is,
// and the log says why. Called by the engine while it loads, one thread at a time per folder.
//
//   auto path = derived_model::encoder_to_load(folder / "encoder.onnx");
//   ... load path; when that fails and path is not the source: derived_model::discard(path, why)
#pragma once

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <span>
#include <string>
#include <string_view>

#include "base/error.hpp"

namespace derived_model {

using mivona::Result;

struct Rewritten {
  std::string bytes;     // the whole rewritten model
  size_t rewritten = 0;  // pointwise convolutions turned into matrix products
};

// Rewrites a serialised ONNX model: each ConvInteger of the main graph with a kernel of ones,
// one group, no padding and stride one, whose weight is an int8 or uint8 initializer of its
// own ([Cout, Cin, 1, ...], raw data) with a scalar zero point, becomes
// Transpose(channels last) -> MatMulInteger(weight [Cin, Cout]) -> Transpose(channels first).
// Every other field is copied byte for byte. A graph with subgraphs is left as it is. Errors
// name what is malformed; every length is checked against the bytes there are.
Result<Rewritten> rewrite(std::span<const uint8_t> model);

// The encoder file to load for the verified `source`: the derived copy beside it, made first
// when missing, stale or of the wrong size; `source` itself when it has nothing to rewrite or
// when deriving fails (logged with the reason).
std::filesystem::path encoder_to_load(const std::filesystem::path& source);

// Removes a derived copy the runtime couldn't load, with a log line saying why; the next
// load derives it again.
void discard(const std::filesystem::path& derived, std::string_view why);

}  // namespace derived_model
