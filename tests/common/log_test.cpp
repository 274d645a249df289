#include <gtest/gtest.h>

#include <regex>
#include <string>
#include <utility>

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
      // Format characters are escaped: raw, the right-to-left override would
      // make this name show as "photoexe.png".
      {"photo\xe2\x80\xae" "gnp.exe", "\"photo\\u202egnp.exe\""},
      {"\xe2\x81\xa6" "isolated" "\xe2\x81\xa9", "\"\\u2066isolated\\u2069\""},
      {"zero\xe2\x80\x8bwidth", "\"zero\\u200bwidth\""},
      {"rlm\xe2\x80\x8f", "\"rlm\\u200f\""},
      {"word\xe2\x81\xa0joiner", "\"word\\u2060joiner\""},
      {"\xe2\x81\xaf", "\"\\u206f\""},
      {"alm\xd8\x9c", "\"alm\\u061c\""},
      {"\xef\xbb\xbf" "bom", "\"\\ufeffbom\""},
      {"\xef\xbf\xbb", "\"\\ufffb\""},
      // Beyond U+FFFF the escape takes eight hex digits.
      {"kaithi\xf0\x91\x82\xbd", "\"kaithi\\U000110bd\""},
      {"\xf3\xa0\x80\x81" "tag" "\xf3\xa0\x81\xbf", "\"\\U000e0001tag\\U000e007f\""},
      // Printable or unassigned neighbours stay as they are.
      {"pre\xe2\x80\x90" "fix", "\"pre\xe2\x80\x90" "fix\""},
      {"\xe2\x81\xa5", "\"\xe2\x81\xa5\""},
      {"no\xc2\xa0" "break", "\"no\xc2\xa0" "break\""},
      {"hair\xe2\x80\x8aspace", "\"hair\xe2\x80\x8aspace\""},
      {"smile \xf0\x9f\x98\x80", "\"smile \xf0\x9f\x98\x80\""},
  };
  for (const auto& c : cases) EXPECT_EQ(common::Quote(c.in), c.out) << c.in;
}

std::string encodeUtf8(char32_t cp) {
  std::string out;
  auto byte = [&out](char32_t b) { out += static_cast<char>(b); };
  if (cp < 0x80) {
    byte(cp);
  } else if (cp < 0x800) {
    byte(0xC0 | cp >> 6), byte(0x80 | (cp & 0x3F));
  } else if (cp < 0x10000) {
    byte(0xE0 | cp >> 12), byte(0x80 | (cp >> 6 & 0x3F)), byte(0x80 | (cp & 0x3F));
  } else {
    byte(0xF0 | cp >> 18), byte(0x80 | (cp >> 12 & 0x3F)), byte(0x80 | (cp >> 6 & 0x3F)),
        byte(0x80 | (cp & 0x3F));
  }
  return out;
}

std::string unicodeEscape(char32_t cp) {
  const char digits[] = "0123456789abcdef";
  std::string out = cp > 0xFFFF ? "\\U" : "\\u";
  for (int shift = cp > 0xFFFF ? 28 : 12; shift >= 0; shift -= 4) out += digits[cp >> shift & 0xF];
  return out;
}

TEST(Quote, EscapesEveryFormatCharacterAndLeavesOtherPrintableCodePointsRaw) {
  // Unicode's format characters (category Cf), written out here apart from
  // the code's own table so that a slip in one does not hide in the other.
  const std::pair<char32_t, char32_t> formatCharacters[] = {
      {0x00AD, 0x00AD},    // soft hyphen
      {0x0600, 0x0605},    // Arabic number signs
      {0x061C, 0x061C},    // Arabic letter mark
      {0x06DD, 0x06DD},    // Arabic end of ayah
      {0x070F, 0x070F},    // Syriac abbreviation mark
      {0x0890, 0x0891},    // Arabic pound and piastre marks above
      {0x08E2, 0x08E2},    // Arabic disputed end of ayah
      {0x180E, 0x180E},    // Mongolian vowel separator
      {0x200B, 0x200F},    // zero width space, (non-)joiner, LRM, RLM
      {0x202A, 0x202E},    // bidirectional embeddings, pop, overrides
      {0x2060, 0x2064},    // word joiner, invisible operators
      {0x2066, 0x2069},    // bidirectional isolates
      {0x206A, 0x206F},    // deprecated shaping and digit controls
      {0xFEFF, 0xFEFF},    // zero width no-break space (byte order mark)
      {0xFFF9, 0xFFFB},    // interlinear annotation
      {0x110BD, 0x110BD},  // Kaithi number sign
      {0x110CD, 0x110CD},  // Kaithi number sign above
      {0x13430, 0x1343F},  // Egyptian hieroglyph format controls
      {0x1BCA0, 0x1BCA3},  // shorthand format controls
      {0x1D173, 0x1D17A},  // musical symbol beams, ties, slurs, phrases
      {0xE0001, 0xE0001},  // language tag
      {0xE0020, 0xE007F},  // tag characters
  };
  auto isFormatCharacter = [&](char32_t cp) {
    for (const auto& [first, last] : formatCharacters) {
      if (cp >= first && cp <= last) return true;
    }
    return false;
  };

  int wrong = 0;
  for (char32_t cp = 0; cp <= 0x10FFFF; ++cp) {
    if (cp >= 0xD800 && cp <= 0xDFFF) continue;
    // The quote and the backslash take a backslash, as the cases above show.
    if (cp == '"' || cp == '\\') continue;
    const std::string raw = encodeUtf8(cp);
    const std::string got = common::Quote(raw);
    const bool control = cp < 0x20 || cp == 0x7F;
    const bool escaped =
        control || isFormatCharacter(cp) || (cp >= 0x80 && cp < 0xA0) || cp == 0x2028 || cp == 0x2029;
    if (escaped && got.find(raw) != std::string::npos && ++wrong <= 10) {
      ADD_FAILURE() << unicodeEscape(cp) << " shows raw in " << got;
    }
    // The controls' own escapes (\n, \x01, ...) are the cases' affair above.
    if (control) continue;
    const std::string want = "\"" + (escaped ? unicodeEscape(cp) : raw) + "\"";
    if (got != want && ++wrong <= 10) {
      ADD_FAILURE() << unicodeEscape(cp) << ": " << got << " wanted " << want;
    }
  }
  EXPECT_EQ(wrong, 0);

  // Printable text of every width stays raw.
  EXPECT_EQ(common::Quote("A"), "\"A\"");
  EXPECT_EQ(common::Quote(encodeUtf8(0xE9)), "\"\xc3\xa9\"");
  EXPECT_EQ(common::Quote(encodeUtf8(0x4E2D)), "\"\xe4\xb8\xad\"");
  EXPECT_EQ(common::Quote(encodeUtf8(0x1F600)), "\"\xf0\x9f\x98\x80\"");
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
      // A format character could make the line show other than it holds.
      {"user \xe2\x80\xae" "nimda", "user \\u202enimda"},
      {"\xe2\x81\xa6" "a\xe2\x81\xa9", "\\u2066a\\u2069"},
      {"zero\xe2\x80\x8bwidth\xe2\x80\x8f", "zero\\u200bwidth\\u200f"},
      {"\xe2\x81\xa0\xe2\x81\xaf", "\\u2060\\u206f"},
      {"\xd8\x9c" "x", "\\u061cx"},
      {"\xef\xbb\xbf" "bom \xef\xbf\xbb", "\\ufeffbom \\ufffb"},
      {"\xf0\x91\x82\xbd", "\\U000110bd"},
      {"\xf3\xa0\x80\x81" "en\xf3\xa0\x81\xbf", "\\U000e0001en\\U000e007f"},
      // Their printable and unassigned neighbours stay as they are.
      {"a\xe2\x80\x90" "b\xe2\x81\xa5" "c\xc2\xa0" "d", "a\xe2\x80\x90" "b\xe2\x81\xa5" "c\xc2\xa0" "d"},
      {"caf\xc3\xa9 \xf0\x9f\x98\x80", "caf\xc3\xa9 \xf0\x9f\x98\x80"},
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
      // "\u202e" takes six bytes for the three of its format character.
      {"a\xe2\x80\xae" "b", 6, "a... (5 bytes)"},
      {"a\xe2\x80\xae" "b", 7, "a\\u202e... (5 bytes)"},
      {"abc\xe2\x80\xae", 6, "abc... (6 bytes)"},
      {"\xe2\x80\xae", 6, "\\u202e"},
      // "\U000e0001" takes ten bytes for the four of its tag character.
      {"a\xf3\xa0\x80\x81", 10, "a... (5 bytes)"},
      {"a\xf3\xa0\x80\x81", 11, "a\\U000e0001"},
      {"\xf3\xa0\x80\x81" "b", 10, "\\U000e0001... (5 bytes)"},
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
