#include "cmd/quorvel/shutdown.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include "quorvel/settings_file.h"
#include "support/test_support.h"

namespace {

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
  for (int sig : {SIGTERM, SIGINT, SIGQUIT}) {
    testsupport::TempDir dir;
    const std::string trace = (dir.Path() / "trace").string();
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
    EXPECT_LT(std::chrono::steady_clock::now() - start, 5s);
    // Whatever is there besides the settings file: the writer's temporary file.
    auto others = [&] {
      std::vector<std::string> names;
      for (const auto& entry : std::filesystem::directory_iterator(dir.Path())) {
        if (entry.path().filename() != "quorvel.conf") names.push_back(entry.path().filename().string());
      }
      return names;
    };
    if (c.finished) {
      EXPECT_NE(testsupport::ReadFile("quorvel.conf").find("QUORVEL_TOKEN=secret\n"), std::string::npos);
      EXPECT_EQ(others().size(), 0u);
    } else {
      EXPECT_EQ(testsupport::ReadFile("quorvel.conf"), old);
      const auto left = others();
      ASSERT_EQ(left.size(), 1u);
      EXPECT_EQ(left[0].rfind(".quorvel.conf.writing-", 0), 0u) << left[0];
      quorvel::RemoveTemporaryFiles();
      EXPECT_EQ(others().size(), 0u) << "start-up's clean-up removes it";
    }
  }
}

}  // namespace
