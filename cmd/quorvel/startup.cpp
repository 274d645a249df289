#include "cmd/quorvel/startup.h"

#include <malloc.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <string>
#include <vector>

#include "cmd/quorvel/command_line.h"
#include "cmd/quorvel/log_target.h"
#include "cmd/quorvel/settings_store.h"
#include "cmd/quorvel/shutdown.h"
#include "cmd/quorvel/syslog_writer.h"
#include "common/log.h"
#include "common/thread.h"
#include "quorvel/settings_file.h"

namespace agent {
namespace {

bool verbose = false;

// Blocks from this size on get a mapping of their own, returned to the
// system when freed. glibc otherwise raises this threshold past every such
// block freed (up to 32 MiB on a 64-bit build; 512 KiB, this value, is its
// ceiling on the appliance), and a large request body would then stay in a
// thread's arena after the request.
constexpr int largeBlock = 512 * 1024;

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
