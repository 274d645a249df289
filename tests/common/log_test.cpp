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

TEST(EscapeForLog, CutsTheEscapedTextAtTheLimitNeverInsideAnEscapeOrACharacterAndNotesTheLength) {
  struct Case {
    std::string in;
    std::size_t limit;
    std::string out;
  } cases[] = {
      {"abcdef", 6, "abcdef"},
      {"abcdefg", 6, "abcdef... (7 bytes)"},
      // The limit counts the escaped text: "\n" takes two bytes of it.
      {"abcd\n", 6, "abcd\\n"},
      {"abcd\n", 5, "abcd... (5 bytes)"},
      {"abc\n", 5, "abc\\n"},
      // "\xff" takes four bytes: shown whole or not at all.
      {"ab\xff", 5, "ab... (3 bytes)"},
      {"a\xff", 5, "a\\xff"},
      {"\xff\xff", 7, "\\xff... (2 bytes)"},
      {"\x01\x02", 8, "\\x01\\x02"},
      // "\u0085" takes six bytes for the two of its character.
      {"a\xc2\x85", 6, "a... (3 bytes)"},
      {"a\xc2\x85", 7, "a\\u0085"},
      // "é" is two bytes: it is shown whole or not at all.
      {"abcd\xc3\xa9", 5, "abcd... (6 bytes)"},
      {"abcd\xc3\xa9", 6, "abcd\xc3\xa9"},
      {"x", 0, "... (1 bytes)"},
  };
  for (const auto& c : cases) EXPECT_EQ(common::EscapeForLog(c.in, c.limit), c.out) << c.in;
}

TEST(EscapeForLog, AKibibyteOfBinaryTakesNoMoreThanTheLimit) {
  std::string binary;
  for (int i = 0; i < 1024; ++i) binary += static_cast<char>(0x80 + i % 64);  // never valid alone
  const std::string shown = common::EscapeForLog(binary, 1024);
  const std::string note = "... (1024 bytes)";
  ASSERT_GT(shown.size(), note.size());
  EXPECT_EQ(shown.substr(shown.size() - note.size()), note);
  // 256 escapes of four bytes each fill the limit exactly.
  EXPECT_EQ(shown.size() - note.size(), 1024u);
  EXPECT_EQ(shown.substr(0, 8), "\\x80\\x81");
}

TEST(Error, WrapKeepsSuccessAndPrefixesFailure) {
  EXPECT_FALSE(common::Error().Wrap("ctx"));
  EXPECT_EQ(common::Error("x").Wrap("ctx").Text(), "ctx: x");
  EXPECT_TRUE(common::Error(""));
}

}  // namespace
