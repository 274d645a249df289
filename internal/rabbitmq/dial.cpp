/*
 * Opens the transport to the broker and logs in on an existing rabbitmq-c state. With TLS the
 * library's own socket connects, verifying the peer and its host name against the system bundle;
 * without it, dialTcp connects here, bounded by handshakeSeconds, and hands the descriptor to a
 * library TCP socket. The login asks for frameMax and heartbeatSeconds and announces
 * consumer_cancel_notify. Errors begin "dial host:port: ", except those of dialTcp, which begin
 * "dial tcp host:port: ".
 */
#include "rabbitmq/dial.h"

#include <amqp_framing.h>
#include <amqp_ssl_socket.h>
#include <amqp_tcp_socket.h>
#include <fcntl.h>
#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <string>
#include <utility>

#include "rabbitmq/decoding_stack.h"
#include "rabbitmq/engine.h"

namespace rabbitmq {

using common::Error;

namespace {

// The system's bundle of certificate authorities (Debian's ca-certificates).
constexpr const char* systemCaBundle = "/etc/ssl/certs/ca-certificates.crt";

// A host with a colon is an IPv6 literal and is bracketed: host "::1", port 5672 gives
// "[::1]:5672".
std::string hostPort(const Endpoint& ep) {
  if (ep.host.find(':') != std::string::npos) {
    return "[" + ep.host + "]:" + std::to_string(ep.port);
  }
  return ep.host + ":" + std::to_string(ep.port);
}

// A TCP connection with the system's error texts, limited to `timeout`.
std::pair<int, Error> dialTcp(const Endpoint& ep, std::chrono::seconds timeout) {
  const std::string where = "dial tcp " + hostPort(ep) + ": ";
  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_STREAM;
  addrinfo* found = nullptr;
  const std::string port = std::to_string(ep.port);
  int rc = ::getaddrinfo(ep.host.c_str(), port.c_str(), &hints, &found);
  if (rc != 0) {
    return {-1, Error(where + "lookup " + ep.host + ": " + ::gai_strerror(rc))};
  }
  // One deadline covers every address tried, so a later address only gets what remains; once it is
  // spent, poll is skipped and each remaining address fails as "i/o timeout".
  const auto deadline = Clock::now() + timeout;
  // Only the last failure is returned; this text stands when the lookup yields no address at all.
  Error last(where + "no address");
  for (addrinfo* ai = found; ai != nullptr; ai = ai->ai_next) {
    // Non-blocking, so that connect returns at once with EINPROGRESS and the wait for it is
    // bounded by poll.
    int fd = ::socket(ai->ai_family, ai->ai_socktype | SOCK_NONBLOCK | SOCK_CLOEXEC, ai->ai_protocol);
    if (fd < 0) {
      last = Error(where + "socket: " + std::strerror(errno));
      continue;
    }
    if (::connect(fd, ai->ai_addr, ai->ai_addrlen) != 0 && errno != EINPROGRESS) {
      last = Error(where + "connect: " + std::strerror(errno));
      ::close(fd);
      continue;
    }
    pollfd p{fd, POLLOUT, 0};
    int left = static_cast<int>(
        std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count());
    // A zero result is the timeout; a negative one (poll failing) is reported as a timeout too.
    int n = left > 0 ? ::poll(&p, 1, left) : 0;
    if (n <= 0) {
      last = Error(where + "i/o timeout");
      ::close(fd);
      continue;
    }
    int soError = 0;
    socklen_t len = sizeof soError;
    // Writable does not mean connected: SO_ERROR holds the outcome of the pending connect, and a
    // getsockopt failure falls back to errno.
    if (::getsockopt(fd, SOL_SOCKET, SO_ERROR, &soError, &len) != 0 || soError != 0) {
      last = Error(where + "connect: " + std::strerror(soError != 0 ? soError : errno));
      ::close(fd);
      continue;
    }
    int one = 1;
    ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    ::freeaddrinfo(found);
    return {fd, Error()};
  }
  ::freeaddrinfo(found);
  return {-1, last};
}

}  // namespace

Error dialAndLogIn(amqp_connection_state_t state, const Endpoint& ep) {
  timeval handshake{handshakeSeconds, 0};
  const std::string where = "dial " + hostPort(ep) + ": ";
  if (ep.tls) {
    amqp_socket_t* sock = amqp_ssl_socket_new(state);
    if (sock == nullptr) {
      return Error(where + "cannot create a TLS socket");
    }
    amqp_ssl_socket_set_verify_peer(sock, 1);
    amqp_ssl_socket_set_verify_hostname(sock, 1);
    int status = amqp_ssl_socket_set_cacert(sock, systemCaBundle);
    if (status != AMQP_STATUS_OK) {
      return Error(where + "loading the system's certificate authorities: " + amqp_error_string2(status));
    }
    errno = 0;
    status = amqp_socket_open_noblock(sock, ep.host.c_str(), ep.port, &handshake);
    if (status != AMQP_STATUS_OK) {
      return Error(where + statusError(status).Text());
    }
    int fd = amqp_get_sockfd(state);
    // The socket is created inside the library, so close-on-exec is set on it afterwards, keeping
    // it out of programs started by exec.
    int flags = ::fcntl(fd, F_GETFD);
    if (flags >= 0) ::fcntl(fd, F_SETFD, flags | FD_CLOEXEC);
  } else {
    amqp_socket_t* sock = amqp_tcp_socket_new(state);
    if (sock == nullptr) {
      return Error(where + "cannot create a socket");
    }
    auto [fd, err] = dialTcp(ep, std::chrono::seconds(handshakeSeconds));
    if (err) {
      return err;
    }
    amqp_tcp_socket_set_sockfd(sock, fd);
  }
  // Bounds the login round trips that follow as well.
  amqp_set_handshake_timeout(state, &handshake);

  // Ask for the broker's cancel notification, so that a subscription whose
  // queue goes away ends its stream.
  amqp_table_entry_t capability{};
  capability.key = amqp_cstring_bytes("consumer_cancel_notify");
  capability.value.kind = AMQP_FIELD_KIND_BOOLEAN;
  capability.value.value.boolean = 1;
  amqp_table_entry_t property{};
  property.key = amqp_cstring_bytes("capabilities");
  property.value.kind = AMQP_FIELD_KIND_TABLE;
  property.value.value.table.num_entries = 1;
  property.value.value.table.entries = &capability;
  // The table points at locals, which suffices because amqp_login_with_properties uses them only
  // during the call.
  amqp_table_t properties{1, &property};

  amqp_rpc_reply_t reply = amqp_login_with_properties(
      state, ep.vhost.c_str(), 0, frameMax, heartbeatSeconds, &properties,
      AMQP_SASL_METHOD_PLAIN, ep.user.c_str(), ep.password.c_str());
  if (reply.reply_type != AMQP_RESPONSE_NORMAL) {
    Error err = rpcError(reply);
    // A broker refusing the login sends connection.close; it is answered with close-ok before the
    // error returns. Only library exceptions get the dial prefix; broker errors keep rpcError's
    // text.
    if (reply.reply_type == AMQP_RESPONSE_SERVER_EXCEPTION && reply.reply.id == AMQP_CONNECTION_CLOSE_METHOD) {
      amqp_connection_close_ok_t ok{};
      amqp_send_method(state, 0, AMQP_CONNECTION_CLOSE_OK_METHOD, &ok);
    } else if (reply.reply_type == AMQP_RESPONSE_LIBRARY_EXCEPTION) {
      err = Error(where + err.Text());
    }
    return err;
  }
  return Error();
}

}  // namespace rabbitmq
