/*
 * Takes a page call from its command name to its one reply. Table::handle finds the command,
 * checks the calling window and wraps the invocation in a Call, whose arg specialisations the body
 * uses to decode its arguments. These go through lookup, which finds the raw value, and mostly
 * through read_arg, which turns a reader's failure into the bridge's argument error. The body's
 * Reply then goes through deliver to the page's responder.
 */
#include "core/commands.hpp"

#include "base/json_read.hpp"
#include "base/log.hpp"

namespace commands {
namespace {

namespace jr = mivona::json_read;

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

// With key `id` missing from a call to `open`, the page gets: invalid args `id` for command
// `open`: command open missing required key id.
Error Call::arg_error(std::string_view key, std::string_view cause) const {
  return mivona::err("invalid args `{}` for command `{}`: {}", key, inv_.command, cause);
}

// Has three outcomes: an error, a pointer to the value, or a null pointer for an absent optional
// key, so callers test the Result first and the pointer second. The pointer leads into the
// invocation's body and is good only while that lives.
Result<const Json*> Call::lookup(std::string_view key, bool required) const {
  if (std::holds_alternative<platform::Bytes>(inv_.body)) {
    return arg_error(key, fmt::format("command {} expected a value for key {} but the IPC call used a bytes payload",
                                      inv_.command, key));
  }
  if (const Json* v = jr::find(std::get<Json>(inv_.body), key)) return v;
  if (!required) return static_cast<const Json*>(nullptr);
  return arg_error(key, fmt::format("command {} missing required key {}", inv_.command, key));
}

// A present argument (or an absent optional one, read as null) through the shared reader;
// the reader's failure becomes the argument's cause.
template <class Read>
auto Call::read_arg(std::string_view key, bool required, Read read) const -> decltype(read(std::declval<const Json&>())) {
  static const Json null_value;
  auto j = lookup(key, required);
  if (!j) return std::move(j).error();
  auto r = read(*j ? **j : null_value);
  if (!r) return arg_error(key, r.error().full());
  return r;
}

template <>
Result<std::string> Call::arg<std::string>(std::string_view key) const {
  return read_arg(key, true, jr::string);
}

template <>
Result<bool> Call::arg<bool>(std::string_view key) const {
  return read_arg(key, true, jr::boolean);
}

template <>
Result<uint64_t> Call::arg<uint64_t>(std::string_view key) const {
  return read_arg(key, true, jr::u64);
}

template <>
Result<uint32_t> Call::arg<uint32_t>(std::string_view key) const {
  return read_arg(key, true, jr::u32);
}

template <>
Result<double> Call::arg<double>(std::string_view key) const {
  return read_arg(key, true, jr::f64);
}

template <>
Result<float> Call::arg<float>(std::string_view key) const {
  return read_arg(key, true, jr::f32);
}

template <>
Result<std::optional<std::string>> Call::arg<std::optional<std::string>>(std::string_view key) const {
  return read_arg(key, false, jr::optional_string);
}

template <>
Result<std::optional<Json>> Call::arg<std::optional<Json>>(std::string_view key) const {
  auto j = lookup(key, false);
  if (!j) return std::move(j).error();
  // The pointer is tested before is_null, since lookup leaves it null for an absent key.
  if (!*j || (*j)->is_null()) return std::optional<Json>();
  return std::optional<Json>(**j);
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
  // The JSON value only proves that the key was sent; the channel itself comes from the
  // invocation's channel map under the same key.
  auto it = inv_.channels.find(std::string(key));
  if (it == inv_.channels.end() || !it->second) {
    return arg_error(key, jr::invalid_type(**j, "a channel").full());
  }
  return it->second;
}

void Table::add(Command c) {
  // Copied first because c is moved from in the next statement. A second command of the same name
  // replaces the first.
  std::string name = c.name;
  commands_[name] = std::move(c);
}

std::vector<std::string> Table::names() const {
  std::vector<std::string> out;
  out.reserve(commands_.size());
  for (const auto& [name, command] : commands_) out.push_back(name);
  return out;
}

const Command* Table::find(std::string_view name) const {
  auto it = commands_.find(name);
  return it == commands_.end() ? nullptr : &it->second;
}

namespace {

// The case numbers are the positions of the alternatives in Reply::value, so reordering that
// variant means changing them here and in Reply::is_error.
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
  // Labels must match exactly, and a command with an empty list is refused to every window.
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
  // The task may run after this function has returned, and Call holds only a reference, so the
  // invocation moves to shared ownership that the lambda keeps alive. The body is copied, which
  // frees the task from the table; app is captured by reference and must outlive it.
  auto shared = std::make_shared<platform::Invocation>(std::move(inv));
  Body body = c->body;
  app.runtime().spawn([&app, shared, body] {
    Call call(app, *shared);
    deliver(*shared->reply, body(call));
  });
}

}  // namespace commands
