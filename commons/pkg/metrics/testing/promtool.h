// Checks exposition text with Prometheus's own parser, for the tests of the
// metrics library and of the metrics routes.
#ifndef VANTORA_COMMONS_PKG_METRICS_TESTING_PROMTOOL_H_
#define VANTORA_COMMONS_PKG_METRICS_TESTING_PROMTOOL_H_

#include <gtest/gtest.h>

#include <sstream>
#include <string>
#include <string_view>

#include "commons/testing/testing.h"

namespace vantora::metrics::testing {

// promtool exits 1 when the text does not parse and 3 when it parses but
// has lint findings. The family names are fixed by what the platform's
// dashboards read, so the findings that follow from them are expected.
inline void ExpectPromtoolAccepts(const std::string& text) {
  vantora::testing::TempDir dir;
  const auto file = dir.path() / "metrics.prom";
  vantora::testing::WriteFile(file, text);
  auto r = vantora::testing::RunProcess(
      {"/bin/sh", "-c", "promtool check metrics < '" + file.string() + "'"});
  ASSERT_TRUE(r.exit_code == 0 || r.exit_code == 3) << r.exit_code << r.out << r.err << text;
  std::istringstream lines(r.out + r.err);
  for (std::string line; std::getline(lines, line);) {
    if (line.empty()) continue;
    const bool expected = line.ends_with("non-counter metrics should not have \"_total\" suffix") ||
                          line.ends_with(" no help text");
    EXPECT_TRUE(expected) << line << "\n" << text;
  }
}

}  // namespace vantora::metrics::testing

#endif  // VANTORA_COMMONS_PKG_METRICS_TESTING_PROMTOOL_H_
