// The examples of this folder as the tests of both sides read them: one file by name, read
// the strict way (a key given twice is an error). A test target that includes this defines
// MIVONA_SOURCE_DIR, the source tree's root.
#pragma once

#include <gtest/gtest.h>

#include <fstream>
#include <sstream>
#include <string>

#include "base/json.hpp"

namespace protocol_example {

inline mivona::Json read(const std::string& name) {
  std::ifstream in(std::string(MIVONA_SOURCE_DIR) + "/desktop/protocol/" + name, std::ios::binary);
  EXPECT_TRUE(in) << "missing example " << name;
  std::stringstream text;
  text << in.rdbuf();
  auto j = mivona::parse_json_strict(text.str());
  EXPECT_TRUE(j) << name << ": " << (j ? "" : j.error().full());
  return j ? *j : mivona::Json();
}

// An example as the one line it travels as (without its line feed): compact, keys in the
// file's order.
inline std::string line(const mivona::Json& example) { return example.dump(); }

}  // namespace protocol_example
