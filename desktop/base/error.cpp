/*
 * Builds errors from errno values and reads the message chain, whose front is the outermost
 * context and whose back is the original cause.
 */
#include "base/error.hpp"

#include <cstring>

namespace mivona {

Error Error::from_errno(int err, std::string context) {
  Error e(std::strerror(err));
  e.os_error_ = err;
  if (!context.empty()) e.context(std::move(context));
  return e;
}

const std::string& Error::outer() const {
  static const std::string empty;
  return chain_.empty() ? empty : chain_.front();
}

std::string Error::full() const {
  std::string out;
  for (const auto& m : chain_) {
    if (!out.empty()) out += ": ";
    out += m;
  }
  return out;
}

std::string Error::system() const {
  // Looked up from the stored number, so added context doesn't affect it.
  if (os_error_) return std::strerror(*os_error_);
  return chain_.empty() ? std::string() : chain_.back();
}

}  // namespace mivona
