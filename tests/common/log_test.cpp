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

TEST(EscapeForLog, KeepsPrintableTextAndEscapesWhatCouldForgeALine) {
  struct Case {
    std::string in, out;
  } cases[] = {
      {"version", "version"},
      {"say \"hi\" caf\xc3\xa9", "say \"hi\" caf\xc3\xa9"},
      {"x\n2000/01/01 00:00:00 Shutting down Quorvel...", "x\\n2000/01/01 00:00:00 Shutting down Quorvel..."},
      {"cr\rtab\t", "cr\\rtab\\t"},
      {std::string("nul\0esc\x1b[2Jdel\x7f", 15), "nul\\x00esc\\x1b[2Jdel\\x7f"},
      // A backslash of the text cannot pass for an escape.
      {"back\\n", "back\\\\n"},
      {"bad\xff\xc3(", "bad\\xff\\xc3("},
      {"next line\xc2\x85", "next line\\u0085"},
      {"", ""},
  };
  for (const auto& c : cases) EXPECT_EQ(common::EscapeForLog(c.in, 1024), c.out) << c.in;
}

TEST(EscapeForLog, CutsAtTheLimitNeverInsideACharacterAndNotesTheLength) {
  struct Case {
    std::string in;
    std::size_t limit;
    std::string out;
  } cases[] = {
      {"abcdef", 6, "abcdef"},
      {"abcdefg", 6, "abcdef... (7 bytes)"},
      {"abcd\n", 5, "abcd\\n"},
      {"abcde\n", 5, "abcde... (6 bytes)"},
      // "é" is two bytes: it is shown whole or not at all.
      {"abcd\xc3\xa9", 5, "abcd... (6 bytes)"},
      {"abcd\xc3\xa9", 6, "abcd\xc3\xa9"},
  };
  for (const auto& c : cases) EXPECT_EQ(common::EscapeForLog(c.in, c.limit), c.out) << c.in;
}

TEST(Error, WrapKeepsSuccessAndPrefixesFailure) {
  EXPECT_FALSE(common::Error().Wrap("ctx"));
  EXPECT_EQ(common::Error("x").Wrap("ctx").Text(), "ctx: x");
  EXPECT_TRUE(common::Error(""));
}

}  // namespace
