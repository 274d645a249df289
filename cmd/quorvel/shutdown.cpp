#include "cmd/quorvel/shutdown.h"

#include <pthread.h>
#include <signal.h>
#include <unistd.h>

#include <cstdio>
#include <mutex>
#include <thread>
#include <vector>

#include "common/log.h"
#include "common/thread.h"
#include "quorvel/settings_file.h"

namespace agent {
namespace {

struct ShutdownSteps {
  std::mutex mutex;
  std::vector<std::function<void()>> steps;
  bool started = false;
};

ShutdownSteps& shutdownSteps() {
  static ShutdownSteps* steps = new ShutdownSteps;  // lives as long as the process
  return *steps;
}

sigset_t terminationSignals() {
  sigset_t set;
  sigemptyset(&set);
  sigaddset(&set, SIGINT);
  sigaddset(&set, SIGTERM);
  sigaddset(&set, SIGQUIT);
  return set;
}

void watchForShutdown(sigset_t signals) {
  int received = 0;
  while (::sigwait(&signals, &received) != 0) {
  }
  common::Log("Shutting down Quorvel...");
  std::vector<std::function<void()>> steps;
  {
    auto& shared = shutdownSteps();
    std::lock_guard lock(shared.mutex);
    shared.started = true;
    steps = shared.steps;
  }
  // The signals stay blocked, so a second one changes nothing from here on.
  for (auto& step : steps) step();
  // A settings rewrite in progress may finish, so that neither a half-made
  // temporary file with the token in it nor a settings file without its
  // latest change is left; the lock stays held, so no new rewrite begins.
  // A rewrite that takes longer is cut short, and start-up removes what it
  // leaves.
  auto settingsLock = quorvel::LockSettingsFileFor(settingsRewriteWait.load());
  ExitProcess(0);
}

}  // namespace

void AddShutdownStep(std::function<void()> step) {
  auto& shared = shutdownSteps();
  std::lock_guard lock(shared.mutex);
  if (!shared.started) shared.steps.push_back(std::move(step));
}

void ExitProcess(int status) {
  std::fflush(nullptr);
  ::_exit(status);
}

void startShutdownWatcher() {
  sigset_t signals = terminationSignals();
  ::pthread_sigmask(SIG_BLOCK, &signals, nullptr);
  // Without the watcher the blocked signals would never end the process, so
  // an agent that cannot start it does not run.
  auto [watcher, err] = common::StartThread(watchForShutdown, signals);
  if (err) {
    common::Logf("%s: %s", "Failed to start a thread", err.Text().c_str());
    ExitProcess(1);
  }
  // The watcher lives as long as the process, which it ends itself.
  static std::jthread* kept = new std::jthread(std::move(watcher));
  (void)kept;
}

}  // namespace agent
