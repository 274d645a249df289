#include "cmd/quorvel/startup.h"

#include <malloc.h>
#include <pthread.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <memory>
#include <mutex>
#include <thread>

#include "cmd/quorvel/command_line.h"
#include "cmd/quorvel/syslog_writer.h"
#include "common/log.h"
#include "common/thread.h"
#include "quorvel/settings_file.h"
#include "quorvel/settings_loader.h"

namespace agent {
namespace {

// The tag and priority of every system-log record: facility 0, severity 5.
const char* const syslogTag = "quorvel";
constexpr int syslogPriority = 5;

bool verbose = false;

// Blocks from this size on get a mapping of their own, returned to the
// system when freed. glibc otherwise raises this threshold past every such
// block freed (up to 32 MiB on a 64-bit build; 512 KiB, this value, is its
// ceiling on the appliance), and a large request body would then stay in a
// thread's arena after the request.
constexpr int largeBlock = 512 * 1024;

struct SharedConfig {
  std::mutex mutex;
  quorvel::Config config;
};

SharedConfig& sharedConfig() {
  static SharedConfig* shared = new SharedConfig;  // lives as long as the process
  return *shared;
}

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

// Start-up step 3: the settings file is created only when the lookup says
// that it does not exist.
void ensureSettingsFile() {
  struct stat st {};
  if (::stat(quorvel::settingsFileName, &st) == 0 || errno != ENOENT) return;
  if (auto err = quorvel::CreateConfig()) {
    common::Logf("Failed to create config file: %s\n", err.Text().c_str());
    ExitProcess(1);
  }
}

void writeStderr(const std::string& text) {
  ssize_t n = ::write(STDERR_FILENO, text.data(), text.size());
  (void)n;
}

}  // namespace

LogTarget chooseLogTarget(bool verboseOutput, const std::vector<std::string>& syslogPaths) {
  // The connection is kept for the life of the process, also when -v sends
  // the lines to standard output instead.
  static std::shared_ptr<SyslogWriter>* logwriter = new std::shared_ptr<SyslogWriter>;
  std::shared_ptr<SyslogWriter> writer = SyslogWriter::Dial(syslogTag, syslogPriority, syslogPaths);
  if (!writer) {
    common::SetLogWriter(common::StderrWriter());
    return LogTarget::StandardError;
  }
  *logwriter = writer;
  if (verboseOutput) {
    common::SetLogWriter(common::StdoutWriter());
    return LogTarget::StandardOutput;
  }
  common::SetLogWriter([writer](std::string_view line) { writer->Write(line); });
  return LogTarget::SystemLog;
}

quorvel::Config CurrentConfig() {
  auto& shared = sharedConfig();
  std::lock_guard lock(shared.mutex);
  return shared.config;
}

void setConfig(quorvel::Config config) {
  auto& shared = sharedConfig();
  std::lock_guard lock(shared.mutex);
  shared.config = std::move(config);
}

void loadEnvConfig() {
  quorvel::Config config = CurrentConfig();
  if (auto err = quorvel::LoadSettings(config)) {
    common::Logf("Failed to load environment variable: %s\n", err.Text().c_str());
    ExitProcess(1);
  }
  setConfig(std::move(config));
}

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

void Init(int argc, char** argv) {
  // Before any thread starts, so that every one of them, the libraries' own
  // included, gets it. Should the system refuse it, threads keep the
  // system's default, which is only larger.
  (void)common::SetDefaultThreadStackSize(threadStackSize);
  ::mallopt(M_MMAP_THRESHOLD, largeBlock);
  // Writes to a closed socket or pipe report EPIPE instead of ending the process.
  ::signal(SIGPIPE, SIG_IGN);

  CommandLine commandLine = ParseCommandLine(std::vector<std::string>(argv, argv + argc));
  if (commandLine.Exit) {
    writeStderr(commandLine.Stderr);
    ExitProcess(commandLine.ExitStatus);
  }
  verbose = commandLine.Verbose;

  chooseLogTarget(verbose, SyslogWriter::DefaultPaths());
  quorvel::RemoveTemporaryFiles();
  ensureSettingsFile();
  loadEnvConfig();
  startShutdownWatcher();
}

}  // namespace agent
