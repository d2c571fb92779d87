/*
 * Links the library and pins its exact version text, compared by content.
 */
#include <gtest/gtest.h>
#include "trovik_internal.h"
TEST(Smoke, Version) { EXPECT_STREQ(trovik_version(), "1.0.0"); }
