#include "e2e_harness.h"

#include <amqp.h>
#include <amqp_tcp_socket.h>
#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <sched.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cstring>
#include <stdexcept>
#include <thread>

#include "common/process.h"
#include "support/test_support.h"

extern char** environ;

namespace e2e {

using testsupport::WaitFor;

Child::Child(const std::vector<std::string>& argv, const Options& options) {
  std::map<std::string, std::string> env;
  for (char** e = environ; *e; ++e) {
    std::string kv(*e);
    auto eq = kv.find('=');
    if (eq != std::string::npos) env[kv.substr(0, eq)] = kv.substr(eq + 1);
  }
  for (const auto& [k, v] : options.setEnv) env[k] = v;
  std::vector<std::string> envText;
  for (const auto& [k, v] : env) envText.push_back(k + "=" + v);
  std::vector<char*> envp;
  for (auto& s : envText) envp.push_back(s.data());
  envp.push_back(nullptr);
  std::vector<std::string> args = argv;
  std::vector<char*> argp;
  for (auto& s : args) argp.push_back(s.data());
  argp.push_back(nullptr);

  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
  auto out = options.stdoutPath.empty() ? std::string("/dev/null") : options.stdoutPath.string();
  auto err = options.stderrPath.empty() ? std::string("/dev/null") : options.stderrPath.string();
  posix_spawn_file_actions_addopen(&actions, 1, out.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0644);
  posix_spawn_file_actions_addopen(&actions, 2, err.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0644);
  std::string cwd = options.cwd.string();
  if (!cwd.empty()) posix_spawn_file_actions_addchdir_np(&actions, cwd.c_str());
  posix_spawnattr_t attr;
  posix_spawnattr_init(&attr);
  sigset_t empty, defaults;
  sigemptyset(&empty);
  sigfillset(&defaults);
  posix_spawnattr_setsigmask(&attr, &empty);
  posix_spawnattr_setsigdefault(&attr, &defaults);
  posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF);
  int rc = posix_spawnp(&pid_, argp[0], &actions, &attr, argp.data(), envp.data());
  posix_spawn_file_actions_destroy(&actions);
  posix_spawnattr_destroy(&attr);
  if (rc != 0) throw std::runtime_error("spawn " + argv[0] + ": " + std::strerror(rc));
}

Child::~Child() {
  if (Running()) {
    ::kill(pid_, SIGKILL);
    Wait(10s);
  }
}

void Child::Signal(int sig) {
  if (Running()) ::kill(pid_, sig);
}

std::optional<int> Child::Wait(std::chrono::milliseconds limit) {
  auto until = std::chrono::steady_clock::now() + limit;
  while (!status_) {
    int status = 0;
    pid_t r = ::waitpid(pid_, &status, WNOHANG);
    if (r == pid_) {
      status_ = status;
      break;
    }
    if (r < 0) break;
    if (std::chrono::steady_clock::now() >= until) break;
    std::this_thread::sleep_for(10ms);
  }
  return status_;
}

bool Child::Running() { return !Wait(0ms).has_value() && pid_ > 0 && ::kill(pid_, 0) == 0; }

namespace {

std::string netnsOf(pid_t pid) {
  char buf[256];
  auto path = "/proc/" + std::to_string(pid) + "/ns/net";
  ssize_t n = ::readlink(path.c_str(), buf, sizeof buf - 1);
  if (n <= 0) return "";
  return std::string(buf, static_cast<size_t>(n));
}

}  // namespace

PrivateNetns::PrivateNetns() {
  holder_ = std::make_unique<Child>(std::vector<std::string>{"unshare", "-n", "--", "sleep", "86400"}, Child::Options{});
  const std::string own = netnsOf(::getpid());
  if (!WaitFor([&] {
        auto ns = netnsOf(holder_->Pid());
        return !ns.empty() && ns != own;
      }, 10s)) {
    throw std::runtime_error("no private network namespace");
  }
  auto [res, err] = common::RunProcess(Inside({"ip", "link", "set", "lo", "up"}), false);
  if (err || !res.Succeeded()) throw std::runtime_error("cannot bring loopback up in the namespace");
}

PrivateNetns::~PrivateNetns() = default;

std::vector<std::string> PrivateNetns::Inside(const std::vector<std::string>& argv) const {
  std::vector<std::string> out{"nsenter", "-t", std::to_string(holder_->Pid()), "-n", "--"};
  out.insert(out.end(), argv.begin(), argv.end());
  return out;
}

void PrivateNetns::RunInside(const std::function<void()>& f) const {
  std::string path = "/proc/" + std::to_string(holder_->Pid()) + "/ns/net";
  std::exception_ptr failure;
  std::thread t([&] {
    try {
      int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
      if (fd < 0 || ::setns(fd, CLONE_NEWNET) != 0) throw std::runtime_error("setns " + path);
      ::close(fd);
      f();
    } catch (...) {
      failure = std::current_exception();
    }
  });
  t.join();
  if (failure) std::rethrow_exception(failure);
}

bool CanConnect(int port) {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return false;
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(static_cast<uint16_t>(port));
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  bool ok = ::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0;
  ::close(fd);
  return ok;
}

LoopbackBridge::LoopbackBridge(const PrivateNetns& netns, const std::filesystem::path& dir, int hostPort,
                               int insidePort) {
  auto sock = (dir / ("bridge-" + std::to_string(hostPort) + ".sock")).string();
  host_ = std::make_unique<Child>(
      std::vector<std::string>{"socat", "UNIX-LISTEN:" + sock + ",fork,unlink-early",
                               "TCP:127.0.0.1:" + std::to_string(hostPort)},
      Child::Options{});
  if (!WaitFor([&] { return std::filesystem::exists(sock); }, 10s)) throw std::runtime_error("bridge socket");
  inside_ = std::make_unique<Child>(
      netns.Inside({"socat", "TCP-LISTEN:" + std::to_string(insidePort) + ",bind=127.0.0.1,reuseaddr,fork",
                    "UNIX-CONNECT:" + sock}),
      Child::Options{});
  bool listening = false;
  netns.RunInside([&] { listening = WaitFor([&] { return CanConnect(insidePort); }, 10s); });
  if (!listening) throw std::runtime_error("bridge inside the namespace");
}

void LoopbackBridge::Cut() {
  inside_.reset();
  host_.reset();
}

// --- AMQP client ---

struct AmqpClient::State {
  amqp_connection_state_t conn = nullptr;
  std::string replyQueue;
  std::atomic<unsigned> next{0};
};

namespace {

void check(amqp_rpc_reply_t reply, const char* what) {
  if (reply.reply_type != AMQP_RESPONSE_NORMAL) throw std::runtime_error(std::string("amqp: ") + what);
}

}  // namespace

AmqpClient::AmqpClient(int port) : s_(std::make_unique<State>()) {
  s_->conn = amqp_new_connection();
  try {
    amqp_socket_t* socket = amqp_tcp_socket_new(s_->conn);
    if (!socket || amqp_socket_open(socket, "127.0.0.1", port) != AMQP_STATUS_OK) {
      throw std::runtime_error("amqp: cannot connect to 127.0.0.1:" + std::to_string(port));
    }
    check(amqp_login(s_->conn, "/", 0, 131072, 0, AMQP_SASL_METHOD_PLAIN, "guest", "guest"), "login");
    amqp_channel_open(s_->conn, 1);
    check(amqp_get_rpc_reply(s_->conn), "channel.open");
    auto* declared = amqp_queue_declare(s_->conn, 1, amqp_empty_bytes, 0, 0, 1, 1, amqp_empty_table);
    check(amqp_get_rpc_reply(s_->conn), "queue.declare");
    s_->replyQueue.assign(static_cast<const char*>(declared->queue.bytes), declared->queue.len);
    amqp_basic_consume(s_->conn, 1, amqp_cstring_bytes(s_->replyQueue.c_str()), amqp_empty_bytes, 0, 1, 1,
                       amqp_empty_table);
    check(amqp_get_rpc_reply(s_->conn), "basic.consume");
  } catch (...) {
    amqp_destroy_connection(s_->conn);  // closes the socket too
    throw;
  }
}

AmqpClient::~AmqpClient() {
  amqp_channel_close(s_->conn, 1, AMQP_REPLY_SUCCESS);
  amqp_connection_close(s_->conn, AMQP_REPLY_SUCCESS);
  amqp_destroy_connection(s_->conn);
}

std::optional<std::string> AmqpClient::Call(const std::string& queue, const std::string& body,
                                            std::chrono::milliseconds limit) {
  std::string correlation = "e2e-" + std::to_string(::getpid()) + "-" + std::to_string(++s_->next);
  amqp_basic_properties_t props{};
  props._flags = AMQP_BASIC_CONTENT_TYPE_FLAG | AMQP_BASIC_REPLY_TO_FLAG | AMQP_BASIC_CORRELATION_ID_FLAG;
  props.content_type = amqp_cstring_bytes("text/plain");
  props.reply_to = amqp_cstring_bytes(s_->replyQueue.c_str());
  props.correlation_id = amqp_cstring_bytes(correlation.c_str());
  amqp_bytes_t bytes{body.size(), const_cast<char*>(body.data())};
  if (amqp_basic_publish(s_->conn, 1, amqp_empty_bytes, amqp_cstring_bytes(queue.c_str()), 0, 0, &props, bytes) !=
      AMQP_STATUS_OK) {
    throw std::runtime_error("amqp: publish");
  }
  auto until = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < until) {
    amqp_maybe_release_buffers(s_->conn);
    amqp_envelope_t envelope;
    timeval tv{0, 200000};
    auto reply = amqp_consume_message(s_->conn, &envelope, &tv, 0);
    if (reply.reply_type != AMQP_RESPONSE_NORMAL) {
      if (reply.reply_type == AMQP_RESPONSE_LIBRARY_EXCEPTION && reply.library_error == AMQP_STATUS_TIMEOUT) continue;
      throw std::runtime_error("amqp: consume");
    }
    std::string id;
    if (envelope.message.properties._flags & AMQP_BASIC_CORRELATION_ID_FLAG) {
      id.assign(static_cast<const char*>(envelope.message.properties.correlation_id.bytes),
                envelope.message.properties.correlation_id.len);
    }
    std::string text(static_cast<const char*>(envelope.message.body.bytes), envelope.message.body.len);
    amqp_destroy_envelope(&envelope);
    if (id == correlation) return text;
  }
  return std::nullopt;
}

int AmqpClient::Consumers(const std::string& queue) {
  amqp_channel_open(s_->conn, 2);
  check(amqp_get_rpc_reply(s_->conn), "channel.open");
  auto* ok = amqp_queue_declare(s_->conn, 2, amqp_cstring_bytes(queue.c_str()), 1, 0, 0, 0, amqp_empty_table);
  auto reply = amqp_get_rpc_reply(s_->conn);
  if (reply.reply_type == AMQP_RESPONSE_NORMAL) {
    int consumers = static_cast<int>(ok->consumer_count);
    amqp_channel_close(s_->conn, 2, AMQP_REPLY_SUCCESS);
    return consumers;
  }
  if (reply.reply_type == AMQP_RESPONSE_SERVER_EXCEPTION && reply.reply.id == AMQP_CHANNEL_CLOSE_METHOD) {
    amqp_channel_close_ok_t closeOk{};
    amqp_send_method(s_->conn, 2, AMQP_CHANNEL_CLOSE_OK_METHOD, &closeOk);
    return -1;
  }
  throw std::runtime_error("amqp: passive declare");
}

void AmqpClient::DeclareTransient(const std::string& queue) {
  amqp_channel_open(s_->conn, 2);
  check(amqp_get_rpc_reply(s_->conn), "channel.open");
  amqp_queue_declare(s_->conn, 2, amqp_cstring_bytes(queue.c_str()), 0, 0, 0, 0, amqp_empty_table);
  check(amqp_get_rpc_reply(s_->conn), "queue.declare");
  amqp_channel_close(s_->conn, 2, AMQP_REPLY_SUCCESS);
}

bool AmqpClient::DeclareAsTheAgent(const std::string& queue) {
  amqp_channel_open(s_->conn, 2);
  check(amqp_get_rpc_reply(s_->conn), "channel.open");
  amqp_table_entry_t type{};
  type.key = amqp_cstring_bytes("x-queue-type");
  type.value.kind = AMQP_FIELD_KIND_UTF8;
  type.value.value.bytes = amqp_cstring_bytes("classic");
  const amqp_table_t args{1, &type};
  amqp_queue_declare(s_->conn, 2, amqp_cstring_bytes(queue.c_str()), 0, 1, 0, 0, args);
  auto reply = amqp_get_rpc_reply(s_->conn);
  if (reply.reply_type == AMQP_RESPONSE_NORMAL) {
    amqp_channel_close(s_->conn, 2, AMQP_REPLY_SUCCESS);
    return true;
  }
  if (reply.reply_type == AMQP_RESPONSE_SERVER_EXCEPTION && reply.reply.id == AMQP_CHANNEL_CLOSE_METHOD) {
    amqp_channel_close_ok_t closeOk{};
    amqp_send_method(s_->conn, 2, AMQP_CHANNEL_CLOSE_OK_METHOD, &closeOk);
    return false;
  }
  throw std::runtime_error("amqp: queue.declare");
}

void AmqpClient::DeleteQueue(const std::string& queue) {
  amqp_channel_open(s_->conn, 2);
  check(amqp_get_rpc_reply(s_->conn), "channel.open");
  amqp_queue_delete(s_->conn, 2, amqp_cstring_bytes(queue.c_str()), 0, 0);
  auto reply = amqp_get_rpc_reply(s_->conn);
  if (reply.reply_type == AMQP_RESPONSE_NORMAL) {
    amqp_channel_close(s_->conn, 2, AMQP_REPLY_SUCCESS);
  } else if (reply.reply_type == AMQP_RESPONSE_SERVER_EXCEPTION && reply.reply.id == AMQP_CHANNEL_CLOSE_METHOD) {
    amqp_channel_close_ok_t closeOk{};
    amqp_send_method(s_->conn, 2, AMQP_CHANNEL_CLOSE_OK_METHOD, &closeOk);
  }
}

}  // namespace e2e
