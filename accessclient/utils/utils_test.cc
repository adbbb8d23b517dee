/*
 * Checks that only a zero-length text counts as empty: a blank, tab or line break does not.
 */
#include "accessclient/utils/utils.h"

#include <gtest/gtest.h>

namespace vantora::accessclient::utils {
namespace {

TEST(IsEmptyTest, OnlyTheEmptyTextWithoutTrimming) {
  EXPECT_TRUE(IsEmpty(""));
  EXPECT_FALSE(IsEmpty(" "));
  EXPECT_FALSE(IsEmpty("\t\n"));
  EXPECT_FALSE(IsEmpty("x"));
}

}  // namespace
}  // namespace vantora::accessclient::utils
