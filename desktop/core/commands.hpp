// The command table and dispatch: every page call arrives here (on the main thread), is
// checked against the calling window's allow-list, and runs its body either inline on the
// main thread (sync) or as a task on the runtime (async). Argument decoding and the error
// texts of the bridge live here so every command words them the same.
#pragma once

#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "base/error.hpp"
#include "base/json.hpp"
#include "platform/app/app.hpp"

namespace commands {

using mivona::Error;
using mivona::Json;
using mivona::Result;

enum class Runs { sync, async };
enum class ErrorForm { full, outer, system };

// What a body answers: a JSON value, raw bytes, or one error text.
struct Reply {
  std::variant<Json, platform::Bytes, std::string> value;
  static Reply json(Json j) { return {std::move(j)}; }
  static Reply null() { return {Json(nullptr)}; }
  static Reply bytes(platform::Bytes b) { return {std::move(b)}; }
  static Reply error(std::string text) { return {std::move(text)}; }
  static Reply error(const Error& e, ErrorForm form);
  bool is_error() const { return value.index() == 2; }
};

std::string error_text(const Error& e, ErrorForm form);

// One call being answered: the arguments and the application handle.
class Call {
 public:
  Call(platform::App& app, const platform::Invocation& inv) : app_(app), inv_(inv) {}
  platform::App& app() const { return app_; }
  const std::string& command() const { return inv_.command; }
  const std::string& window() const { return inv_.window; }

  // Decodes one argument. Supported: std::string, bool, uint64_t, uint32_t, double, float,
  // std::optional<std::string>, Json (any value, present), std::optional<Json> (absent or
  // null: none), std::shared_ptr<platform::Channel>.
  // The error is the whole argument error text, ready to answer.
  template <class T>
  Result<T> arg(std::string_view key) const;

  // Decodes a record argument with its type's own reader; its failure becomes the cause.
  template <class T, class Parse>
  Result<T> record(std::string_view key, Parse parse) const {
    auto j = arg<Json>(key);
    if (!j) return std::move(j).error();
    Result<T> r = parse(*j);
    if (!r) return arg_error(key, r.error().full());
    return r;
  }

  // The raw byte body, or null when the call carried JSON.
  const platform::Bytes* bytes() const { return std::get_if<platform::Bytes>(&inv_.body); }

  Error arg_error(std::string_view key, std::string_view cause) const;

 private:
  Result<const Json*> lookup(std::string_view key, bool required) const;
  template <class Read>
  auto read_arg(std::string_view key, bool required, Read read) const -> decltype(read(std::declval<const Json&>()));
  platform::App& app_;
  const platform::Invocation& inv_;
};

using Body = std::function<Reply(Call&)>;

struct Command {
  std::string name;
  std::vector<std::string> pages;  // window labels allowed to call it
  Runs runs = Runs::sync;
  Body body;
};

class Table {
 public:
  void add(Command c);
  bool has(std::string_view name) const { return commands_.count(std::string(name)) != 0; }
  const Command* find(std::string_view name) const;
  size_t size() const { return commands_.size(); }
  // Every command's name, in name order.
  std::vector<std::string> names() const;

  // Answers the call exactly once. Must be called on the main thread.
  void handle(platform::App& app, platform::Invocation inv) const;

 private:
  std::map<std::string, Command, std::less<>> commands_;
};

// Declares the argument-decoding specialisations.
template <> Result<std::string> Call::arg<std::string>(std::string_view) const;
template <> Result<bool> Call::arg<bool>(std::string_view) const;
template <> Result<uint64_t> Call::arg<uint64_t>(std::string_view) const;
template <> Result<uint32_t> Call::arg<uint32_t>(std::string_view) const;
template <> Result<double> Call::arg<double>(std::string_view) const;
template <> Result<float> Call::arg<float>(std::string_view) const;
template <> Result<std::optional<std::string>> Call::arg<std::optional<std::string>>(std::string_view) const;
template <> Result<std::optional<Json>> Call::arg<std::optional<Json>>(std::string_view) const;
template <> Result<Json> Call::arg<Json>(std::string_view) const;
template <> Result<std::shared_ptr<platform::Channel>> Call::arg<std::shared_ptr<platform::Channel>>(std::string_view) const;

}  // namespace commands

// Inside a body: decodes an argument or answers its error.
#define COMMAND_ARG(type, var, call, key)                                      \
  auto var##_arg_ = (call).arg<type>(key);                                     \
  if (!var##_arg_) return ::commands::Reply::error(var##_arg_.error().outer()); \
  type var = std::move(*var##_arg_)
