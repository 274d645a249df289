// Runs the built agent and looks at what it writes, its exit status and the
// settings file it leaves.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <fstream>
#include <regex>
#include <thread>

#include "support/test_support.h"

namespace {

namespace fs = std::filesystem;

const std::string binary = std::string(QUORVEL_BINARY_DIR) + "/cmd/quorvel/quorvel";
const std::string usage = "Usage of " + binary + ":\n  -v\toutput log to stdout\n";
const std::string defaultContent =
    "QUORVEL_IDENTIFIER=\nQUORVEL_ACTIVATION_CODE=\nQUORVEL_QUORVEL_ID=0\n"
    "QUORVEL_CONNECTION_STRING=\nQUORVEL_PERIPHERALS=\nQUORVEL_TOKEN=\n";
const std::string fullDotEnv =
    "QUORVEL_CORE_API_URL=http://127.0.0.1:9/\nQUORVEL_IDENTIFIER=\nQUORVEL_ACTIVATION_CODE=\n"
    "QUORVEL_QUORVEL_ID=0\nQUORVEL_CONNECTION_STRING=\nQUORVEL_PERIPHERALS=\nQUORVEL_TOKEN=\n";

// A running agent in a working directory, with a clean environment (no
// QUORVEL_ variables) and its two output streams captured.
class Agent {
 public:
  // wrapper: a command that runs the agent as its last arguments (full path first).
  Agent(const fs::path& dir, const std::vector<std::string>& args, const std::vector<std::string>& wrapper = {}) {
    int out[2], err[2];
    EXPECT_EQ(::pipe2(out, O_CLOEXEC), 0);
    EXPECT_EQ(::pipe2(err, O_CLOEXEC), 0);
    std::vector<std::string> argv = wrapper;
    for (auto& word : testsupport::ProgramCommand(binary)) argv.push_back(word);
    argv.insert(argv.end(), args.begin(), args.end());
    std::vector<char*> cargv;
    for (auto& a : argv) cargv.push_back(a.data());
    cargv.push_back(nullptr);
    std::string path = "PATH=/usr/sbin:/usr/bin:/sbin:/bin";
    std::string asan = std::string("ASAN_OPTIONS=") + (getenv("ASAN_OPTIONS") ? getenv("ASAN_OPTIONS") : "");
    char* envp[] = {path.data(), asan.data(), nullptr};
    pid_ = ::fork();
    if (pid_ == 0) {
      // The agent starts as a service would: no signal blocked (a sanitizer
      // run-time may block them around fork).
      sigset_t none;
      sigemptyset(&none);
      ::sigprocmask(SIG_SETMASK, &none, nullptr);
      ::dup2(out[1], STDOUT_FILENO);
      ::dup2(err[1], STDERR_FILENO);
      if (::chdir(dir.c_str()) != 0) ::_exit(127);
      ::execve(argv[0].c_str(), cargv.data(), envp);
      ::_exit(127);
    }
    ::close(out[1]);
    ::close(err[1]);
    out_ = out[0];
    err_ = err[0];
  }
  ~Agent() {
    if (pid_ > 0 && !waited_) {
      ::kill(pid_, SIGKILL);
      Wait();
    }
    ::close(out_);
    ::close(err_);
  }

  // True once start-up has blocked the termination signals: from then on a
  // signal waits for the shutdown watcher. (The thread count would not do:
  // sanitizer run-times start threads of their own.)
  bool WaitUntilStarted() {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    while (std::chrono::steady_clock::now() < deadline) {
      std::error_code ec;
      bool execed = fs::read_symlink("/proc/" + std::to_string(pid_) + "/exe", ec) == fs::weakly_canonical(binary, ec);
      std::string status = testsupport::ReadFile("/proc/" + std::to_string(pid_) + "/status");
      std::smatch m;
      if (execed && std::regex_search(status, m, std::regex("SigBlk:\\s+([0-9a-f]+)"))) {
        const unsigned long long wanted = (1ull << (SIGINT - 1)) | (1ull << (SIGTERM - 1)) | (1ull << (SIGQUIT - 1));
        if ((std::stoull(m[1], nullptr, 16) & wanted) == wanted) return true;
      }
      int wstatus;
      if (::waitpid(pid_, &wstatus, WNOHANG) == pid_) {
        waited_ = true;
        status_ = wstatus;
        return false;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    return false;
  }

  void Signal(int sig) { ::kill(pid_, sig); }

  // Reads both streams to their end and returns the wait status.
  int Wait() {
    pollfd fds[2] = {{out_, POLLIN, 0}, {err_, POLLIN, 0}};
    int open = 2;
    while (open > 0 && ::poll(fds, 2, 30000) > 0) {
      for (int i = 0; i < 2; ++i) {
        if (fds[i].fd < 0 || !(fds[i].revents & (POLLIN | POLLHUP))) continue;
        char buf[4096];
        ssize_t n = ::read(fds[i].fd, buf, sizeof buf);
        if (n > 0) {
          (i == 0 ? stdout_ : stderr_).append(buf, static_cast<std::size_t>(n));
        } else {
          fds[i].fd = -1;
          --open;
        }
      }
    }
    if (!waited_) {
      ::waitpid(pid_, &status_, 0);
      waited_ = true;
    }
    return status_;
  }

  const std::string& Stdout() const { return stdout_; }
  const std::string& Stderr() const { return stderr_; }

 private:
  pid_t pid_ = -1;
  int out_ = -1, err_ = -1;
  bool waited_ = false;
  int status_ = 0;
  std::string stdout_, stderr_;
};

int exitCode(int status) { return WIFEXITED(status) ? WEXITSTATUS(status) : 1000 + WTERMSIG(status); }

// A log line: the date and time prefix, then the message.
std::string logLine(const std::string& message) {
  return "[0-9]{4}/[0-9]{2}/[0-9]{2} [0-9]{2}:[0-9]{2}:[0-9]{2} " + message + "\n";
}

// Whether this machine's system log accepts connections, as the agent tries it.
bool systemLogReachable() {
  for (int type : {SOCK_DGRAM, SOCK_STREAM}) {
    for (const char* path : {"/dev/log", "/var/run/syslog", "/var/run/log"}) {
      int fd = ::socket(AF_UNIX, type | SOCK_CLOEXEC, 0);
      sockaddr_un addr{};
      addr.sun_family = AF_UNIX;
      std::strncpy(addr.sun_path, path, sizeof addr.sun_path - 1);
      bool ok = ::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0;
      ::close(fd);
      if (ok) return true;
    }
  }
  return false;
}

// Where the agent's log lines must appear: standard error without a system
// log, standard output with one and -v, nowhere we can see otherwise.
void expectLog(const std::string& name, bool verbose, const std::string& out, const std::string& err,
               const std::string& linesRegex) {
  const std::regex lines("^" + linesRegex + "$");
  if (!systemLogReachable()) {
    EXPECT_EQ(out, "") << name;
    EXPECT_TRUE(std::regex_match(err, lines)) << name << ": " << err;
  } else if (verbose) {
    EXPECT_TRUE(std::regex_match(out, lines)) << name << ": " << out;
    EXPECT_EQ(err, "") << name;
  } else {
    EXPECT_EQ(out, "") << name;
    EXPECT_EQ(err, "") << name;
  }
}

TEST(AgentCommandLine, MessagesAndStatuses) {
  struct Case {
    std::vector<std::string> args;
    int status;
    std::string stderrText;
  } cases[] = {
      {{"-x"}, 2, "flag provided but not defined: -x\n" + usage},
      {{"-v", "--x=1"}, 2, "flag provided but not defined: -x\n" + usage},
      {{"-v=maybe"}, 2, "invalid boolean value \"maybe\" for -v: parse error\n" + usage},
      {{"---v"}, 2, "bad flag syntax: ---v\n" + usage},
      {{"-=1"}, 2, "bad flag syntax: -=1\n" + usage},
      {{"-h"}, 0, usage},
      {{"-help"}, 0, usage},
      {{"--help=no"}, 0, usage},
  };
  for (const auto& c : cases) {
    testsupport::TempDir dir;
    Agent agent(dir.Path(), c.args);
    int status = agent.Wait();
    std::string name = ::testing::PrintToString(c.args);
    EXPECT_EQ(exitCode(status), c.status) << name;
    EXPECT_EQ(agent.Stderr(), c.stderrText) << name;
    EXPECT_EQ(agent.Stdout(), "") << name;
    // Before any log set-up and before the settings file.
    EXPECT_FALSE(fs::exists(dir.Path() / "quorvel.conf")) << name;
  }
}

// Arguments that start the agent: without ".env" every one of them creates
// the settings file and then fails on the first variable.
TEST(AgentStartUp, FirstStartWithoutDotEnvCreatesTheFileAndFails) {
  const struct {
    std::vector<std::string> args;
    bool verbose;
  } cases[] = {
      {{}, false},
      {{"-v"}, true},
      {{"-v=false"}, false},
      {{"--v"}, true},
      {{"-v=1"}, true},
      {{"-v", "false", "-x"}, true},
      {{"run", "-v"}, false},
      {{"--", "-x"}, false},
      {{"-", "-x"}, false},
  };
  for (const auto& c : cases) {
    testsupport::TempDir dir;
    Agent agent(dir.Path(), c.args);
    int status = agent.Wait();
    std::string name = ::testing::PrintToString(c.args);
    EXPECT_EQ(exitCode(status), 1) << name;
    expectLog(name, c.verbose, agent.Stdout(), agent.Stderr(),
              logLine("Failed to load environment variable: required key QUORVEL_CONNECTION_STRING missing value"));
    EXPECT_EQ(testsupport::ReadFile(dir.Path() / "quorvel.conf"), defaultContent) << name;
    struct stat st {};
    ASSERT_EQ(::stat((dir.Path() / "quorvel.conf").c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600u) << name;
  }
}

TEST(AgentStartUp, SettingsFileThatCannotBeCreated) {
  testsupport::TempDir dir;
  // A link into a folder that does not exist: the lookup says the file is
  // missing, and creating it fails.
  fs::create_symlink("missing/quorvel.conf", dir.Path() / "quorvel.conf");
  Agent agent(dir.Path(), {"-v"});
  EXPECT_EQ(exitCode(agent.Wait()), 1);
  expectLog("create", true, agent.Stdout(), agent.Stderr(),
            logLine("open quorvel.conf: No such file or directory") +
                logLine("Failed to create config file: open quorvel.conf: No such file or directory"));
}

TEST(AgentStartUp, BadIdEndsWithStatus1) {
  testsupport::TempDir dir;
  testsupport::WriteFile(dir.Path() / ".env", fullDotEnv);
  testsupport::WriteFile(dir.Path() / "quorvel.conf", "QUORVEL_QUORVEL_ID=08\n");
  Agent agent(dir.Path(), {"-v"});
  EXPECT_EQ(exitCode(agent.Wait()), 1);
  expectLog("bad id", true, agent.Stdout(), agent.Stderr(),
            logLine("Failed to load environment variable: [^\n]*QUORVEL_QUORVEL_ID[^\n]*\"08\"[^\n]*not a number"));
  EXPECT_EQ(testsupport::ReadFile(dir.Path() / "quorvel.conf"), "QUORVEL_QUORVEL_ID=08\n");
}

// What an interrupted settings rewrite leaves behind is removed at start-up,
// and nothing else: only regular files named ".quorvel.conf.writing-" and six
// letters or digits; an operator's copies of the settings stay. (Without
// ".env" the agent then ends at the settings loading.)
TEST(AgentStartUp, LeftoverTemporarySettingsFilesAreRemoved) {
  testsupport::TempDir dir;
  const fs::path d = dir.Path();
  testsupport::WriteFile(d / "quorvel.conf", defaultContent);
  const struct {
    const char* name;
    bool removed;
  } files[] = {
      {".quorvel.conf.writing-Ab12Cd", true},  {".quorvel.conf.writing-zzzzzz", true},
      {".quorvel.conf.writing-Ab12C", false},  {".quorvel.conf.writing-Ab12Cde", false},
      {".quorvel.conf.writing-Ab-2Cd", false}, {".quorvel.conf.writing-Ab12C~", false},
      {"quorvel.conf.writing-Ab12Cd", false},  {"x.quorvel.conf.writing-Ab12Cd", false},
      {"quorvel.conf.backup", false},          {"quorvel.conf.240131", false},
      {"quorvel.conf.Ab12Cd", false},          {".quorvel.conf.swp", false},
  };
  for (const auto& f : files) testsupport::WriteFile(d / f.name, "QUORVEL_TOKEN=secret\n");
  fs::create_directory(d / ".quorvel.conf.writing-Dir123");
  testsupport::WriteFile(d / "target", "kept\n");
  fs::create_symlink("target", d / ".quorvel.conf.writing-Lnk123");

  Agent agent(d, {});
  EXPECT_EQ(exitCode(agent.Wait()), 1);
  for (const auto& f : files) EXPECT_EQ(fs::exists(d / f.name), !f.removed) << f.name;
  EXPECT_TRUE(fs::is_directory(d / ".quorvel.conf.writing-Dir123"));
  EXPECT_TRUE(fs::is_symlink(d / ".quorvel.conf.writing-Lnk123"));
  EXPECT_EQ(testsupport::ReadFile(d / "target"), "kept\n");
  EXPECT_EQ(testsupport::ReadFile(d / "quorvel.conf"), defaultContent);
}

TEST(AgentShutdown, SignalGivesStatus0AndTheShutdownLine) {
  for (int sig : {SIGTERM, SIGINT, SIGQUIT}) {
    testsupport::TempDir dir;
    testsupport::WriteFile(dir.Path() / ".env", fullDotEnv);
    Agent agent(dir.Path(), {"-v"});
    ASSERT_TRUE(agent.WaitUntilStarted()) << agent.Stderr();
    EXPECT_EQ(testsupport::ReadFile(dir.Path() / "quorvel.conf"), defaultContent);
    agent.Signal(sig);
    int status = agent.Wait();
    EXPECT_EQ(exitCode(status), 0) << strsignal(sig);
    // Around the signal the agent may set up its hot-plug watcher and find
    // the cloud (port 9) unreachable. The main task goes on until the
    // watcher ends the process, so such a line may also follow the shutdown
    // line, which comes once.
    const std::string hotPlug = logLine("Monitoring UEvent kernel message to user-space\\.\\.\\.");
    const std::string offline = logLine("No internet connection");
    const std::string shutdown = logLine("Shutting down Quorvel\\.\\.\\.");
    expectLog(strsignal(sig), true, agent.Stdout(), agent.Stderr(),
              "(" + hotPlug + ")?(" + offline + ")*" + shutdown + "(" + hotPlug + ")?(" + offline + ")*");
  }
}

// When the lookup fails for another reason than a missing file, nothing is
// created and start-up goes on.
TEST(AgentStartUp, LookupFailureOtherThanMissingGoesOn) {
  testsupport::TempDir dir;
  testsupport::WriteFile(dir.Path() / ".env", fullDotEnv);
  fs::create_symlink("quorvel.conf", dir.Path() / "quorvel.conf");  // a loop
  Agent agent(dir.Path(), {});
  ASSERT_TRUE(agent.WaitUntilStarted()) << agent.Stderr();
  agent.Signal(SIGTERM);
  EXPECT_EQ(exitCode(agent.Wait()), 0);
  EXPECT_TRUE(fs::is_symlink(dir.Path() / "quorvel.conf"));
}

// The log target, with a system log of our own: in a private mount
// namespace the agent sees our socket as "/var/run/syslog", or no system log
// at all.
class AgentSystemLog : public ::testing::Test {
 protected:
  void SetUp() override {
    if (::geteuid() != 0 || std::system("unshare -m true 2>/dev/null") != 0) {
      GTEST_SKIP() << "needs root and mount namespaces";
    }
    sock_ = ::socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    std::strncpy(addr.sun_path, sockPath_.c_str(), sizeof addr.sun_path - 1);
    ASSERT_EQ(::bind(sock_, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
  }
  void TearDown() override {
    if (sock_ >= 0) ::close(sock_);
  }
  // Runs the agent with /run replaced by an empty folder, "/dev/log" masked,
  // and our socket at "/var/run/syslog" when reachable.
  std::vector<std::string> wrapper(bool reachable) const {
    std::string script =
        "set -e; mount -t tmpfs none /run; touch /run/none;"
        " if [ -e /dev/log ]; then mount --bind /run/none /dev/log; fi;";
    if (reachable) script += " touch /run/syslog; mount --bind \"$0\" /run/syslog;";
    script += " exec \"$@\"";
    return {"/usr/bin/unshare", "-m", "--propagation", "private", "/bin/sh", "-c", script, sockPath_};
  }
  std::string receive(int timeoutMs) {
    pollfd p{sock_, POLLIN, 0};
    if (::poll(&p, 1, timeoutMs) != 1) return "";
    char buf[4096];
    ssize_t n = ::recv(sock_, buf, sizeof buf, 0);
    return n > 0 ? std::string(buf, static_cast<std::size_t>(n)) : "";
  }

  testsupport::TempDir dir_;
  std::string sockPath_ = (dir_.Path() / "log.sock").string();
  int sock_ = -1;
};

TEST_F(AgentSystemLog, TargetChoice) {
  const std::string message = "Failed to load environment variable: required key QUORVEL_CONNECTION_STRING missing value";
  const struct {
    const char* name;
    bool reachable;
    std::vector<std::string> args;
    bool toSystemLog, toStdout, toStderr;
  } cases[] = {
      {"system log", true, {}, true, false, false},
      {"system log and -v", true, {"-v"}, false, true, false},
      {"no system log", false, {}, false, false, true},
      {"no system log and -v", false, {"-v"}, false, false, true},
  };
  for (const auto& c : cases) {
    testsupport::TempDir work;
    Agent agent(work.Path(), c.args, wrapper(c.reachable));
    int status = agent.Wait();
    EXPECT_EQ(exitCode(status), 1) << c.name << ": " << agent.Stderr();
    const std::string expected = logLine(message);
    const std::regex line("^" + expected + "$");
    EXPECT_EQ(std::regex_match(agent.Stdout(), line), c.toStdout) << c.name << ": " << agent.Stdout();
    EXPECT_EQ(std::regex_match(agent.Stderr(), line), c.toStderr) << c.name << ": " << agent.Stderr();
    std::string record = receive(c.toSystemLog ? 5000 : 200);
    EXPECT_EQ(std::regex_match(record, std::regex("^<5>[A-Z][a-z]{2} [ 1-3][0-9] [0-9:]{8} quorvel\\[[0-9]+\\]: " +
                                                  expected + "$")),
              c.toSystemLog)
        << c.name << ": " << record;
  }
}

}  // namespace
