#include "common/process.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

extern char** environ;

static_assert(sizeof(off_t) == 8, "build with _FILE_OFFSET_BITS=64 (see CMakeLists.txt)");

namespace common {
namespace {

// Whether execve could run the file: 0, ENOENT when nothing is there, EACCES
// for a directory or a file without execute permission.
int checkProgram(const std::string& path) {
  struct stat st;
  if (::stat(path.c_str(), &st) != 0) return errno;
  if (!S_ISREG(st.st_mode) || ::access(path.c_str(), X_OK) != 0) return EACCES;
  return 0;
}

// The program's path as execvp would find it: a name with a slash stands as
// it is; a bare name is looked up in PATH (the system default path when PATH
// is unset), a file that cannot be run being passed over. A program that
// cannot be run is reported here, before any child exists, so the error never
// depends on how the C library's spawn passes a failed exec back to the
// parent (under qemu-user it cannot: the child's vfork is a fork there, and
// the program would seem to start and exit with status 127).
std::pair<std::string, int> lookPath(const std::string& name) {
  if (name.empty()) return {"", ENOENT};
  if (name.find('/') != std::string::npos) return {name, checkProgram(name)};
  std::string path;
  if (const char* env = ::getenv("PATH")) {
    path = env;
  } else {
    size_t n = ::confstr(_CS_PATH, nullptr, 0);
    if (n > 0) {
      path.resize(n);
      ::confstr(_CS_PATH, path.data(), n);
      path.resize(n - 1);
    }
  }
  int err = ENOENT;
  size_t start = 0;
  for (;;) {
    size_t end = path.find(':', start);
    std::string dir = path.substr(start, end == std::string::npos ? std::string::npos : end - start);
    // An empty entry means the working directory.
    std::string candidate = (dir.empty() ? std::string(".") : dir) + "/" + name;
    int rc = checkProgram(candidate);
    if (rc == 0) return {candidate, 0};
    if (rc == EACCES) err = EACCES;
    if (end == std::string::npos) break;
    start = end + 1;
  }
  return {"", err};
}

}  // namespace

std::pair<ProcessResult, Error> RunProcess(const std::vector<std::string>& argv, bool captureOutput) {
  ProcessResult result;
  if (argv.empty()) return {result, Error("exec: no command")};

  int outPipe[2] = {-1, -1};
  if (captureOutput && ::pipe2(outPipe, O_CLOEXEC) != 0) return {result, ErrnoError("pipe", errno)};

  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, STDIN_FILENO, "/dev/null", O_RDONLY, 0);
  if (captureOutput) {
    posix_spawn_file_actions_adddup2(&actions, outPipe[1], STDOUT_FILENO);
  } else {
    posix_spawn_file_actions_addopen(&actions, STDOUT_FILENO, "/dev/null", O_WRONLY, 0);
  }
  posix_spawn_file_actions_addopen(&actions, STDERR_FILENO, "/dev/null", O_WRONLY, 0);

  // The agent blocks its termination signals in every thread and ignores
  // SIGPIPE; the child starts with the default dispositions and no mask.
  posix_spawnattr_t attr;
  posix_spawnattr_init(&attr);
  sigset_t empty, defaults;
  sigemptyset(&empty);
  sigemptyset(&defaults);
  sigaddset(&defaults, SIGPIPE);
  posix_spawnattr_setsigmask(&attr, &empty);
  posix_spawnattr_setsigdefault(&attr, &defaults);
  posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF);

  std::vector<char*> args;
  args.reserve(argv.size() + 1);
  for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
  args.push_back(nullptr);

  pid_t pid = -1;
  auto [program, lookErr] = lookPath(argv[0]);
  int rc = lookErr != 0 ? lookErr : posix_spawn(&pid, program.c_str(), &actions, &attr, args.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  posix_spawnattr_destroy(&attr);
  if (captureOutput) ::close(outPipe[1]);
  if (rc != 0) {
    if (captureOutput) ::close(outPipe[0]);
    return {result, ErrnoError("exec: \"" + argv[0] + "\"", rc)};
  }

  if (captureOutput) {
    char buf[4096];
    for (;;) {
      ssize_t n = ::read(outPipe[0], buf, sizeof buf);
      if (n > 0) {
        result.output.append(buf, static_cast<size_t>(n));
      } else if (n == 0 || errno != EINTR) {
        break;
      }
    }
    ::close(outPipe[0]);
  }

  int status = 0;
  while (::waitpid(pid, &status, 0) < 0) {
    if (errno != EINTR) return {result, ErrnoError("wait", errno)};
  }
  if (WIFEXITED(status)) {
    result.exitStatus = WEXITSTATUS(status);
  } else if (WIFSIGNALED(status)) {
    result.signal = WTERMSIG(status);
  }
  return {result, Error()};
}

std::string DescribeExit(const ProcessResult& result) {
  if (result.signal != 0) return "signal: " + std::string(strsignal(result.signal));
  if (result.exitStatus != 0) return "exit status " + std::to_string(result.exitStatus);
  return "";
}

std::string ShellQuote(std::string_view text) {
  std::string out = "'";
  for (char c : text) {
    if (c == '\'') {
      out += "'\\''";
    } else {
      out += c;
    }
  }
  out += '\'';
  return out;
}

}  // namespace common
