// The one JSON field reader: what each reader accepts and the exact text of each refusal, as
// the records, the engine's events and the command arguments all word them.
#include "base/json_read.hpp"

#include <gtest/gtest.h>

#include <cstdint>
#include <functional>

#include "core/commands.hpp"
#include "core/pipeline.hpp"
#include "core/settings.hpp"
#include "platform/app/fake/fake_app.hpp"

namespace {

namespace jr = mivona::json_read;
using mivona::Json;

// A reader's answer as one text: the value it read, or "error: " and the refusal.
template <class T>
std::string answer(const mivona::Result<T>& r) {
  if (!r) return "error: " + r.error().full();
  if constexpr (std::is_same_v<T, std::optional<std::string>>) return r->value_or("(none)");
  else if constexpr (std::is_same_v<T, std::string>) return *r;
  else return Json(*r).dump();
}

TEST(JsonRead, FieldsAreReadOrRefusedWithOneWording) {
  const Json object = Json::parse(
      R"({"name":"Zorb","count":7,"flag":true,"none":null,"wide":4294967296,"minus":-1,"ratio":0.5})");
  struct Case {
    std::function<std::string()> read;
    std::string expected;
  };
  const Case cases[] = {
      {[&] { return answer(jr::field(object, "name", jr::string)); }, "Zorb"},
      {[&] { return answer(jr::field(object, "absent", jr::string)); }, "error: missing field `absent`"},
      {[&] { return answer(jr::field(object, "count", jr::string)); },
       "error: invalid type: integer `7`, expected a string"},
      {[&] { return answer(jr::field(object, "flag", jr::boolean)); }, "true"},
      {[&] { return answer(jr::field(object, "name", jr::boolean)); },
       "error: invalid type: string \"Zorb\", expected a boolean"},
      {[&] { return answer(jr::field(object, "count", jr::u64)); }, "7"},
      {[&] { return answer(jr::field(object, "minus", jr::u64)); }, "error: invalid value: integer `-1`, expected u64"},
      {[&] { return answer(jr::field(object, "ratio", jr::u64)); },
       "error: invalid type: floating point `0.5`, expected u64"},
      {[&] { return answer(jr::field(object, "wide", jr::u32)); },
       "error: invalid value: integer `4294967296`, expected u32"},
      {[&] { return answer(jr::field(object, "ratio", jr::f64)); }, "0.5"},
      {[&] { return answer(jr::field(object, "count", jr::f32)); }, "7.0"},
      {[&] { return answer(jr::field(object, "name", jr::f64)); }, "error: invalid type: string \"Zorb\", expected f64"},
      {[&] { return answer(jr::optional_field(object, "absent", jr::optional_string)); }, "(none)"},
      {[&] { return answer(jr::optional_field(object, "none", jr::optional_string)); }, "(none)"},
      {[&] { return answer(jr::optional_field(object, "name", jr::optional_string)); }, "Zorb"},
      {[&] { return answer(jr::optional_field(object, "count", jr::optional_string)); },
       "error: invalid type: integer `7`, expected a string"},
      // A value built in the program holds small integers signed; they read as unsigned ones do.
      {[] { return answer(jr::u64(Json(int64_t{5}))); }, "5"},
      {[] { return answer(jr::u32(Json(int64_t{5}))); }, "5"},
      {[] { return answer(jr::u32(Json(int64_t{-5}))); }, "error: invalid value: integer `-5`, expected u32"},
      {[] { return answer(jr::field(Json::array(), "name", jr::string)); }, "error: missing field `name`"},
  };
  for (size_t i = 0; i < std::size(cases); ++i) EXPECT_EQ(cases[i].read(), cases[i].expected) << "case " << i;
}

// The engine's events, the settings record and the command arguments refuse the same bad
// value in the same words.
TEST(JsonRead, EventsRecordsAndCommandArgumentsShareTheWording) {
  auto event = pipeline::read_event(Json::parse(R"({"type":"error","message":5})"));
  ASSERT_FALSE(event);
  auto setting = settings::read_settings(Json::parse(R"({"customWords":5})"));
  ASSERT_FALSE(setting);

  platform::fake::FakeApp app;
  platform::Invocation inv{"say", "main", Json::parse(R"({"message":5})"), {}, nullptr};
  commands::Call call(app, inv);
  auto arg = call.arg<std::string>("message");
  ASSERT_FALSE(arg);

  const std::string wording = "invalid type: integer `5`, expected a string";
  EXPECT_EQ(event.error().full(), wording);
  EXPECT_EQ(setting.error().full(), wording);
  EXPECT_EQ(arg.error().full(), "invalid args `message` for command `say`: " + wording);
}

}  // namespace
