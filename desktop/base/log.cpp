/*
 * Sets up named spdlog loggers whose levels come from a comma-separated directive list, and can
 * pass warnings and errors on to a bridge callback. A record first meets its logger's level, then
 * OneLineLogger makes it one bounded line, and then it reaches two sinks: PrintSink, which applies
 * the print level of that target, and BridgeSink, which applies one gate for all targets. The
 * directives, sinks and loggers sit in one State behind a mutex, and the functions ending in
 * _locked expect it to be held. The first use initialises everything if init hasn't run.
 */
#include "base/log.hpp"

#include <spdlog/sinks/base_sink.h>
#include <spdlog/sinks/stdout_color_sinks.h>

#include <cstdlib>
#include <mutex>
#include <unordered_map>
#include <vector>

namespace mivona::log {
namespace {

// Length of the well-formed UTF-8 sequence at the start of `s`, 0 when it isn't one.
size_t utf8_length(std::string_view s) {
  auto b = [&](size_t i) { return static_cast<unsigned char>(s[i]); };
  auto cont = [&](size_t i) { return i < s.size() && (b(i) & 0xC0) == 0x80; };
  // Reads the first byte unchecked, so s must not be empty.
  const unsigned char c = b(0);
  if (c < 0x80) return 1;
  // C0 and C1 could only start overlong forms of ASCII, so two-byte sequences begin at C2.
  if (c >= 0xC2 && c <= 0xDF) return cont(1) ? 2 : 0;
  if (c >= 0xE0 && c <= 0xEF) {
    if (!cont(1) || !cont(2)) return 0;
    if (c == 0xE0 && b(1) < 0xA0) return 0;   // overlong
    if (c == 0xED && b(1) >= 0xA0) return 0;  // surrogates
    return 3;
  }
  if (c >= 0xF0 && c <= 0xF4) {
    if (!cont(1) || !cont(2) || !cont(3)) return 0;
    // Below 90 the sequence is overlong; after F4, 90 and up would pass U+10FFFF.
    if (c == 0xF0 && b(1) < 0x90) return 0;
    if (c == 0xF4 && b(1) >= 0x90) return 0;
    return 4;
  }
  return 0;
}

// The quick test for printable ASCII within the size limit. False doesn't mean the text is bad:
// well-formed UTF-8 also fails here and then passes through one_line unchanged if it has no
// controls and fits.
bool plain(std::string_view s) {
  if (s.size() > kMaxMessageBytes) return false;
  for (char ch : s) {
    auto c = static_cast<unsigned char>(ch);
    if (c < 0x20 || c >= 0x7F) return false;
  }
  return true;
}

// A logger whose records are one bounded line each before any sink sees them.
class OneLineLogger : public spdlog::logger {
 public:
  using spdlog::logger::logger;

 protected:
  void sink_it_(const spdlog::details::log_msg& msg) override {
    std::string_view text(msg.payload.data(), msg.payload.size());
    if (plain(text)) return spdlog::logger::sink_it_(msg);
    const std::string safe = one_line(text);
    // The copied record only views its text, so safe has to outlive the call to the base class.
    spdlog::details::log_msg copy = msg;
    copy.payload = spdlog::string_view_t(safe.data(), safe.size());
    spdlog::logger::sink_it_(copy);
  }
};

struct Directive {
  std::string target;  // empty: every target
  spdlog::level::level_enum level;
};

// The standard-error output, printing only what the filter enables for each target: with a
// bridge installed a logger lets through more than it prints.
class PrintSink : public spdlog::sinks::sink {
 public:
  explicit PrintSink(std::shared_ptr<spdlog::sinks::sink> out) : out_(std::move(out)) {}
  void set_levels(std::unordered_map<std::string, spdlog::level::level_enum> levels) {
    std::lock_guard l(mutex_);
    levels_ = std::move(levels);
  }
  void set_level_of(const std::string& name, spdlog::level::level_enum level) {
    std::lock_guard l(mutex_);
    levels_[name] = level;
  }
  void log(const spdlog::details::log_msg& msg) override {
    {
      std::lock_guard l(mutex_);
      auto it = levels_.find(std::string(msg.logger_name.data(), msg.logger_name.size()));
      // A logger without an entry prints nothing, which is why target() records a level before it
      // hands out a new logger.
      if (it == levels_.end() || msg.level < it->second) return;
    }
    out_->log(msg);
  }
  void flush() override { out_->flush(); }
  void set_pattern(const std::string& pattern) override { out_->set_pattern(pattern); }
  void set_formatter(std::unique_ptr<spdlog::formatter> f) override { out_->set_formatter(std::move(f)); }

 private:
  std::shared_ptr<spdlog::sinks::sink> out_;
  std::mutex mutex_;
  std::unordered_map<std::string, spdlog::level::level_enum> levels_;
};

// Hands warnings and errors to the bridge; a record the bridge logs itself stops here.
class BridgeSink : public spdlog::sinks::sink {
 public:
  void set(Bridge bridge, spdlog::level::level_enum gate) {
    std::lock_guard l(mutex_);
    // Held by shared pointer so that a call already running on another thread keeps its callback
    // alive when the bridge is replaced.
    bridge_ = bridge ? std::make_shared<Bridge>(std::move(bridge)) : nullptr;
    gate_ = gate;
  }
  void log(const spdlog::details::log_msg& msg) override {
    // One flag per thread: a record logged from within the callback is dropped instead of calling
    // it again, while other threads still get through.
    static thread_local bool inside = false;
    std::shared_ptr<Bridge> bridge;
    {
      std::lock_guard l(mutex_);
      if (!bridge_ || msg.level < gate_ || msg.level < spdlog::level::warn || msg.level == spdlog::level::off) return;
      // The callback runs after the lock is released. A record it logs comes back to this sink and
      // takes the same mutex, so holding it across the call would deadlock.
      bridge = bridge_;
    }
    if (inside) return;
    inside = true;
    (*bridge)(msg.level, std::string_view(msg.logger_name.data(), msg.logger_name.size()),
              std::string_view(msg.payload.data(), msg.payload.size()));
    inside = false;
  }
  void flush() override {}
  void set_pattern(const std::string&) override {}
  void set_formatter(std::unique_ptr<spdlog::formatter>) override {}

 private:
  std::mutex mutex_;
  std::shared_ptr<Bridge> bridge_;
  spdlog::level::level_enum gate_ = spdlog::level::off;
};

struct State {
  std::mutex mutex;
  std::vector<Directive> directives;
  std::shared_ptr<spdlog::sinks::sink> sink;  // what tests and loggers see: the printing sink
  std::shared_ptr<PrintSink> print;
  std::shared_ptr<BridgeSink> bridge = std::make_shared<BridgeSink>();
  Bridge bridge_fn;
  std::unordered_map<std::string, std::shared_ptr<spdlog::logger>> loggers;
  bool ready = false;
};

State& state() {
  static State s;
  return s;
}

// Splits the list into directives in their written order. "info,net=debug" gives a level of info
// for every target and debug for net. Spaces around items and empty items are skipped.
std::vector<Directive> parse(std::string_view spec) {
  std::vector<Directive> out;
  size_t pos = 0;
  while (pos <= spec.size()) {
    size_t comma = spec.find(',', pos);
    if (comma == std::string_view::npos) comma = spec.size();
    std::string_view item = spec.substr(pos, comma - pos);
    pos = comma + 1;
    while (!item.empty() && item.front() == ' ') item.remove_prefix(1);
    while (!item.empty() && item.back() == ' ') item.remove_suffix(1);
    if (item.empty()) continue;
    size_t eq = item.find('=');
    std::string target;
    std::string level_text;
    if (eq == std::string_view::npos) {
      // A bare word is a level when it names one, else a target at every level.
      auto lvl = spdlog::level::from_str(std::string(item));
      // from_str returns off for a name it doesn't know, so the literal word "off" has to be told
      // apart from a target name.
      if (lvl != spdlog::level::off || item == "off") {
        out.push_back({"", lvl});
      } else {
        out.push_back({std::string(item), spdlog::level::trace});
      }
      continue;
    }
    target = std::string(item.substr(0, eq));
    level_text = std::string(item.substr(eq + 1));
    auto lvl = spdlog::level::from_str(level_text);
    out.push_back({target, lvl});
  }
  return out;
}

// Picks the level for one target, or off when no directive fits. A directive for a::b covers a::b
// and a::b::c but not a::bc, since "::" must follow the prefix.
spdlog::level::level_enum match(const std::vector<Directive>& ds, std::string_view target) {
  // The longest matching target wins, as with env_logger.
  const Directive* best = nullptr;
  for (const auto& d : ds) {
    bool hit = d.target.empty() || target == d.target ||
               (target.size() > d.target.size() && target.substr(0, d.target.size()) == d.target &&
                target.substr(d.target.size(), 2) == "::");
    // With >= the later of two equally long directives wins, so "info,debug" means debug.
    if (hit && (!best || d.target.size() >= best->target.size())) best = &d;
  }
  return best ? best->level : spdlog::level::off;
}

// The most verbose level any directive enables: records above it reach no sink at all.
spdlog::level::level_enum global_max(const std::vector<Directive>& ds) {
  // Levels order from trace, the lowest, to off, the highest, so the minimum is the most verbose.
  spdlog::level::level_enum most = spdlog::level::off;
  for (const auto& d : ds) most = std::min(most, d.level);
  return most;
}

// The level below which the bridge hears nothing (off without a bridge).
spdlog::level::level_enum bridge_gate(const State& s) {
  // The gate is never below warn. Directives reaching down to info give warn, while a list with
  // nothing more verbose than err gives err.
  return s.bridge_fn ? std::max(global_max(s.directives), spdlog::level::warn) : spdlog::level::off;
}

// Levels of every logger, and what the printing sink prints for each, from the directives.
void apply_levels_locked(State& s) {
  std::unordered_map<std::string, spdlog::level::level_enum> printed;
  const auto gate = bridge_gate(s);
  for (auto& [name, logger] : s.loggers) {
    auto print = match(s.directives, name);
    printed[name] = print;
    // A logger must let through whatever either sink wants. With printing off and a gate of warn
    // its level becomes warn: the bridge hears the warning and the printing sink drops it.
    logger->set_level(std::min(print, gate));
  }
  s.print->set_levels(std::move(printed));
  s.bridge->set(s.bridge_fn, gate);
}

// An explicit spec comes before the environment variable, and the built-in default is last. A
// later call replaces the directives but keeps the sinks, because existing loggers already point
// at them.
void ensure_init_locked(State& s, std::string_view spec) {
  std::string chosen(spec);
  if (chosen.empty()) {
    const char* env = std::getenv("MIVONA_LOG");
    chosen = env ? env : "mivona_desktop_lib=info";
  }
  s.directives = parse(chosen);
  if (!s.sink) {
    auto sink = std::make_shared<spdlog::sinks::stderr_color_sink_mt>();
    const char* style = std::getenv("MIVONA_LOG_STYLE");
    if (style && std::string_view(style) == "never") sink->set_color_mode(spdlog::color_mode::never);
    if (style && std::string_view(style) == "always") sink->set_color_mode(spdlog::color_mode::always);
    sink->set_pattern("[%Y-%m-%dT%H:%M:%S.%eZ %^%l%$ %n] %v");
    s.print = std::make_shared<PrintSink>(sink);
    s.sink = s.print;
  }
  apply_levels_locked(s);
  s.ready = true;
}

}  // namespace

// Turns a message into one line by escaping control characters and bytes that aren't valid UTF-8.
// The limit is on output bytes and is tested before each character, so the last piece and the
// closing note may go slightly past it.
std::string one_line(std::string_view message) {
  std::string out;
  out.reserve(std::min(message.size(), kMaxMessageBytes) + 16);
  size_t i = 0;
  while (i < message.size() && out.size() < kMaxMessageBytes) {
    const auto c = static_cast<unsigned char>(message[i]);
    size_t n = utf8_length(message.substr(i));
    if (n == 0) {
      // Only the one bad byte is consumed, so decoding picks up again at the next one. A stray FF
      // comes out as the four characters \xff.
      out += fmt::format("\\x{:02x}", c);
      i += 1;
      continue;
    }
    if (n == 1 && (c < 0x20 || c == 0x7F)) {
      if (c == '\n') out += "\\n";
      else if (c == '\r') out += "\\r";
      else if (c == '\t') out += "\\t";
      else out += fmt::format("\\x{:02x}", c);
    } else if (n == 2 && c == 0xC2 && static_cast<unsigned char>(message[i + 1]) < 0xA0) {
      out += fmt::format("\\u{:04x}", static_cast<unsigned char>(message[i + 1]));  // C1 controls
    } else {
      out.append(message.substr(i, n));
    }
    i += n;
  }
  // Counts message bytes not taken in, not the length their escaped form would have.
  if (i < message.size()) out += fmt::format("\u2026 ({} more bytes)", message.size() - i);
  return out;
}

void init(std::string_view spec) {
  auto& s = state();
  std::lock_guard lock(s.mutex);
  ensure_init_locked(s, spec);
}

// Gives the level at which a target prints. Its logger may let through more when a bridge is set.
spdlog::level::level_enum level_for(std::string_view target) {
  auto& s = state();
  std::lock_guard lock(s.mutex);
  if (!s.ready) ensure_init_locked(s, {});
  return match(s.directives, target);
}

std::shared_ptr<spdlog::logger> target(std::string_view module) {
  std::string name(kRoot);
  if (!module.empty()) {
    name += "::";
    name += module;
  }
  auto& s = state();
  std::lock_guard lock(s.mutex);
  if (!s.ready) ensure_init_locked(s, {});
  auto it = s.loggers.find(name);
  // The same name gives the same logger, so level changes made later reach every holder.
  if (it != s.loggers.end()) return it->second;
  auto logger = std::make_shared<OneLineLogger>(name, spdlog::sinks_init_list{s.sink, s.bridge});
  const auto print = match(s.directives, name);
  // Must come before the logger is returned, or the printing sink would drop its first records.
  s.print->set_level_of(name, print);
  logger->set_level(std::min(print, bridge_gate(s)));
  s.loggers.emplace(name, logger);
  return logger;
}

void set_bridge(Bridge bridge) {
  auto& s = state();
  std::lock_guard lock(s.mutex);
  if (!s.ready) ensure_init_locked(s, {});
  // An empty bridge removes the current one: the gate turns off and loggers fall back to their
  // print levels.
  s.bridge_fn = std::move(bridge);
  apply_levels_locked(s);
}

}  // namespace mivona::log
