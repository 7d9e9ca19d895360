#include "base/log.hpp"

#include <spdlog/sinks/stdout_color_sinks.h>

#include <cstdlib>
#include <mutex>
#include <unordered_map>
#include <vector>

namespace mivona::log {
namespace {

struct Directive {
  std::string target;  // empty: every target
  spdlog::level::level_enum level;
};

struct State {
  std::mutex mutex;
  std::vector<Directive> directives;
  std::shared_ptr<spdlog::sinks::sink> sink;
  std::unordered_map<std::string, std::shared_ptr<spdlog::logger>> loggers;
  bool ready = false;
};

State& state() {
  static State s;
  return s;
}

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

spdlog::level::level_enum match(const std::vector<Directive>& ds, std::string_view target) {
  // The longest matching target wins, as with env_logger.
  const Directive* best = nullptr;
  for (const auto& d : ds) {
    bool hit = d.target.empty() || target == d.target ||
               (target.size() > d.target.size() && target.substr(0, d.target.size()) == d.target &&
                target.substr(d.target.size(), 2) == "::");
    if (hit && (!best || d.target.size() >= best->target.size())) best = &d;
  }
  return best ? best->level : spdlog::level::off;
}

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
    s.sink = sink;
  }
  for (auto& [name, logger] : s.loggers) logger->set_level(match(s.directives, name));
  s.ready = true;
}

}  // namespace

void init(std::string_view spec) {
  auto& s = state();
  std::lock_guard lock(s.mutex);
  ensure_init_locked(s, spec);
}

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
  if (it != s.loggers.end()) return it->second;
  auto logger = std::make_shared<spdlog::logger>(name, s.sink);
  logger->set_level(match(s.directives, name));
  s.loggers.emplace(name, logger);
  return logger;
}

}  // namespace mivona::log
