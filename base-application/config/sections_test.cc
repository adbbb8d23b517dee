/*
 * Pins the exact text Format gives for a LoggingConfig, so a change to the names, order or nesting
 * of its fields shows up as a failed comparison. Fields left unset appear with their zero values,
 * which makes the whole structure visible.
 */
#include "base-application/config/sections.h"

#include <gtest/gtest.h>

#include "commons/pkg/core/format.h"

namespace vantora::baseapp::config {
namespace {

TEST(SectionsTest, PlusVPrintsFieldNamesAtEveryLevel) {
  LoggingConfig logging;
  logging.application.level = "warn";
  // A single map entry keeps the expected text free of any question of key order.
  logging.application.packages["shipping"] = ConfigLoggingPackage{"debug"};
  logging.application.rotation.max_files = 10;
  logging.console_log.format = "kqtext";
  EXPECT_EQ(Format("%+v", logging),
            "{Application:{Console:false FilePath: Level:warn Format: Caller:false "
            "Rotation:{Compress:false KeepLastDecompressed:0 MaxSizeMb:0 MaxAgeDays:0 MaxFiles:10} "
            "Packages:map[shipping:{Level:debug}]} "
            "Metrics:{Console:false FilePath: Rotation:{Compress:false KeepLastDecompressed:0 "
            "MaxSizeMb:0 MaxAgeDays:0 MaxFiles:0}} "
            "Request:{Console:false FilePath: Rotation:{Compress:false KeepLastDecompressed:0 "
            "MaxSizeMb:0 MaxAgeDays:0 MaxFiles:0}} "
            "RequestOut:{Console:false FilePath: Rotation:{Compress:false KeepLastDecompressed:0 "
            "MaxSizeMb:0 MaxAgeDays:0 MaxFiles:0}} "
            "ConsoleLog:{Format:kqtext}}");
  // Without the plus, the struct prints its values alone inside the braces.
  EXPECT_EQ(Format("%v", logging.console_log), "{kqtext}");
}

}  // namespace
}  // namespace vantora::baseapp::config
