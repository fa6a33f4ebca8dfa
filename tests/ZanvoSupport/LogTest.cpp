/*
 * Checks what the logger hands on by replacing its sink with one that collects lines in the
 * fixture, so that message, level, subsystem and category can be compared without reading a real
 * log.
 */
#include "ZanvoSupport/Log.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace zanvo {
namespace {

class LogTest : public ::testing::Test {
 protected:
  void SetUp() override {
    Logger::setSinkForTesting([this](const Logger::Line& line) { lines.push_back(line); });
  }
  // The sink captures this and is set on the Logger class itself, so it has to be removed before
  // the fixture is destroyed, or a later line would be pushed into a dead vector.
  void TearDown() override { Logger::setSinkForTesting(nullptr); }
  std::vector<Logger::Line> lines;
};

TEST_F(LogTest, PrivateValuesNeverReachTheLogAndPublicOnesDo) {
  Logger log("org.example.test", "TrustStore");
  const std::string code = "482913";
  log.info("Issued relay code {} for {} on port {}", logPrivate(code), logPublic("Office Mac"), logPublic(5901));
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_EQ(lines[0].message, "Issued relay code <private> for Office Mac on port 5901");
  EXPECT_EQ(lines[0].subsystem, "org.example.test");
  EXPECT_EQ(lines[0].category, "TrustStore");
  EXPECT_EQ(lines[0].message.find(code), std::string::npos);
}

TEST_F(LogTest, EachLevelIsReportedAsItsOwn) {
  Logger log("s", "c");
  log.debug("d");
  log.info("i");
  log.notice("n");
  log.error("e {}", logPublic(std::string("x")));
  ASSERT_EQ(lines.size(), 4u);
  EXPECT_EQ(lines[0].level, LogLevel::debug);
  EXPECT_EQ(lines[1].level, LogLevel::info);
  // A notice has no level of its own name and arrives as defaultLevel.
  EXPECT_EQ(lines[2].level, LogLevel::defaultLevel);
  EXPECT_EQ(lines[3].level, LogLevel::error);
  EXPECT_EQ(lines[3].message, "e x");
}

TEST_F(LogTest, PlaceholdersBeyondTheArgumentsStayAsWritten) {
  Logger log("s", "c");
  log.info("{} and {}", logPublic(1));
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_EQ(lines[0].message, "1 and {}");
}

}  // namespace
}  // namespace zanvo
