#include "logging/logging.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

namespace tavrune::logging {
namespace {

TEST(ProcessLogging, EveryCallGivesTheSameProcessWideRecords) {
  const Logging first = processLogging();
  const Logging second = processLogging();

  EXPECT_EQ(&first.helperLog, &second.helperLog);
  EXPECT_EQ(&first.sink, &second.sink);
  EXPECT_EQ(&first.serviceLog, &second.serviceLog);
  EXPECT_EQ(&first.watchdogLog, &second.watchdogLog);

  first.sink.write("[helper] seen by every caller");
  const std::vector<std::string> entries = second.sink.snapshot();
  EXPECT_NE(std::find(entries.begin(), entries.end(), "[helper] seen by every caller\n"),
            entries.end());
}

}  // namespace
}  // namespace tavrune::logging
