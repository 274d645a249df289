/*
 * Checks start-up and shutdown behaviour of the agent. It covers which log destination
 * chooseLogTarget picks from the verbose flag and whether a datagram socket answers at the
 * system-log path, and that a logged line lands only there. It covers reloading the shared
 * settings from .env and quorvel.conf, with exit status 1 when that fails. It covers the shutdown
 * watcher running its registered steps in order and exiting with status 0, and its wait for a
 * settings rewrite already under way. FdCapture redirects a standard descriptor into a pipe until
 * its text is taken. The death tests run their body in a forked child, so steps, hooks and waits
 * set there do not reach later cases.
 */
#include "cmd/quorvel/log_target.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <thread>

#include "cmd/quorvel/settings_store.h"
#include "cmd/quorvel/shutdown.h"
#include "common/log.h"
#include "quorvel/settings_file.h"
#include "support/test_support.h"

namespace {

// Everything written on a standard stream while it lives.
class FdCapture {
 public:
  // Keeps a duplicate of the original descriptor for restoring it later. O_NONBLOCK applies to
  // both pipe ends, so the drain loop in Text stops once the pipe is empty instead of blocking,
  // and output beyond the pipe's capacity is not kept.
  explicit FdCapture(int fd) : fd_(fd) {
    saved_ = ::dup(fd);
    int p[2];
    EXPECT_EQ(::pipe2(p, O_NONBLOCK), 0);
    read_ = p[0];
    ::dup2(p[1], fd);
    ::close(p[1]);
  }
  // Restores the descriptor even when Text was never called.
  ~FdCapture() {
    Text();
    ::close(read_);
  }
  // The first call puts the original descriptor back, which closes the pipe's write end held
  // there, and only then drains the read end. Later calls return the cached text.
  std::string Text() {
    if (saved_ >= 0) {
      ::dup2(saved_, fd_);
      ::close(saved_);
      // Marks the capture as finished, so later calls skip the restore and the read.
      saved_ = -1;
      char buf[4096];
      ssize_t n;
      while ((n = ::read(read_, buf, sizeof buf)) > 0) text_.append(buf, static_cast<std::size_t>(n));
    }
    return text_;
  }

 private:
  // saved_ is -1 once the original descriptor has been restored.
  int fd_, saved_ = -1, read_ = -1;
  std::string text_;
};

// Binds a Unix datagram socket at the path to stand in for the system log. The copy stops one byte
// short of sun_path, so the zeroed struct keeps a terminating zero.
int boundDatagram(const std::string& path) {
  int fd = ::socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  std::strncpy(addr.sun_path, path.c_str(), sizeof addr.sun_path - 1);
  EXPECT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
  return fd;
}

// Waits up to timeoutMs for one datagram. Returns "" on timeout or on an empty or failed recv.
std::string receive(int fd, int timeoutMs) {
  pollfd p{fd, POLLIN, 0};
  if (::poll(&p, 1, timeoutMs) != 1) return "";
  char buf[4096];
  ssize_t n = ::recv(fd, buf, sizeof buf, 0);
  return n > 0 ? std::string(buf, static_cast<std::size_t>(n)) : "";
}

bool contains(const std::string& text, const std::string& part) { return text.find(part) != std::string::npos; }

// The table gives the rule under test: the system log is used only when it is reachable and -v is
// absent; -v with a reachable log goes to standard output; without a reachable log, output always
// goes to standard error.
TEST(LogTarget, ChosenAsStartUpSays) {
  struct Case {
    const char* name;
    bool reachable, verbose;
    agent::LogTarget want;
  } cases[] = {
      {"system log", true, false, agent::LogTarget::SystemLog},
      {"system log and -v", true, true, agent::LogTarget::StandardOutput},
      {"no system log", false, false, agent::LogTarget::StandardError},
      {"no system log and -v", false, true, agent::LogTarget::StandardError},
  };
  for (const auto& c : cases) {
    testsupport::TempDir dir;
    std::string path = (dir.Path() / "log").string();
    // No socket is bound for the unreachable cases, so nothing answers at the path.
    int sock = c.reachable ? boundDatagram(path) : -1;
    std::string out, err;
    {
      // Both captures cover only the choice and one Log call, and their text is taken before they
      // are restored.
      FdCapture outCapture(STDOUT_FILENO), errCapture(STDERR_FILENO);
      EXPECT_EQ(agent::chooseLogTarget(c.verbose, {path}), c.want) << c.name;
      common::Log("target", c.name);
      out = outCapture.Text();
      err = errCapture.Text();
    }
    // Puts back the standard-error writer, so the writer chosen in this case does not outlive its
    // socket and temporary directory.
    common::SetLogWriter(common::StderrWriter());
    std::string line = std::string("target ") + c.name + "\n";
    // Waits the long time only when a record is expected. Otherwise a short poll just confirms
    // that nothing arrived.
    std::string logged = sock >= 0 ? receive(sock, c.want == agent::LogTarget::SystemLog ? 2000 : 100) : "";
    // A system-log record must carry the quorvel[pid] tag as well as the line itself.
    EXPECT_EQ(contains(logged, "quorvel[" + std::to_string(::getpid()) + "]: ") && contains(logged, line),
              c.want == agent::LogTarget::SystemLog)
        << c.name << ": " << logged;
    EXPECT_EQ(contains(out, line), c.want == agent::LogTarget::StandardOutput) << c.name << ": " << out;
    EXPECT_EQ(contains(err, line), c.want == agent::LogTarget::StandardError) << c.name << ": " << err;
    if (sock >= 0) ::close(sock);
  }
}

// Cleared before and after each ReloadTest, so values left in the environment cannot stand in for
// the files.
const char* const allVariables[] = {"QUORVEL_CONNECTION_STRING", "QUORVEL_QUORVEL_ID",  "QUORVEL_IDENTIFIER",
                                    "QUORVEL_ACTIVATION_CODE",   "QUORVEL_PERIPHERALS", "QUORVEL_TOKEN",
                                    "QUORVEL_CORE_API_URL"};

class ReloadTest : public ::testing::Test {
 protected:
  void SetUp() override {
    for (const char* v : allVariables) ::unsetenv(v);
  }
  void TearDown() override { SetUp(); }
  testsupport::TempDir dir_;
  // Declared after dir_, so the chdir happens once the directory exists and is undone before it is
  // removed. The settings files are then found relative to the working directory.
  testsupport::ScopedChdir cd_{dir_.Path()};
};

// The second load rewrites quorvel.conf with only the id and an empty peripherals list. The
// expected result keeps every other field from the first load, while the empty value clears the
// list.
TEST_F(ReloadTest, RefillsTheSharedSettings) {
  testsupport::WriteFile(".env", "QUORVEL_CORE_API_URL=http://api/\n");
  testsupport::WriteFile("quorvel.conf",
                         "QUORVEL_IDENTIFIER=dev\nQUORVEL_ACTIVATION_CODE=AC\nQUORVEL_QUORVEL_ID=12\n"
                         "QUORVEL_CONNECTION_STRING=amqp://h/\nQUORVEL_PERIPHERALS=04b80202\nQUORVEL_TOKEN=t\n");
  agent::loadEnvConfig();
  // The id arrives as the number 12, and the peripherals value becomes a one-element list.
  quorvel::Config want{"amqp://h/", 12, "dev", "AC", {"04b80202"}, "t", "http://api/"};
  EXPECT_EQ(agent::CurrentConfig(), want);

  testsupport::WriteFile("quorvel.conf", "QUORVEL_QUORVEL_ID=13\nQUORVEL_PERIPHERALS=\n");
  agent::loadEnvConfig();
  want.QuorvelId = 13;
  want.Peripherals.clear();
  EXPECT_EQ(agent::CurrentConfig(), want);
}

// The first exit happens with no files at all and reports the missing connection string after a
// date-and-time prefix. The second happens with every key present but empty, and fails on the id
// being empty rather than numeric.
TEST_F(ReloadTest, FailedReloadEndsTheProcessWithStatus1) {
  GTEST_FLAG_SET(death_test_style, "fast");
  EXPECT_EXIT(agent::loadEnvConfig(), ::testing::ExitedWithCode(1),
              "^[0-9]{4}/[0-9]{2}/[0-9]{2} [0-9]{2}:[0-9]{2}:[0-9]{2} Failed to load environment variable: "
              "required key QUORVEL_CONNECTION_STRING missing value\n$");
  testsupport::WriteFile(".env", "QUORVEL_CORE_API_URL=u\n");
  testsupport::WriteFile("quorvel.conf",
                         "QUORVEL_IDENTIFIER=\nQUORVEL_ACTIVATION_CODE=\nQUORVEL_QUORVEL_ID=\n"
                         "QUORVEL_CONNECTION_STRING=\nQUORVEL_PERIPHERALS=\nQUORVEL_TOKEN=\n");
  EXPECT_EXIT(agent::loadEnvConfig(), ::testing::ExitedWithCode(1),
              "Failed to load environment variable: .*QUORVEL_QUORVEL_ID.*not a number\n$");
}

// Opens the file anew for each append, so each step's mark from the child is on disk for the
// parent to read after the exit.
void appendTo(const std::string& path, const char* text) {
  int fd = ::open(path.c_str(), O_WRONLY | O_APPEND | O_CREAT, 0600);
  ssize_t n = ::write(fd, text, std::strlen(text));
  (void)n;
  ::close(fd);
}

// The watcher logs the line, runs the steps in order to their end (a second
// signal meanwhile changes nothing) and ends the process with status 0.
TEST(ShutdownWatcher, RunsTheStepsInOrderThenEndsWithStatus0) {
  GTEST_FLAG_SET(death_test_style, "fast");
  // Each of the three signals starts the same shutdown.
  for (int sig : {SIGTERM, SIGINT, SIGQUIT}) {
    testsupport::TempDir dir;
    const std::string trace = (dir.Path() / "trace").string();
    // The second step raises SIGTERM itself and sleeps 100 ms, giving a second signal time to act.
    // The trace must still read "123", and the log must still hold exactly one line.
    EXPECT_EXIT(
        {
          agent::AddShutdownStep([&] { appendTo(trace, "1"); });
          agent::AddShutdownStep([&] {
            ::kill(::getpid(), SIGTERM);
            ::usleep(100 * 1000);
            appendTo(trace, "2");
          });
          agent::AddShutdownStep([&] { appendTo(trace, "3"); });
          agent::startShutdownWatcher();
          ::kill(::getpid(), sig);
          for (;;) ::pause();
        },
        ::testing::ExitedWithCode(0), "^[0-9/]{10} [0-9:]{8} Shutting down Quorvel...\n$")
        << strsignal(sig);
    // Read in the parent after the child has exited.
    EXPECT_EQ(testsupport::ReadFile(trace), "123") << strsignal(sig);
  }
}

// A signal while the settings file is being rewritten: the rewrite may finish
// (its new content is in place, no temporary file is left) unless it takes
// longer than the wait allows; then the process ends all the same, leaving
// the old content and the temporary file that start-up removes.
TEST(ShutdownWatcher, LetsASettingsRewriteInProgressFinish) {
  GTEST_FLAG_SET(death_test_style, "fast");
  using namespace std::chrono_literals;
  // In the first case the 500 ms rewrite fits within the 5 s wait and completes. In the second the
  // 10 s rewrite outlasts the 200 ms wait, so the process exits mid-rewrite.
  const struct {
    const char* name;
    std::chrono::milliseconds rewriteTakes, wait;
    bool finished;
  } cases[] = {
      {"within the wait", 500ms, 5s, true},
      {"longer than the wait", 10s, 200ms, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    testsupport::TempDir dir;
    testsupport::ScopedChdir cd(dir.Path());
    // Writes an initial settings file, so there is old content to compare against.
    ASSERT_FALSE(quorvel::CreateConfig().Failed());
    const std::string old = testsupport::ReadFile("quorvel.conf");
    const auto start = std::chrono::steady_clock::now();
    EXPECT_EXIT(
        {
          agent::settingsRewriteWait = c.wait;
          std::atomic<bool> writing{false};
          quorvel::testing::SetBeforeCommitHook([&] {
            writing = true;
            std::this_thread::sleep_for(c.rewriteTakes);
          });
          agent::startShutdownWatcher();
          std::thread writer([] { quorvel::WriteConfig("dev", "AC", "7", "amqp://u:p@h/", {}, "secret"); });
          while (!writing) std::this_thread::sleep_for(1ms);
          ::kill(::getpid(), SIGTERM);
          writer.join();
          for (;;) ::pause();
        },
        ::testing::ExitedWithCode(0), "Shutting down Quorvel...");
    // Staying under 5 s shows the long case did not wait out its 10 s rewrite.
    EXPECT_LT(std::chrono::steady_clock::now() - start, 5s);
    int temporaries = 0;
    for (const auto& entry : std::filesystem::directory_iterator(dir.Path())) {
      // A prefix test for "quorvel.conf.". The settings file itself has no trailing dot, so it
      // does not count.
      temporaries += entry.path().filename().string().rfind("quorvel.conf.", 0) == 0;
    }
    if (c.finished) {
      // The new token shows the rewritten content is in place.
      EXPECT_NE(testsupport::ReadFile("quorvel.conf").find("QUORVEL_TOKEN=secret\n"), std::string::npos);
      EXPECT_EQ(temporaries, 0);
    } else {
      EXPECT_EQ(testsupport::ReadFile("quorvel.conf"), old);
      EXPECT_EQ(temporaries, 1);
    }
  }
}

}  // namespace
