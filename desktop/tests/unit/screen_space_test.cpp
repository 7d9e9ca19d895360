/*
 * Checks that ScreenSpace turns device pixels into logical points measured from the primary
 * screen's corner, and back again. Each case builds a ScreenSpace from a list of monitors,
 * converts a rectangle with to_logical, and feeds the resulting corner to to_device, which must
 * return the corner it began with. Width and height are checked in one direction only.
 */
#include "platform/display/screen_space.hpp"

#include <gtest/gtest.h>

namespace {

using platform::Monitor;
using platform::Rect;
using platform::ScreenSpace;

TEST(ScreenSpace, DevicePixelsBecomeLogicalPointsFromThePrimaryScreensCorner) {
  struct Case {
    std::string name;
    std::vector<Monitor> monitors;
    Rect device;
    Rect logical;
  };
  // In the last case, device y 1080 at scale 2 is 540 points; the upper screen starts at -540, so
  // y becomes 0.
  std::vector<Case> cases = {
      {"no monitors known: unchanged", {}, {10, 20, 30, 40}, {10, 20, 30, 40}},
      {"one monitor at scale 1", {{"a", {0, 0, 1280, 800}, {}, 1.0, true}}, {10, 20, 30, 40}, {10, 20, 30, 40}},
      {"scale 2 halves everything", {{"a", {0, 0, 1440, 900}, {}, 2.0, true}}, {100, 40, 30, 16}, {50, 20, 15, 8}},
      {"a screen left of the primary shifts the origin",
       {{"left", {-1920, 0, 1920, 1080}, {}, 1.0, false}, {"main", {0, 0, 2560, 1440}, {}, 1.0, true}},
       {1930, 5, 1, 1},
       {10, 5, 1, 1}},
      {"a screen above the primary at scale 2",
       {{"top", {0, -540, 960, 540}, {}, 2.0, false}, {"main", {0, 0, 960, 540}, {}, 2.0, true}},
       {20, 1080, 10, 10},
       {10, 0, 5, 5}},
  };
  for (const Case& c : cases) {
    ScreenSpace s = ScreenSpace::from_monitors(c.monitors);
    Rect r = s.to_logical(c.device.x, c.device.y, c.device.width, c.device.height);
    EXPECT_DOUBLE_EQ(r.x, c.logical.x) << c.name;
    EXPECT_DOUBLE_EQ(r.y, c.logical.y) << c.name;
    EXPECT_DOUBLE_EQ(r.width, c.logical.width) << c.name;
    EXPECT_DOUBLE_EQ(r.height, c.logical.height) << c.name;
    double dx, dy;
    s.to_device(r.x, r.y, dx, dy);
    EXPECT_DOUBLE_EQ(dx, c.device.x) << c.name;
    EXPECT_DOUBLE_EQ(dy, c.device.y) << c.name;
  }
}

}  // namespace
