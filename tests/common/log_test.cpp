#include <gtest/gtest.h>

#include <regex>

#include "common/error.h"
#include "common/log.h"
#include "support/test_support.h"

namespace {

TEST(Log, LineFormJoinsPiecesWithBlanks) {
  testsupport::LogCapture capture;
  common::Log("Failed to open a channel:", common::Error("boom"), 42);
  auto lines = capture.Lines();
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_TRUE(std::regex_match(lines[0], std::regex(R"(\d{4}/\d{2}/\d{2} \d{2}:\d{2}:\d{2} .*\n)")))
      << lines[0];
  EXPECT_EQ(capture.Messages()[0], "Failed to open a channel: boom 42\n");
}

TEST(Log, FormatFormAddsLineFeedOnlyWhenMissing) {
  testsupport::LogCapture capture;
  common::Logf("Failed to create config file: %s\n", "x");
  common::Logf("Open queue: %s", "1-main");
  EXPECT_EQ(capture.Messages(),
            (std::vector<std::string>{"Failed to create config file: x\n", "Open queue: 1-main\n"}));
}

TEST(Log, PrefixIsLocalDateAndTime) {
  setenv("TZ", "UTC", 1);
  tzset();
  EXPECT_EQ(common::LogPrefix(0), "1970/01/01 00:00:00 ");
  EXPECT_EQ(common::LogPrefix(1700000000), "2023/11/14 22:13:20 ");
}

TEST(Quote, EscapesLikeTheErrorTexts) {
  struct Case {
    std::string in, out;
  } cases[] = {
      {"NOT_FOUND - no queue 'x'", "\"NOT_FOUND - no queue 'x'\""},
      {"a\"b\\c", "\"a\\\"b\\\\c\""},
      {"line\nfeed\ttab", "\"line\\nfeed\\ttab\""},
      {std::string("\x01\x7f", 2), "\"\\x01\\x7f\""},
      {"caf\xc3\xa9", "\"caf\xc3\xa9\""},
      {"bad\xff", "\"bad\\xff\""},
      {"", "\"\""},
  };
  for (const auto& c : cases) EXPECT_EQ(common::Quote(c.in), c.out) << c.in;
}

TEST(Error, WrapKeepsSuccessAndPrefixesFailure) {
  EXPECT_FALSE(common::Error().Wrap("ctx"));
  EXPECT_EQ(common::Error("x").Wrap("ctx").Text(), "ctx: x");
  EXPECT_TRUE(common::Error(""));
}

}  // namespace
