#include "base/json.hpp"

#include <charconv>
#include <cstdlib>
#include <unordered_map>
#include <utility>
#include <vector>

#include "base/json_bounds.hpp"

namespace mivona {
namespace {

enum class Repeats { last_wins, refuse };

// Builds the value from the reader's events. Objects are filled by appending to their
// member list, with a hash index per open object once it passes a few members, so a text
// of many keys reads in linear time (the ordered map's own insert searches linearly).
class Builder {
 public:
  static constexpr size_t kMaxErrorText = 200;
  using Object = Json::object_t;
  using Array = Json::array_t;
  using Repeated = std::function<void(const std::string&, const std::string&)>;

  Builder(Repeats repeats, const Repeated* repeated) : repeats_(repeats), repeated_(repeated) {}

  bool null() { return value(nullptr); }
  bool boolean(bool v) { return value(v); }
  bool number_integer(Json::number_integer_t v) { return value(v); }
  bool number_unsigned(Json::number_unsigned_t v) { return value(v); }
  bool number_float(Json::number_float_t v, const std::string& /*text*/) { return value(v); }
  bool string(std::string& v) { return value(std::move(v)); }
  bool binary(Json::binary_t& /*v*/) { return fail(Error("binary values aren't JSON")); }

  bool start_object(std::size_t /*elements*/) {
    Json* made = open(Json::object());
    if (!made) return false;
    indexes_.emplace_back();
    return true;
  }
  bool key(std::string& k) {
    if (!count()) return false;
    Object& object = open_.back()->get_ref<Object&>();
    Index& index = indexes_.back();
    if (open_.size() == 1) member_ = k;
    std::optional<size_t> position = index.find(object, k);
    if (position) {
      if (repeats_ == Repeats::refuse) return fail(err("duplicate field `{}`", k));
      if (repeated_ && *repeated_) (*repeated_)(k, member_);
      slot_ = &at(object, *position).second;
      *slot_ = nullptr;
      return true;
    }
    object.emplace_back(std::move(k), nullptr);
    index.added(object);
    slot_ = &object.back().second;
    return true;
  }
  bool end_object() {
    open_.pop_back();
    indexes_.pop_back();
    return true;
  }
  bool start_array(std::size_t /*elements*/) { return open(Json::array()) != nullptr; }
  bool end_array() {
    open_.pop_back();
    return true;
  }
  bool parse_error(std::size_t /*position*/, const std::string& /*token*/, const nlohmann::detail::exception& e) {
    // The description quotes the text read last, which can be the whole of a long string.
    std::string what = e.what();
    if (what.size() > kMaxErrorText) {
      size_t cut = kMaxErrorText;
      while (cut > 0 && (static_cast<unsigned char>(what[cut]) & 0xC0) == 0x80) --cut;
      what.resize(cut);
      what += "...";
    }
    return fail(Error(std::move(what)));
  }

  Result<Json> finish(bool parsed) {
    if (error_) return std::move(*error_);
    if (!parsed) return Error("the JSON text couldn't be read");
    return std::move(root_);
  }

 private:
  // The member at a position (the ordered map's own [] takes a key).
  static Object::value_type& at(Object& object, size_t i) {
    return *(object.begin() + static_cast<std::ptrdiff_t>(i));
  }
  static const Object::value_type& at(const Object& object, size_t i) {
    return *(object.begin() + static_cast<std::ptrdiff_t>(i));
  }

  // Keys of one open object: searched in place while it is small, through a hash index
  // once it grows.
  struct Index {
    static constexpr size_t kLinear = 16;
    std::unordered_map<std::string, size_t> positions;
    std::optional<size_t> find(const Object& object, const std::string& k) const {
      if (object.size() <= kLinear) {
        for (size_t i = 0; i < object.size(); ++i)
          if (at(object, i).first == k) return i;
        return std::nullopt;
      }
      auto it = positions.find(k);
      return it == positions.end() ? std::nullopt : std::optional<size_t>(it->second);
    }
    void added(const Object& object) {
      if (object.size() <= kLinear) return;
      if (positions.empty()) {
        positions.reserve(object.size() * 2);
        for (size_t i = 0; i < object.size(); ++i) positions.emplace(at(object, i).first, i);
      } else {
        positions.emplace(object.back().first, object.size() - 1);
      }
    }
  };

  bool fail(Error e) {
    if (!error_) error_ = std::move(e);
    return false;
  }

  bool count() {
    if (++members_ <= kJsonMaxMembers) return true;
    return fail(err("the JSON text holds more than {} values", kJsonMaxMembers));
  }

  // Places a value where the next one goes: the root, the next element of the open array,
  // or the member whose key came last.
  Json* place(Json&& v) {
    if (open_.empty()) {
      root_ = std::move(v);
      return &root_;
    }
    Json& container = *open_.back();
    if (container.is_array()) {
      if (!count()) return nullptr;
      Array& array = container.get_ref<Array&>();
      array.push_back(std::move(v));
      return &array.back();
    }
    *slot_ = std::move(v);
    return slot_;
  }

  template <class V>
  bool value(V&& v) {
    return place(Json(std::forward<V>(v))) != nullptr;
  }

  Json* open(Json&& container) {
    if (open_.size() >= kJsonMaxDepth) {
      fail(err("the JSON text nests deeper than {} levels", kJsonMaxDepth));
      return nullptr;
    }
    Json* made = place(std::move(container));
    if (made) open_.push_back(made);
    return made;
  }

  Repeats repeats_;
  const Repeated* repeated_;
  Json root_;
  // The open containers, outermost first. A pointer stays valid while it is open: only the
  // innermost container grows.
  std::vector<Json*> open_;
  std::vector<Index> indexes_;  // one per open object
  Json* slot_ = nullptr;        // the member whose key came last
  std::string member_;          // the top-level member being read
  size_t members_ = 0;
  std::optional<Error> error_;
};

Result<Json> parse_bounded(std::string_view text, Repeats repeats, const Builder::Repeated* repeated) {
  Builder builder(repeats, repeated);
  bool parsed = false;
  try {
    parsed = Json::sax_parse(text.begin(), text.end(), &builder);
  } catch (const Json::exception& e) {
    return Error(e.what());
  } catch (const std::bad_alloc&) {
    return Error("the JSON text is too large to read");
  }
  return builder.finish(parsed);
}

}  // namespace

Result<Json> parse_json_strict(std::string_view text) { return parse_bounded(text, Repeats::refuse, nullptr); }

Result<Json> parse_json(std::string_view text) { return parse_bounded(text, Repeats::last_wins, nullptr); }

Result<Json> parse_json_noting_repeats(
    std::string_view text, const std::function<void(const std::string& key, const std::string& member)>& repeated) {
  return parse_bounded(text, Repeats::last_wins, &repeated);
}

Status check_json_bounds(const Json& value) {
  // Depth-first without recursion: each entry is a container and its depth.
  std::vector<std::pair<const Json*, size_t>> pending{{&value, 1}};
  size_t members = 0;
  while (!pending.empty()) {
    auto [j, depth] = pending.back();
    pending.pop_back();
    if (!j->is_structured()) continue;
    if (depth > kJsonMaxDepth) return err("the value nests deeper than {} levels", kJsonMaxDepth);
    members += j->size();
    if (members > kJsonMaxMembers) return err("the value holds more than {} values", kJsonMaxMembers);
    for (const Json& child : *j)
      if (child.is_structured()) pending.emplace_back(&child, depth + 1);
  }
  return ok();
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
