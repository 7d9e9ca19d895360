// Failure values with a chain of context messages, outermost first.
// "{}" formats the outermost message, "{:#}" the whole chain joined by ": ".
// No exception crosses a module, thread or bridge boundary: functions that
// can fail return Result<T>.
#pragma once

#include <fmt/format.h>

#include <memory>
#include <optional>
#include <typeindex>
#include <string>
#include <utility>
#include <variant>
#include <vector>

namespace mivona {

class Error {
 public:
  Error() = default;
  explicit Error(std::string message) { chain_.push_back(std::move(message)); }

  // An error from a failed file or process operation; keeps errno's text.
  static Error from_errno(int err, std::string context = {});

  // Adds an outer context message; returns *this so it can be chained.
  Error& context(std::string outer) & {
    chain_.insert(chain_.begin(), std::move(outer));
    return *this;
  }
  Error&& context(std::string outer) && {
    chain_.insert(chain_.begin(), std::move(outer));
    return std::move(*this);
  }

  const std::string& outer() const;
  std::string full() const;                       // "a: b: c"
  std::optional<int> os_error() const { return os_error_; }
  // The operating system's text when there is one, else the innermost message.
  std::string system() const;
  const std::vector<std::string>& chain() const { return chain_; }

  // A typed detail that callers can look for (an HTTP status, say); it stays with the error
  // as context is added. One detail per error; a later one replaces it.
  template <class T>
  Error& attach(T detail) & {
    detail_ = std::make_shared<const T>(std::move(detail));
    detail_type_ = typeid(T);
    return *this;
  }
  template <class T>
  Error&& attach(T detail) && {
    return std::move(attach(std::move(detail)));
  }
  // The detail of type T, or null when the error carries none of that type.
  template <class T>
  const T* detail() const {
    return detail_ && detail_type_ == typeid(T) ? static_cast<const T*>(detail_.get()) : nullptr;
  }

 private:
  std::vector<std::string> chain_;
  std::optional<int> os_error_;
  std::shared_ptr<const void> detail_;
  std::type_index detail_type_ = typeid(void);
};

template <class... Args>
Error err(fmt::format_string<Args...> f, Args&&... args) {
  return Error(fmt::format(f, std::forward<Args>(args)...));
}

template <class T>
class [[nodiscard]] Result {
 public:
  Result(T value) : v_(std::in_place_index<0>, std::move(value)) {}  // NOLINT
  Result(Error e) : v_(std::in_place_index<1>, std::move(e)) {}      // NOLINT

  bool ok() const { return v_.index() == 0; }
  explicit operator bool() const { return ok(); }
  T& value() & { return std::get<0>(v_); }
  const T& value() const& { return std::get<0>(v_); }
  T&& value() && { return std::get<0>(std::move(v_)); }
  T& operator*() & { return value(); }
  const T& operator*() const& { return value(); }
  T* operator->() { return &value(); }
  const T* operator->() const { return &value(); }
  Error& error() & { return std::get<1>(v_); }
  const Error& error() const& { return std::get<1>(v_); }
  Error&& error() && { return std::get<1>(std::move(v_)); }
  T value_or(T fallback) const& { return ok() ? value() : std::move(fallback); }

  // Adds context to a failure; passes a success through.
  Result context(std::string outer) && {
    if (!ok()) std::get<1>(v_).context(std::move(outer));
    return std::move(*this);
  }

 private:
  std::variant<T, Error> v_;
};

template <>
class [[nodiscard]] Result<void> {
 public:
  Result() = default;
  Result(Error e) : e_(std::move(e)) {}  // NOLINT
  bool ok() const { return !e_.has_value(); }
  explicit operator bool() const { return ok(); }
  Error& error() & { return *e_; }
  const Error& error() const& { return *e_; }
  Error&& error() && { return std::move(*e_); }
  Result context(std::string outer) && {
    if (e_) e_->context(std::move(outer));
    return std::move(*this);
  }

 private:
  std::optional<Error> e_;
};

using Status = Result<void>;
inline Status ok() { return {}; }

}  // namespace mivona

// Propagates a failure out of the current function, adding context.
#define MIVONA_TRY_CTX(expr, ctx)                                   \
  do {                                                              \
    if (auto mivona_try_r_ = (expr); !mivona_try_r_.ok())           \
      return std::move(mivona_try_r_).error().context(ctx);         \
  } while (0)

template <>
struct fmt::formatter<mivona::Error> {
  bool alternate = false;
  constexpr auto parse(format_parse_context& ctx) {
    auto it = ctx.begin();
    if (it != ctx.end() && *it == '#') {
      alternate = true;
      ++it;
    }
    return it;
  }
  template <class FormatContext>
  auto format(const mivona::Error& e, FormatContext& ctx) const {
    return fmt::format_to(ctx.out(), "{}", alternate ? e.full() : e.outer());
  }
};
