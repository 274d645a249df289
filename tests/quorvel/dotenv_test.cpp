#include "quorvel/dotenv.h"

#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <random>

#include "support/test_support.h"

namespace {

using quorvel::EnvPairs;

struct ParseCase {
  const char* name;
  std::string content;
  EnvPairs want;
  std::string error;  // empty: the file parses
};

std::string repeat(char c, std::size_t n) { return std::string(n, c); }

TEST(ParseEnv, LineSyntax) {
  const ParseCase cases[] = {
      {"plain", "A=1\n", {{"A", "1"}}, ""},
      {"crlf and last line without line feed", "A=1\r\nB=2", {{"A", "1"}, {"B", "2"}}, ""},
      {"blank and comment lines", "  \n\t\n\r\n# c=1\n   # c2\nA=1\n", {{"A", "1"}}, ""},
      {"comment after value", "A=1 # note", {{"A", "1"}}, ""},
      {"hash inside double quotes", "A=\"x#y\" # note", {{"A", "x#y"}}, ""},
      {"hash inside single quotes", "A='x#y' # note", {{"A", "x#y"}}, ""},
      {"quoted hash then comment", "A=\"a#b\"#c", {{"A", "a#b"}}, ""},
      {"lone quote keeps the rest", "A=x\"#y", {{"A", "x\"#y"}}, ""},
      {"two quotes in one piece do not open", "A=\"x\"y\"#z", {{"A", "x\"y"}}, ""},
      {"colon separator", "A:1\nB: 2", {{"A", "1"}, {"B", "2"}}, ""},
      {"equals before colon", "URL=http://h:1/", {{"URL", "http://h:1/"}}, ""},
      {"colon before equals", "A:b=c", {{"A", "b=c"}}, ""},
      {"no separator fails the file", "A=1\nNOSEP\nB=2\n", {}, "Can't separate key from value"},
      {"no separator after a comment cut", "A # =1\n", {}, "Can't separate key from value"},
      {"export and a blank", "export QUORVEL_IDENTIFIER=abc", {{"QUORVEL_IDENTIFIER", "abc"}}, ""},
      {"export and a tab", "  export\t\tA=1", {{"A", "1"}}, ""},
      {"export without blank", "exportQUORVEL_IDENTIFIER=abc", {{"exportQUORVEL_IDENTIFIER", "abc"}}, ""},
      {"export alone is a key", "export=1", {{"export", "1"}}, ""},
      {"key trimmed", " \t A \t=1", {{"A", "1"}}, ""},
      {"empty key", "=v", {{"", "v"}}, ""},
      {"value loses blanks", "A=   x y   ", {{"A", "x y"}}, ""},
      {"value keeps tabs", "A=\t5\t", {{"A", "\t5\t"}}, ""},
      {"id with a tab after its digits", "QUORVEL_QUORVEL_ID=5\t", {{"QUORVEL_QUORVEL_ID", "5\t"}}, ""},
      {"empty value", "A=\nB=   ", {{"A", ""}, {"B", ""}}, ""},
      {"one character taken as it is", "A=$\nB='\nC=\"", {{"A", "$"}, {"B", "'"}, {"C", "\""}}, ""},
      {"empty quotes", "A=''\nB=\"\"", {{"A", ""}, {"B", ""}}, ""},
      {"single quotes are literal", "B=b\nA='$B \\n\\$B'", {{"B", "b"}, {"A", "$B \\n\\$B"}}, ""},
      {"double-quote escapes", "A=\"l1\\nl2\\rx\\ty\\\\z\\\"\"", {{"A", "l1\nl2\rxty\\z\""}}, ""},
      {"backslash at the end stays", "A=\"x\\\"", {{"A", "x\\"}}, ""},
      {"escaped dollar in double quotes", "B=b\nA=\"\\$B $B\"", {{"B", "b"}, {"A", "$B b"}}, ""},
      {"expansion forms", "B=b\nA=$B-${B}-$(B)-\\$B-$-$ab-$C-${}",
       {{"B", "b"}, {"A", "b-b-b)-$B-$-$ab--${}"}}, ""},
      {"only earlier lines expand", "A=$B\nB=1", {{"A", ""}, {"B", "1"}}, ""},
      {"expansion uses expanded values", "A=x\nB=$A$A\nC=\"${B}y\"", {{"A", "x"}, {"B", "xx"}, {"C", "xxy"}}, ""},
      {"unquoted backslashes stay", "A=a\\nb\\", {{"A", "a\\nb\\"}}, ""},
      {"mismatched quotes are expanded", "B=b\nA='$B\"", {{"B", "b"}, {"A", "'b\""}}, ""},
      {"later line replaces", "A=1\nB=2\nA=3", {{"A", "3"}, {"B", "2"}}, ""},
      {"line of 65535 bytes", "A=" + repeat('x', 65533), {{"A", repeat('x', 65533)}}, ""},
      {"line of 65535 bytes and a carriage return", "A=" + repeat('x', 65532) + "\r\n",
       {{"A", repeat('x', 65532)}}, ""},
      {"line of 65536 bytes", "A=1\nB=" + repeat('x', 65534) + "\n", {}, "line longer than 65535 bytes"},
      {"long comment line also counts", std::string("#").append(65535, 'x') + "\nA=1", {},
       "line longer than 65535 bytes"},
      {"expansion up to the longest line", std::string("A=").append(13107, 'x') + "\nB=$A$A$A$A$A",
       {{"A", repeat('x', 13107)}, {"B", repeat('x', 65535)}}, ""},
      {"expansion one byte past the longest line", std::string("A=").append(13107, 'x') + "\nB=$A$A$A$A$Ay\nC=1", {},
       "value of B grows past 65535 bytes when expanded"},
      {"double-quoted expansion past the longest line", std::string("A=").append(13107, 'x') + "\nB=\"${A}$A$A$A$A$A\"", {},
       "value of B grows past 65535 bytes when expanded"},
  };
  for (const auto& c : cases) {
    auto [pairs, err] = quorvel::ParseEnv(c.content);
    if (c.error.empty()) {
      EXPECT_FALSE(err) << c.name << ": " << err.Text();
      EXPECT_EQ(pairs, c.want) << c.name;
    } else {
      EXPECT_TRUE(err) << c.name;
      EXPECT_EQ(err.Text(), c.error) << c.name;
      EXPECT_TRUE(pairs.empty()) << c.name;
    }
  }
}

// Any bytes at all: the parser must stay inside its input (the sanitizer
// build checks that) and give either pairs or an error.
TEST(ParseEnv, ArbitraryBytesNeverEscapeTheInput) {
  const std::string alphabet = std::string("#'\"\\$({}=: \t\r\n\fexportAB_9x") + '\0' + "\xff\x80";
  std::mt19937 rng(12345);
  std::uniform_int_distribution<std::size_t> len(0, 40);
  std::uniform_int_distribution<std::size_t> pick(0, alphabet.size() - 1);
  for (int i = 0; i < 20000; ++i) {
    std::string content(len(rng), ' ');
    for (char& ch : content) ch = alphabet[pick(rng)];
    auto [pairs, err] = quorvel::ParseEnv(content);
    if (err) {
      EXPECT_TRUE(pairs.empty());
    }
  }
}

// Nine lines of 197 bytes in all, each referring ten times to the one
// before, would expand to 1.1 GB. The file fails at the first value that
// outgrows a line, quickly and in little memory. Run in a child so that a
// reader without the bound is stopped by the alarm instead of swapping the
// machine.
TEST(ParseEnv, ExpansionBombFailsFastInLittleMemory) {
  std::string content = "A=0123456789\n";
  for (char key = 'B'; key <= 'I'; ++key) {
    content += std::string(1, key) + "=";
    for (int i = 0; i < 10; ++i) {
      content += '$';
      content += static_cast<char>(key - 1);
    }
    content += "\n";
  }
  ASSERT_EQ(content.size(), 197u);
  pid_t pid = ::fork();
  if (pid == 0) {
    ::alarm(10);
    struct rusage before {};
    ::getrusage(RUSAGE_SELF, &before);
    auto start = std::chrono::steady_clock::now();
    auto [pairs, err] = quorvel::ParseEnv(content);
    auto elapsed = std::chrono::steady_clock::now() - start;
    struct rusage after {};
    ::getrusage(RUSAGE_SELF, &after);
    if (err.Text() != "value of E grows past 65535 bytes when expanded" || !pairs.empty()) ::_exit(1);
    if (elapsed > std::chrono::seconds(1)) ::_exit(2);
    if (after.ru_maxrss - before.ru_maxrss > 16 * 1024) ::_exit(3);  // kilobytes
    ::_exit(0);
  }
  int status = 0;
  ASSERT_EQ(::waitpid(pid, &status, 0), pid);
  ASSERT_TRUE(WIFEXITED(status)) << "killed by signal " << WTERMSIG(status);
  EXPECT_EQ(WEXITSTATUS(status), 0) << "1: wrong result, 2: a second or more, 3: 16 MiB or more";
}

class LoadEnvFilesTest : public ::testing::Test {
 protected:
  void SetUp() override {
    for (const char* k : {"DOTENV_A", "DOTENV_B", "DOTENV_C"}) ::unsetenv(k);
  }
  void TearDown() override { SetUp(); }
  static std::string env(const char* key) {
    const char* v = ::getenv(key);
    return v ? v : "<unset>";
  }
  testsupport::TempDir dir_;
  testsupport::ScopedChdir cd_{dir_.Path()};
};

TEST_F(LoadEnvFilesTest, LaterFileWinsAndFileBeatsEnvironment) {
  ::setenv("DOTENV_A", "process", 1);
  testsupport::WriteFile(".env", "DOTENV_A=env\nDOTENV_B=env\n");
  testsupport::WriteFile("second", "DOTENV_B=second\nDOTENV_C=$DOTENV_A\n");
  EXPECT_FALSE(quorvel::LoadEnvFiles({".env", "second"}));
  EXPECT_EQ(env("DOTENV_A"), "env");
  EXPECT_EQ(env("DOTENV_B"), "second");
  // Expansion sees only the same file, not the environment.
  EXPECT_EQ(env("DOTENV_C"), "");
}

TEST_F(LoadEnvFilesTest, StopsAtFirstFileThatFails) {
  struct Case {
    const char* name;
    bool firstExists;
    std::string first;
    std::string wantA, wantB;
  } cases[] = {
      {"first missing", false, "", "<unset>", "<unset>"},
      {"first without separator", true, "DOTENV_A=1\nbroken\n", "<unset>", "<unset>"},
      {"first with a long line", true, "DOTENV_A=1\nX=" + repeat('y', 70000), "<unset>", "<unset>"},
      {"first with a value that expands too long", true,
       "DOTENV_A=1\nX=" + repeat('y', 40000) + "\nDOTENV_C=$X$X\n", "<unset>", "<unset>"},
      {"first fine", true, "DOTENV_A=1\n", "1", "2"},
  };
  for (const auto& c : cases) {
    SetUp();
    std::filesystem::remove("first");
    if (c.firstExists) testsupport::WriteFile("first", c.first);
    testsupport::WriteFile("second", "DOTENV_B=2\n");
    auto err = quorvel::LoadEnvFiles({"first", "second"});
    EXPECT_EQ(static_cast<bool>(err), c.wantB == "<unset>") << c.name;
    EXPECT_EQ(env("DOTENV_A"), c.wantA) << c.name;
    EXPECT_EQ(env("DOTENV_B"), c.wantB) << c.name;
  }
}

TEST_F(LoadEnvFilesTest, SecondFileThatFailsIsNotApplied) {
  testsupport::WriteFile("first", "DOTENV_A=1\n");
  testsupport::WriteFile("second", "DOTENV_B=2\nno separator\n");
  EXPECT_TRUE(quorvel::LoadEnvFiles({"first", "second"}));
  EXPECT_EQ(env("DOTENV_A"), "1");
  EXPECT_EQ(env("DOTENV_B"), "<unset>");
}

TEST_F(LoadEnvFilesTest, KeysTheEnvironmentRefusesAreSkipped) {
  testsupport::WriteFile("f", std::string("=x\nDOTENV_A=1\nDOTENV_B=a") + '\0' + "b\n");
  EXPECT_FALSE(quorvel::LoadEnvFiles({"f"}));
  EXPECT_EQ(env("DOTENV_A"), "1");
  EXPECT_EQ(env("DOTENV_B"), "a");
}

TEST_F(LoadEnvFilesTest, UnreadableFileFails) {
  std::filesystem::create_directory("adir");
  EXPECT_TRUE(quorvel::LoadEnvFiles({"adir"}));
}

}  // namespace
