#include "quorvel/settings_file.h"

#include <gtest/gtest.h>
#include <fcntl.h>
#include <signal.h>
#include <sched.h>
#include <sys/mount.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <filesystem>
#include <thread>

#include "quorvel/dotenv.h"
#include "support/test_support.h"

namespace {

namespace fs = std::filesystem;

const std::string defaultContent =
    "QUORVEL_IDENTIFIER=\nQUORVEL_ACTIVATION_CODE=\nQUORVEL_QUORVEL_ID=0\n"
    "QUORVEL_CONNECTION_STRING=\nQUORVEL_PERIPHERALS=\nQUORVEL_TOKEN=\n";

unsigned modeOf(const fs::path& p) {
  struct stat st {};
  if (::stat(p.c_str(), &st) != 0) return 01000000;
  return st.st_mode & 07777;
}

// The names in the directory, so that a test sees stray temporary files.
std::vector<std::string> entries(const fs::path& dir) {
  std::vector<std::string> out;
  for (const auto& e : fs::directory_iterator(dir)) out.push_back(e.path().filename().string());
  std::sort(out.begin(), out.end());
  return out;
}

// Runs body in a child process and returns its wait status.
template <class F>
int inChild(F body) {
  pid_t pid = ::fork();
  if (pid == 0) {
    body();
    ::_exit(0);
  }
  int status = 0;
  ::waitpid(pid, &status, 0);
  return status;
}

class SettingsFileTest : public ::testing::Test {
 protected:
  void TearDown() override { quorvel::testing::SetBeforeCommitHook({}); }
  testsupport::TempDir dir_;
  testsupport::ScopedChdir cd_{dir_.Path()};
};

TEST_F(SettingsFileTest, CreateWritesThe129DefaultBytesWithMode0600) {
  for (mode_t mask : {mode_t{0}, mode_t{022}}) {
    fs::remove("quorvel.conf");
    mode_t old = ::umask(mask);
    testsupport::LogCapture log;
    auto err = quorvel::CreateConfig();
    ::umask(old);
    ASSERT_FALSE(err) << err.Text();
    std::string content = testsupport::ReadFile("quorvel.conf");
    EXPECT_EQ(content.size(), 129u);
    EXPECT_EQ(content, defaultContent);
    EXPECT_EQ(modeOf("quorvel.conf"), 0600u) << "umask " << mask;
    EXPECT_TRUE(log.Lines().empty());
    EXPECT_EQ(entries("."), std::vector<std::string>{"quorvel.conf"});
  }
}

TEST_F(SettingsFileTest, CreateOverAnExistingFileNeitherRefusesNorTruncates) {
  testsupport::WriteFile("quorvel.conf", std::string(200, 'x'));
  ASSERT_FALSE(quorvel::CreateConfig());
  EXPECT_EQ(testsupport::ReadFile("quorvel.conf"), defaultContent + std::string(71, 'x'));
  EXPECT_EQ(entries("."), std::vector<std::string>{"quorvel.conf"});
}

TEST_F(SettingsFileTest, CreateFailsWhenTheDirectoryIsGone) {
  fs::create_directory("gone");
  testsupport::ScopedChdir into("gone");
  fs::remove(dir_.Path() / "gone");
  testsupport::LogCapture log;
  auto err = quorvel::CreateConfig();
  ASSERT_TRUE(err);
  EXPECT_EQ(err.Text(), "open quorvel.conf: No such file or directory");
  EXPECT_EQ(log.Messages(), std::vector<std::string>{"open quorvel.conf: No such file or directory\n"});
}

TEST_F(SettingsFileTest, CreateThatCannotWritePrintsOnStandardOutputAndSucceeds) {
  // Standard output goes to a pipe, which the file size limit does not touch.
  int out[2];
  ASSERT_EQ(::pipe(out), 0);
  int status = inChild([&] {
    testsupport::LogCapture log;
    ::dup2(out[1], STDOUT_FILENO);
    ::signal(SIGXFSZ, SIG_IGN);
    struct rlimit lim {10, 10};
    ::setrlimit(RLIMIT_FSIZE, &lim);
    auto err = quorvel::CreateConfig();
    ::_exit(err ? 1 : !log.Lines().empty() ? 2 : 0);
  });
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 0);
  ::close(out[1]);
  char buf[256];
  ssize_t n = ::read(out[0], buf, sizeof buf);
  ::close(out[0]);
  EXPECT_EQ(std::string(buf, n > 0 ? static_cast<std::size_t>(n) : 0), "write quorvel.conf: File too large\n");
  // Nothing half-written is left behind; the next start tries again.
  EXPECT_TRUE(entries(".").empty());
}

TEST_F(SettingsFileTest, CreateInterruptedLeavesNoFile) {
  int status = inChild([] {
    quorvel::testing::SetBeforeCommitHook([] { ::raise(SIGKILL); });
    (void)quorvel::CreateConfig();
  });
  ASSERT_TRUE(WIFSIGNALED(status));
  EXPECT_FALSE(fs::exists("quorvel.conf"));
}

TEST_F(SettingsFileTest, WriteGivesTheSixLinesExactly) {
  struct Case {
    const char* name;
    std::vector<std::string> peripherals;
    std::string want;
  } cases[] = {
      {"no peripherals", {},
       "QUORVEL_IDENTIFIER=id-1\nQUORVEL_ACTIVATION_CODE=AC 1\nQUORVEL_QUORVEL_ID=-12\n"
       "QUORVEL_CONNECTION_STRING=amqps://u:p@h:5671/v\nQUORVEL_PERIPHERALS=\nQUORVEL_TOKEN=t=k\n"},
      {"two peripherals", {"04b80202", "0fe60811"},
       "QUORVEL_IDENTIFIER=id-1\nQUORVEL_ACTIVATION_CODE=AC 1\nQUORVEL_QUORVEL_ID=-12\n"
       "QUORVEL_CONNECTION_STRING=amqps://u:p@h:5671/v\nQUORVEL_PERIPHERALS=04b80202,0fe60811\n"
       "QUORVEL_TOKEN=t=k\n"},
      {"an empty entry", {"a", ""},
       "QUORVEL_IDENTIFIER=id-1\nQUORVEL_ACTIVATION_CODE=AC 1\nQUORVEL_QUORVEL_ID=-12\n"
       "QUORVEL_CONNECTION_STRING=amqps://u:p@h:5671/v\nQUORVEL_PERIPHERALS=a,\nQUORVEL_TOKEN=t=k\n"},
  };
  for (const auto& c : cases) {
    // The old content is longer than the new one: nothing of it may remain.
    testsupport::WriteFile("quorvel.conf", defaultContent + std::string(500, 'z') + "\n");
    auto err = quorvel::WriteConfig("id-1", "AC 1", "-12", "amqps://u:p@h:5671/v", c.peripherals, "t=k");
    ASSERT_FALSE(err) << c.name << ": " << err.Text();
    EXPECT_EQ(testsupport::ReadFile("quorvel.conf"), c.want) << c.name;
    EXPECT_EQ(entries("."), std::vector<std::string>{"quorvel.conf"}) << c.name;
  }
}

// Values that look awkward but that the reader leaves alone keep the bytes
// they always had, so existing settings files read the same.
TEST_F(SettingsFileTest, ValuesTheReaderLeavesAloneAreWrittenAsTheyAre) {
  testsupport::WriteFile("quorvel.conf", defaultContent);
  ASSERT_FALSE(quorvel::WriteConfig("it's #1", "$(", "-12", "amqp://u:p@h/?a=$&b=${}", {"'x\"", "\\n", ""},
                                    "\ttab=\"x#y\"\t"));
  EXPECT_EQ(testsupport::ReadFile("quorvel.conf"),
            "QUORVEL_IDENTIFIER=it's #1\nQUORVEL_ACTIVATION_CODE=$(\nQUORVEL_QUORVEL_ID=-12\n"
            "QUORVEL_CONNECTION_STRING=amqp://u:p@h/?a=$&b=${}\nQUORVEL_PERIPHERALS='x\",\\n,\n"
            "QUORVEL_TOKEN=\ttab=\"x#y\"\t\n");
}

// A value that cannot come back as it was is refused: the error names the
// key, never the value (a token or a password), is logged once, and the file
// keeps every byte it had.
TEST_F(SettingsFileTest, AValueThatCannotReadBackIsRefusedAndTheFileKept) {
  const std::string secret = "s3cret";
  struct Case {
    const char* name;
    std::string identifier, connectionString, token;
    std::vector<std::string> peripherals;
    std::string key;
  } cases[] = {
      {"a peripheral key with a comma", "id", "c", "t", {"04b80202", "0fe6,0811"}, "QUORVEL_PERIPHERALS"},
      {"one empty peripheral key", "id", "c", "t", {""}, "QUORVEL_PERIPHERALS"},
      {"one blank peripheral key", "id", "c", "t", {" \t"}, "QUORVEL_PERIPHERALS"},
      {"a NUL byte", "id", "c", secret + std::string(1, '\0') + "x", {}, "QUORVEL_TOKEN"},
      {"quotes around a hash and a line feed", "id", "\"#\"" + secret + "\n", "t", {}, "QUORVEL_CONNECTION_STRING"},
      {"longer than a line", secret + std::string(65535, 'x'), "c", "t", {}, "QUORVEL_IDENTIFIER"},
  };
  const std::string old = "QUORVEL_IDENTIFIER=old\nQUORVEL_ACTIVATION_CODE=\nQUORVEL_QUORVEL_ID=5\n"
                          "QUORVEL_CONNECTION_STRING=amqp://h/\nQUORVEL_PERIPHERALS=04b80202\nQUORVEL_TOKEN=tok\n";
  for (const auto& c : cases) {
    testsupport::WriteFile("quorvel.conf", old);
    testsupport::LogCapture log;
    auto err = quorvel::WriteConfig(c.identifier, "code", "6", c.connectionString, c.peripherals, c.token);
    const std::string want = "value of " + c.key + " cannot be written so that it reads back unchanged";
    EXPECT_EQ(err.Text(), want) << c.name;
    EXPECT_EQ(log.Messages(), std::vector<std::string>{want + "\n"}) << c.name;
    EXPECT_EQ(testsupport::ReadFile("quorvel.conf"), old) << c.name;
    EXPECT_EQ(entries("."), std::vector<std::string>{"quorvel.conf"}) << c.name;
  }
}

TEST_F(SettingsFileTest, WriteLeavesMode0600) {
  testsupport::WriteFile("quorvel.conf", defaultContent);
  ::chmod("quorvel.conf", 0644);
  mode_t old = ::umask(0);
  auto err = quorvel::WriteConfig("a", "b", "1", "c", {}, "secret");
  ::umask(old);
  ASSERT_FALSE(err);
  EXPECT_EQ(modeOf("quorvel.conf"), 0600u);
}

TEST_F(SettingsFileTest, WriteWithoutTheFileFailsAndCreatesNothing) {
  testsupport::LogCapture log;
  auto err = quorvel::WriteConfig("a", "b", "1", "c", {}, "d");
  ASSERT_TRUE(err);
  EXPECT_EQ(err.Text(), "open quorvel.conf: No such file or directory");
  EXPECT_EQ(log.Messages(), std::vector<std::string>{"open quorvel.conf: No such file or directory\n"});
  EXPECT_TRUE(entries(".").empty());
}

TEST_F(SettingsFileTest, InterruptedRewriteLeavesTheOldFileIntact) {
  const std::string old = "QUORVEL_IDENTIFIER=old\nQUORVEL_ACTIVATION_CODE=\nQUORVEL_QUORVEL_ID=5\n"
                          "QUORVEL_CONNECTION_STRING=\nQUORVEL_PERIPHERALS=\nQUORVEL_TOKEN=\n";
  testsupport::WriteFile("quorvel.conf", old);
  int status = inChild([] {
    quorvel::testing::SetBeforeCommitHook([] { ::raise(SIGKILL); });
    (void)quorvel::WriteConfig("new", "code", "6", "amqp://x/", {"04b80202"}, "token");
  });
  ASSERT_TRUE(WIFSIGNALED(status));
  EXPECT_EQ(WTERMSIG(status), SIGKILL);
  EXPECT_EQ(testsupport::ReadFile("quorvel.conf"), old);
}

TEST_F(SettingsFileTest, FailedWriteIsLoggedKeepsTheOldFileAndSucceeds) {
  const std::string old = defaultContent;
  testsupport::WriteFile("quorvel.conf", old);
  int status = inChild([] {
    testsupport::LogCapture log;
    ::signal(SIGXFSZ, SIG_IGN);
    struct rlimit lim {64, 64};
    ::setrlimit(RLIMIT_FSIZE, &lim);
    auto err = quorvel::WriteConfig("identifier", "activation", "1", std::string(300, 'c'), {}, "token");
    auto messages = log.Messages();
    bool logged = messages.size() == 1 && messages[0] == "write quorvel.conf: File too large\n";
    ::_exit(err ? 1 : logged ? 0 : 2);
  });
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 0);
  EXPECT_EQ(testsupport::ReadFile("quorvel.conf"), old);
  EXPECT_EQ(entries("."), std::vector<std::string>{"quorvel.conf"});
}

TEST_F(SettingsFileTest, RewriteThroughASymbolicLinkKeepsTheLink) {
  fs::create_directory("data");
  testsupport::WriteFile("data/real.conf", defaultContent);
  fs::create_symlink("data/real.conf", "quorvel.conf");
  ASSERT_FALSE(quorvel::WriteConfig("a", "b", "1", "c", {}, "d"));
  EXPECT_TRUE(fs::is_symlink("quorvel.conf"));
  EXPECT_EQ(testsupport::ReadFile("data/real.conf"),
            "QUORVEL_IDENTIFIER=a\nQUORVEL_ACTIVATION_CODE=b\nQUORVEL_QUORVEL_ID=1\n"
            "QUORVEL_CONNECTION_STRING=c\nQUORVEL_PERIPHERALS=\nQUORVEL_TOKEN=d\n");
  EXPECT_EQ(entries("data"), std::vector<std::string>{"real.conf"});
}

// The names that a rewrite cut short before its new content was put in
// place leaves in the folder, and in the working directory when that is
// another folder.
std::vector<std::string> leftoversOfACutShortRewrite(const fs::path& folder) {
  const auto beforeHere = entries("."), beforeThere = entries(folder);
  const int status = inChild([] {
    quorvel::testing::SetBeforeCommitHook([] { ::raise(SIGKILL); });
    (void)quorvel::WriteConfig("new", "code", "6", "amqp://x/", {}, "token");
  });
  EXPECT_TRUE(WIFSIGNALED(status));
  std::vector<std::string> added;
  for (const auto& name : entries(folder)) {
    if (std::find(beforeThere.begin(), beforeThere.end(), name) == beforeThere.end()) added.push_back(name);
  }
  if (fs::equivalent(folder, ".")) return added;
  for (const auto& name : entries(".")) {
    if (std::find(beforeHere.begin(), beforeHere.end(), name) == beforeHere.end()) added.push_back("./" + name);
  }
  return added;
}

// The start-up clean-up removes what cut-short rewrites left and nothing an
// operator keeps beside the settings file (backups, dated copies, an
// editor's files), in the working directory and, for a settings file that
// is a link, beside the link's target, where the rewrite makes its file.
TEST_F(SettingsFileTest, CleanUpRemovesOnlyTheWritersLeftovers) {
  const struct {
    const char* name;
    bool removed;
  } names[] = {
      {"quorvel.conf.backup", false},           {"quorvel.conf.240131", false},
      {"quorvel.conf.Ab12Cd", false},           {"quorvel.conf.bak", false},
      {"quorvel.conf~", false},                 {".quorvel.conf.swp", false},
      {"#quorvel.conf#", false},                {"quorvel.conf.writing-Ab12Cd", false},
      {".quorvel.conf.writing-Ab12C", false},   {".quorvel.conf.writing-Ab12Cde", false},
      {".quorvel.conf.writing-Ab-2Cd", false},  {"x.quorvel.conf.writing-Ab12Cd", false},
      {".quorvel.conf.writing-Ab12Cd", true},   {".quorvel.conf.writing-zzzzzz", true},
      {".quorvel.conf.writing-000000", true},
  };
  for (const fs::path folder : {".", "data"}) {
    SCOPED_TRACE(folder.string());
    fs::remove("quorvel.conf");
    if (folder == ".") {
      testsupport::WriteFile("quorvel.conf", defaultContent);
    } else {
      fs::create_directory(folder);
      testsupport::WriteFile(folder / "real.conf", defaultContent);
      fs::create_symlink(folder / "real.conf", "quorvel.conf");
    }
    for (const auto& n : names) testsupport::WriteFile(folder / n.name, "QUORVEL_TOKEN=secret\n");
    const auto leftovers = leftoversOfACutShortRewrite(folder);
    ASSERT_EQ(leftovers.size(), 1u) << "one temporary file, beside the file it replaces";
    EXPECT_EQ(modeOf(folder / leftovers[0]), 0600u);

    quorvel::RemoveTemporaryFiles();
    for (const auto& n : names) EXPECT_EQ(fs::exists(folder / n.name), !n.removed) << n.name;
    EXPECT_FALSE(fs::exists(folder / leftovers[0])) << leftovers[0];
    EXPECT_EQ(testsupport::ReadFile("quorvel.conf"), defaultContent);
  }
  EXPECT_TRUE(fs::exists("quorvel.conf.backup")) << "the first folder's are still there";
}

// Rewrites from two threads never mix: the file always holds one whole content.
TEST_F(SettingsFileTest, ConcurrentRewritesNeverMix) {
  testsupport::WriteFile("quorvel.conf", defaultContent);
  auto content = [](const std::string& v) {
    return "QUORVEL_IDENTIFIER=" + v + "\nQUORVEL_ACTIVATION_CODE=" + v + "\nQUORVEL_QUORVEL_ID=1\n" +
           "QUORVEL_CONNECTION_STRING=" + v + "\nQUORVEL_PERIPHERALS=\nQUORVEL_TOKEN=" + v + "\n";
  };
  const std::string a(40, 'a'), b(70, 'b');
  std::atomic<bool> mixed{false};
  auto writer = [&](const std::string& v) {
    for (int i = 0; i < 100; ++i) {
      if (quorvel::WriteConfig(v, v, "1", v, {}, v)) mixed = true;
      std::string now = testsupport::ReadFile("quorvel.conf");
      if (now != content(a) && now != content(b)) mixed = true;
    }
  };
  std::thread t1(writer, a), t2(writer, b);
  t1.join();
  t2.join();
  EXPECT_FALSE(mixed);
  EXPECT_EQ(entries("."), std::vector<std::string>{"quorvel.conf"});
}

// A read-modify-write under the file's lock: rewrites of other threads wait
// for it, and the holder's own rewrite goes through.
TEST_F(SettingsFileTest, LockHeldAcrossReadAndRewrite) {
  testsupport::WriteFile("quorvel.conf", defaultContent);
  std::atomic<bool> otherDone{false};
  std::thread other;
  {
    auto lock = quorvel::LockSettingsFile();
    other = std::thread([&] {
      (void)quorvel::WriteConfig("other", "", "0", "", {}, "");
      otherDone = true;
    });
    auto [pairs, err] = quorvel::ReadEnvFile("quorvel.conf");
    ASSERT_FALSE(err);
    ASSERT_EQ(pairs.size(), 6u);
    EXPECT_EQ(pairs[4], (std::pair<std::string, std::string>{"QUORVEL_PERIPHERALS", ""}));
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    EXPECT_FALSE(otherDone);
    ASSERT_FALSE(quorvel::WriteConfig("mine", "", "0", "", {"04b80202"}, ""));
    EXPECT_EQ(testsupport::ReadFile("quorvel.conf").substr(0, 24), "QUORVEL_IDENTIFIER=mine\n");
  }
  other.join();
  EXPECT_TRUE(otherDone);
  EXPECT_EQ(testsupport::ReadFile("quorvel.conf").substr(0, 25), "QUORVEL_IDENTIFIER=other\n");
}

// Where the file cannot be replaced by another one, it is rewritten in place
// rather than not at all: a folder where nothing may be created, and a file
// that is a mount point of its own (as a file handed into a container is).
TEST_F(SettingsFileTest, RewriteInPlaceWhenTheFileCannotBeReplaced) {
  for (bool folderReadOnly : {true, false}) {
    testsupport::WriteFile("quorvel.conf", defaultContent);
    const std::string dir = dir_.Path().string();
    const std::string file = dir + "/quorvel.conf";
    int status = inChild([&] {
      // A private mount namespace: the file mounted on itself, and the folder
      // made read-only around it when asked.
      if (::unshare(CLONE_NEWNS) != 0 || ::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0 ||
          ::mount(file.c_str(), file.c_str(), nullptr, MS_BIND, nullptr) != 0) {
        ::_exit(77);
      }
      if (folderReadOnly && (::mount(dir.c_str(), dir.c_str(), nullptr, MS_BIND | MS_REC, nullptr) != 0 ||
                             ::mount(nullptr, dir.c_str(), nullptr, MS_REMOUNT | MS_BIND | MS_RDONLY, nullptr) != 0)) {
        ::_exit(77);
      }
      if (::chdir(dir.c_str()) != 0) ::_exit(77);
      if (folderReadOnly && (::mkdir("probe", 0700) == 0 || errno != EROFS)) ::_exit(3);
      auto err = quorvel::WriteConfig("in", "place", "1", "", {}, "");
      ::_exit(err ? 1 : 0);
    });
    ASSERT_TRUE(WIFEXITED(status));
    if (WEXITSTATUS(status) == 77) GTEST_SKIP() << "needs mount namespaces";
    EXPECT_EQ(WEXITSTATUS(status), 0) << folderReadOnly;
    EXPECT_EQ(testsupport::ReadFile("quorvel.conf"),
              "QUORVEL_IDENTIFIER=in\nQUORVEL_ACTIVATION_CODE=place\nQUORVEL_QUORVEL_ID=1\n"
              "QUORVEL_CONNECTION_STRING=\nQUORVEL_PERIPHERALS=\nQUORVEL_TOKEN=\n")
        << folderReadOnly;
    EXPECT_EQ(entries("."), std::vector<std::string>{"quorvel.conf"}) << folderReadOnly;
  }
}

}  // namespace
