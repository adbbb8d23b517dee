/*
 * Checks that a metrics section encodes to a map keyed by field name, with the nested section as a
 * map of its own.
 */
#include "internal/app/config/sections.h"

#include <gtest/gtest.h>

#include "commons/pkg/core/format.h"

namespace vantora::app::config {
namespace {

TEST(ServiceSectionsTest, EncodedAsATreeKeyedByFieldName) {
  MetricsConfig metrics;
  metrics.exclude = {"a", "b"};
  metrics.interval_secs = 10;
  const sysconfig::Value tree = sysconfig::EncodeValue(metrics);
  ASSERT_TRUE(tree.IsMap());
  // Fields left unset still appear, as false, 0 or empty text.
  EXPECT_EQ(Format("%v", tree),
            "map[Enabled:false Exclude:[a b] IntervalSecs:10 TokenVerification:map[AccessUrl: "
            "RetryBackoffInitialIntervalMillis:0 RetryBackoffMaxElapsedTimeMillis:0 "
            "RetryBackoffMaxIntervalMillis:0 RevocableExpiryThresholdSeconds:0]]");
}

}  // namespace
}  // namespace vantora::app::config
