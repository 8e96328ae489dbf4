/*
 * Checks that Sprintf renders an int, a string and a double.
 */
#include <gtest/gtest.h>
#include "base/fmt.h"
#include "base/context.h"
#include "base/panic.h"
using namespace camdrv::base;
TEST(Smoke, Basic) {
  EXPECT_EQ(Sprintf("%d %s %v", 5, std::string("x"), 1.5), "5 x 1.5");
}
