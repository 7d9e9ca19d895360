#include "core/commands.hpp"

#include <cmath>
#include <limits>

#include "base/json_read.hpp"
#include "base/log.hpp"

namespace commands {
namespace {

std::string mismatch(const Json& j, std::string_view expected) {
  return mivona::json_read::invalid_type(j, expected).full();
}

}  // namespace

std::string error_text(const Error& e, ErrorForm form) {
  switch (form) {
    case ErrorForm::full: return e.full();
    case ErrorForm::outer: return e.outer();
    case ErrorForm::system: return e.system();
  }
  return e.full();
}

Reply Reply::error(const Error& e, ErrorForm form) { return Reply::error(error_text(e, form)); }

Error Call::arg_error(std::string_view key, std::string_view cause) const {
  return mivona::err("invalid args `{}` for command `{}`: {}", key, inv_.command, cause);
}

Result<const Json*> Call::lookup(std::string_view key, bool required) const {
  if (std::holds_alternative<platform::Bytes>(inv_.body)) {
    return arg_error(key, fmt::format("command {} expected a value for key {} but the IPC call used a bytes payload",
                                      inv_.command, key));
  }
  const Json& body = std::get<Json>(inv_.body);
  if (body.is_object()) {
    auto it = body.find(std::string(key));
    if (it != body.end()) return &*it;
  }
  if (!required) return static_cast<const Json*>(nullptr);
  return arg_error(key, fmt::format("command {} missing required key {}", inv_.command, key));
}

template <>
Result<std::string> Call::arg<std::string>(std::string_view key) const {
  auto j = lookup(key, true);
  if (!j) return std::move(j).error();
  if (!(*j)->is_string()) return arg_error(key, mismatch(**j, "a string"));
  return (*j)->get<std::string>();
}

template <>
Result<bool> Call::arg<bool>(std::string_view key) const {
  auto j = lookup(key, true);
  if (!j) return std::move(j).error();
  if (!(*j)->is_boolean()) return arg_error(key, mismatch(**j, "a boolean"));
  return (*j)->get<bool>();
}

template <>
Result<uint64_t> Call::arg<uint64_t>(std::string_view key) const {
  auto j = lookup(key, true);
  if (!j) return std::move(j).error();
  const Json& v = **j;
  if (v.is_number_unsigned()) return v.get<uint64_t>();
  if (v.is_number_integer() && v.get<int64_t>() >= 0) return static_cast<uint64_t>(v.get<int64_t>());
  if (v.is_number_integer()) {
    return arg_error(key, fmt::format("invalid value: integer `{}`, expected u64", v.get<int64_t>()));
  }
  return arg_error(key, mismatch(v, "u64"));
}

template <>
Result<uint32_t> Call::arg<uint32_t>(std::string_view key) const {
  auto j = lookup(key, true);
  if (!j) return std::move(j).error();
  const Json& v = **j;
  if (v.is_number_unsigned() || (v.is_number_integer() && v.get<int64_t>() >= 0)) {
    uint64_t n = v.is_number_unsigned() ? v.get<uint64_t>() : static_cast<uint64_t>(v.get<int64_t>());
    if (n > std::numeric_limits<uint32_t>::max()) {
      return arg_error(key, fmt::format("invalid value: integer `{}`, expected u32", n));
    }
    return static_cast<uint32_t>(n);
  }
  if (v.is_number_integer()) {
    return arg_error(key, fmt::format("invalid value: integer `{}`, expected u32", v.get<int64_t>()));
  }
  return arg_error(key, mismatch(v, "u32"));
}

template <>
Result<double> Call::arg<double>(std::string_view key) const {
  auto j = lookup(key, true);
  if (!j) return std::move(j).error();
  if (!(*j)->is_number()) return arg_error(key, mismatch(**j, "f64"));
  return (*j)->get<double>();
}

template <>
Result<float> Call::arg<float>(std::string_view key) const {
  auto j = lookup(key, true);
  if (!j) return std::move(j).error();
  if (!(*j)->is_number()) return arg_error(key, mismatch(**j, "f32"));
  return static_cast<float>((*j)->get<double>());
}

template <>
Result<std::optional<std::string>> Call::arg<std::optional<std::string>>(std::string_view key) const {
  auto j = lookup(key, false);
  if (!j) return std::move(j).error();
  if (*j == nullptr || (*j)->is_null()) return std::optional<std::string>();
  if (!(*j)->is_string()) return arg_error(key, mismatch(**j, "a string"));
  return std::optional<std::string>((*j)->get<std::string>());
}

template <>
Result<Json> Call::arg<Json>(std::string_view key) const {
  auto j = lookup(key, true);
  if (!j) return std::move(j).error();
  return **j;
}

template <>
Result<std::shared_ptr<platform::Channel>> Call::arg<std::shared_ptr<platform::Channel>>(std::string_view key) const {
  auto j = lookup(key, true);
  if (!j) return std::move(j).error();
  auto it = inv_.channels.find(std::string(key));
  if (it == inv_.channels.end() || !it->second) {
    return arg_error(key, mismatch(**j, "a channel"));
  }
  return it->second;
}

void Table::add(Command c) {
  std::string name = c.name;
  commands_[name] = std::move(c);
}

const Command* Table::find(std::string_view name) const {
  auto it = commands_.find(name);
  return it == commands_.end() ? nullptr : &it->second;
}

namespace {

void deliver(platform::Responder& reply, Reply r) {
  switch (r.value.index()) {
    case 0: reply.ok(std::get<0>(std::move(r.value))); break;
    case 1: reply.ok_bytes(std::get<1>(std::move(r.value))); break;
    default: reply.fail(std::get<2>(std::move(r.value))); break;
  }
}

}  // namespace

void Table::handle(platform::App& app, platform::Invocation inv) const {
  const Command* c = find(inv.command);
  if (!c) {
    inv.reply->fail(fmt::format("Command {} not found", inv.command));
    return;
  }
  bool allowed = false;
  for (const auto& page : c->pages) allowed = allowed || page == inv.window;
  if (!allowed) {
    mivona::log::target("")->warn("refused command {} from window {}", inv.command, inv.window);
    inv.reply->fail(fmt::format("Command {} not allowed on window {}", inv.command, inv.window));
    return;
  }
  if (c->runs == Runs::sync) {
    Call call(app, inv);
    deliver(*inv.reply, c->body(call));
    return;
  }
  auto shared = std::make_shared<platform::Invocation>(std::move(inv));
  Body body = c->body;
  app.runtime().spawn([&app, shared, body] {
    Call call(app, *shared);
    deliver(*shared->reply, body(call));
  });
}

}  // namespace commands
