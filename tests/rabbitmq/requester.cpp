#include "requester.h"

#include <amqp_tcp_socket.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <stdexcept>

#include "common/process.h"

namespace testbroker {

namespace {

void check(amqp_rpc_reply_t r, const char* what) {
  if (r.reply_type != AMQP_RESPONSE_NORMAL) {
    throw std::runtime_error(std::string("test requester: ") + what + " failed");
  }
}

std::string str(amqp_bytes_t b) { return b.len ? std::string(static_cast<const char*>(b.bytes), b.len) : ""; }

amqp_bytes_t bytes(const std::string& s) {
  amqp_bytes_t b;
  b.len = s.size();
  b.bytes = const_cast<char*>(s.data());
  return b;
}

}  // namespace

std::string Url(const std::string& vhost) {
  std::string escaped;
  for (char c : vhost) {
    if (c == '/') escaped += "%2F"; else escaped += c;
  }
  return "amqp://guest:guest@127.0.0.1:5672/" + escaped;
}

std::string UniqueName(const std::string& stem) {
  static std::atomic<int> counter{0};
  // The process id and the clock: unique also against earlier runs whose
  // process ids come round again.
  const auto now = std::chrono::system_clock::now().time_since_epoch();
  return stem + "-" + std::to_string(::getpid()) + "-" +
         std::to_string(std::chrono::duration_cast<std::chrono::microseconds>(now).count() % 1000000000) + "-" +
         std::to_string(++counter);
}

int Rabbitmqctl(const std::string& args) {
  std::vector<std::string> argv = {"bash", "-c", "rabbitmqctl -q " + args + " >/dev/null 2>&1"};
  auto result = common::RunProcess(argv, false);
  return result.first.exitStatus;
}

ScopedVhost::ScopedVhost(const std::string& stem) : name_(UniqueName(stem)) {
  for (int attempt = 0; attempt < 5; ++attempt) {
    AwaitBroker();
    if (Rabbitmqctl("add_vhost " + name_) == 0) break;
  }
  Rabbitmqctl("set_permissions -p " + name_ + " guest '.*' '.*' '.*'");
}

ScopedVhost::~ScopedVhost() { Rabbitmqctl("delete_vhost " + name_); }

void AwaitBroker(int port) {
  for (int i = 0; i < 600; ++i) {
    amqp_connection_state_t probe = amqp_new_connection();
    amqp_socket_t* sock = amqp_tcp_socket_new(probe);
    const bool up = amqp_socket_open(sock, "127.0.0.1", port) == AMQP_STATUS_OK;
    amqp_destroy_connection(probe);
    if (up) return;
    ::usleep(100000);
  }
}

Requester::Requester(const std::string& vhost, int port) {
  AwaitBroker(port);
  conn_ = amqp_new_connection();
  // A requester that fails here leaves nothing open: the growth tests count
  // this process's descriptors, and their load makes requesters while the
  // broker restarts.
  try {
    amqp_socket_t* sock = amqp_tcp_socket_new(conn_);
    if (amqp_socket_open(sock, "127.0.0.1", port) != AMQP_STATUS_OK) {
      throw std::runtime_error("test requester: cannot connect");
    }
    check(amqp_login(conn_, vhost.c_str(), 0, 131072, 0, AMQP_SASL_METHOD_PLAIN, "guest", "guest"), "login");
    amqp_channel_open(conn_, 1);
    check(amqp_get_rpc_reply(conn_), "channel.open");
    amqp_queue_declare_ok_t* ok =
        amqp_queue_declare(conn_, 1, amqp_empty_bytes, 0, 0, 1, 1, amqp_empty_table);
    check(amqp_get_rpc_reply(conn_), "reply queue");
    replyQueue_ = str(ok->queue);
    amqp_basic_consume(conn_, 1, ok->queue, amqp_empty_bytes, 0, 1, 0, amqp_empty_table);
    check(amqp_get_rpc_reply(conn_), "consume");
  } catch (...) {
    amqp_destroy_connection(conn_);  // closes the socket too
    throw;
  }
}

Requester::~Requester() {
  amqp_connection_close(conn_, AMQP_REPLY_SUCCESS);
  amqp_destroy_connection(conn_);
}

void Requester::Publish(const std::string& queue, const std::string& body, const std::string& replyTo,
                        const std::string& correlationId) {
  amqp_basic_properties_t props{};
  if (!replyTo.empty()) {
    props._flags |= AMQP_BASIC_REPLY_TO_FLAG;
    props.reply_to = bytes(replyTo);
  }
  if (!correlationId.empty()) {
    props._flags |= AMQP_BASIC_CORRELATION_ID_FLAG;
    props.correlation_id = bytes(correlationId);
  }
  // Properties the link must ignore.
  props._flags |= AMQP_BASIC_CONTENT_TYPE_FLAG | AMQP_BASIC_MESSAGE_ID_FLAG;
  props.content_type = amqp_cstring_bytes("application/octet-stream");
  props.message_id = amqp_cstring_bytes("request-id");
  if (amqp_basic_publish(conn_, 1, amqp_empty_bytes, bytes(queue), 0, 0, &props, bytes(body)) != AMQP_STATUS_OK) {
    throw std::runtime_error("test requester: publish failed");
  }
}

std::optional<Reply> Requester::NextReply(std::chrono::milliseconds timeout) { return next(timeout, false); }

std::optional<Reply> Requester::ReplyFor(const std::string& correlationId, std::chrono::milliseconds timeout) {
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  for (;;) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) return std::nullopt;
    std::optional<Reply> reply = next(left, true);
    if (!reply || reply->CorrelationId == correlationId) return reply;
  }
}

std::optional<Reply> Requester::next(std::chrono::milliseconds timeout, bool throwWhenLost) {
  amqp_envelope_t env;
  amqp_maybe_release_buffers(conn_);
  timeval tv{static_cast<time_t>(timeout.count() / 1000), static_cast<suseconds_t>((timeout.count() % 1000) * 1000)};
  amqp_rpc_reply_t r = amqp_consume_message(conn_, &env, &tv, 0);
  if (r.reply_type != AMQP_RESPONSE_NORMAL) {
    const bool timedOut = r.reply_type == AMQP_RESPONSE_LIBRARY_EXCEPTION && r.library_error == AMQP_STATUS_TIMEOUT;
    if (throwWhenLost && !timedOut) throw std::runtime_error("test requester: connection lost");
    return std::nullopt;
  }
  Reply reply;
  reply.Body = str(env.message.body);
  reply.Flags = env.message.properties._flags;
  reply.ContentType = str(env.message.properties.content_type);
  reply.CorrelationId = str(env.message.properties.correlation_id);
  reply.Persistent = (reply.Flags & AMQP_BASIC_DELIVERY_MODE_FLAG) && env.message.properties.delivery_mode == 2;
  amqp_destroy_envelope(&env);
  return reply;
}

int Requester::passive(const std::string& queue, bool consumers) {
  amqp_channel_t ch = nextChannel_++;
  amqp_channel_open(conn_, ch);
  check(amqp_get_rpc_reply(conn_), "channel.open");
  amqp_queue_declare_ok_t* ok = amqp_queue_declare(conn_, ch, bytes(queue), 1, 0, 0, 0, amqp_empty_table);
  amqp_rpc_reply_t r = amqp_get_rpc_reply(conn_);
  if (r.reply_type == AMQP_RESPONSE_SERVER_EXCEPTION && r.reply.id == AMQP_CHANNEL_CLOSE_METHOD) {
    amqp_channel_close_ok_t closeOk{};
    amqp_send_method(conn_, ch, AMQP_CHANNEL_CLOSE_OK_METHOD, &closeOk);
    return -1;
  }
  check(r, "passive declare");
  int n = static_cast<int>(consumers ? ok->consumer_count : ok->message_count);
  amqp_channel_close(conn_, ch, AMQP_REPLY_SUCCESS);
  return n;
}

int Requester::ConsumerCount(const std::string& queue) { return passive(queue, true); }
int Requester::MessageCount(const std::string& queue) { return passive(queue, false); }

void Requester::Declare(const std::string& queue, bool durable) {
  amqp_channel_t ch = nextChannel_++;
  amqp_channel_open(conn_, ch);
  check(amqp_get_rpc_reply(conn_), "channel.open");
  amqp_queue_declare(conn_, ch, bytes(queue), 0, durable ? 1 : 0, 0, 0, amqp_empty_table);
  check(amqp_get_rpc_reply(conn_), "declare");
  amqp_channel_close(conn_, ch, AMQP_REPLY_SUCCESS);
}

void Requester::Delete(const std::string& queue) {
  amqp_channel_t ch = nextChannel_++;
  amqp_channel_open(conn_, ch);
  check(amqp_get_rpc_reply(conn_), "channel.open");
  amqp_queue_delete(conn_, ch, bytes(queue), 0, 0);
  check(amqp_get_rpc_reply(conn_), "delete");
  amqp_channel_close(conn_, ch, AMQP_REPLY_SUCCESS);
}

int Requester::LocalPort() const {
  sockaddr_storage addr{};
  socklen_t len = sizeof addr;
  if (::getsockname(amqp_get_sockfd(conn_), reinterpret_cast<sockaddr*>(&addr), &len) != 0) return -1;
  if (addr.ss_family == AF_INET) return ntohs(reinterpret_cast<const sockaddr_in*>(&addr)->sin_port);
  if (addr.ss_family == AF_INET6) return ntohs(reinterpret_cast<const sockaddr_in6*>(&addr)->sin6_port);
  return -1;
}

}  // namespace testbroker
