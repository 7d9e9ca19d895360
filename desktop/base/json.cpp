#include "base/json.hpp"

#include <charconv>
#include <cstdlib>
#include <set>
#include <vector>

namespace mivona {
namespace {

struct DuplicateKey {
  std::string key;
};

}  // namespace

Result<Json> parse_json_strict(std::string_view text) {
  std::vector<std::set<std::string>> seen;
  auto callback = [&seen](int /*depth*/, Json::parse_event_t event, Json& parsed) {
    switch (event) {
      case Json::parse_event_t::object_start:
        seen.emplace_back();
        break;
      case Json::parse_event_t::object_end:
        if (!seen.empty()) seen.pop_back();
        break;
      case Json::parse_event_t::key: {
        auto key = parsed.get<std::string>();
        if (!seen.empty() && !seen.back().insert(key).second) throw DuplicateKey{key};
        break;
      }
      default:
        break;
    }
    return true;
  };
  try {
    return Json::parse(text.begin(), text.end(), callback);
  } catch (const DuplicateKey& d) {
    return err("duplicate field `{}`", d.key);
  } catch (const Json::exception& e) {
    return Error(e.what());
  }
}

Result<Json> parse_json(std::string_view text) {
  try {
    return Json::parse(text.begin(), text.end());
  } catch (const Json::exception& e) {
    return Error(e.what());
  }
}

Json json_float(float value) {
  char buf[64];
  auto res = std::to_chars(buf, buf + sizeof buf, value);
  *res.ptr = '\0';
  // The double nearest to the float's shortest text prints back as that text.
  return Json(std::strtod(buf, nullptr));
}

std::string json_type_name(const Json& j) { return j.type_name(); }

}  // namespace mivona
