#pragma once

#include <atomic>
#include <chrono>
#include <cstddef>
#include <memory>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "common/error.h"

// The HTTP vocabulary of the cloud API client: requests, responses, the
// sender interface and the default sender on libcurl.
namespace apispec {

// The request context: an optional deadline and an optional cancellation
// signal for one send. The background context has neither, so nothing
// limits or cancels a request from outside.
struct Context {
  std::optional<std::chrono::steady_clock::time_point> Deadline{};
  std::stop_token Cancel{};

  static Context Background() { return {}; }
};

// Header fields in the order they were set. Names compare without regard to
// the case of ASCII letters.
class Headers {
 public:
  // Replaces every field of that name by one with the value.
  void Set(std::string_view name, std::string_view value);
  // Adds a field, keeping those already there.
  void Add(std::string_view name, std::string_view value);
  void Del(std::string_view name);
  // The first value of that name, or nothing.
  std::optional<std::string> Get(std::string_view name) const;
  const std::vector<std::pair<std::string, std::string>>& Fields() const { return fields_; }

 private:
  std::vector<std::pair<std::string, std::string>> fields_;
};

// One HTTP request: the body lies whole in memory, so its length is known
// before it is sent and it goes out with a Content-Length, never in chunks.
struct Request {
  std::string Method{};
  std::string URL{};
  Headers Header{};
  std::string Body{};
  Context Ctx{};
};

// The body of a response as a stream of bytes. Owned by whoever holds the
// response: read it, then close it. Not thread-safe.
class ResponseBody {
 public:
  virtual ~ResponseBody() = default;
  // Reads up to n bytes into buf. Gives the count read; 0 with no error at
  // the end of the body; an error when reading failed.
  virtual std::pair<std::size_t, common::Error> Read(char* buf, std::size_t n) = 0;
  // Releases the body; reading after Close gives the end. Idempotent.
  virtual void Close() = 0;
};

// A body held in memory (what the default sender gives, and what test
// senders hand back).
class StringBody : public ResponseBody {
 public:
  explicit StringBody(std::string data) : data_(std::move(data)) {}
  std::pair<std::size_t, common::Error> Read(char* buf, std::size_t n) override;
  void Close() override;
  bool Closed() const { return closed_; }

 private:
  std::string data_;
  std::size_t pos_ = 0;
  bool closed_ = false;
};

// A reply as the server sent it: any status code counts.
struct Response {
  int StatusCode = 0;
  Headers Header;
  std::unique_ptr<ResponseBody> Body;
};

// Sends one request. Gives the reply with an empty error, or no reply and the
// transport error. Implementations used by several threads must say so.
class HttpRequestDoer {
 public:
  virtual ~HttpRequestDoer() = default;
  virtual std::pair<std::unique_ptr<Response>, common::Error> Do(Request& req) = 0;
};

// Limits of the default sender on every reply, so that a reply that stalls
// or never ends cannot hold its caller (the state loop) for ever, nor fill
// the memory:
//  - a call during which no byte arrives for replyStallLimit (60 s; kept
//    below 1 byte/s over that time, by libcurl's measure) ends with an error;
//    tests may store a shorter value, at least 1 s;
//  - a reply body of more than maxReplyBody bytes (1 MiB, after decoding)
//    ends the call with an error, and no more of it is kept.
inline std::atomic<std::chrono::milliseconds> replyStallLimit{std::chrono::seconds(60)};
inline constexpr std::size_t maxReplyBody = std::size_t{1} << 20;

struct HttpClientOptions {
  // Limit on the whole exchange (connecting, redirects and the reply); zero
  // means none.
  std::chrono::milliseconds Timeout{0};
  // Limits on setting up a TCP connection and on the TLS handshake.
  std::chrono::milliseconds ConnectTimeout{30000};
  std::chrono::milliseconds TLSHandshakeTimeout{10000};
  // Redirects (301, 302, 303, 307, 308 with a Location) are followed while a
  // chain needs at most this many requests; a longer chain is an error.
  int MaxRequests = 10;
  // Give the response as soon as its header has arrived, without its body.
  bool HeaderOnly = false;
};

// The default sender: libcurl with TLS against the system's certificate
// authorities, the proxy taken from HTTP_PROXY, HTTPS_PROXY and NO_PROXY
// (upper or lower case; never for localhost or loopback addresses), and only
// the schemes http and https. A URL without a scheme or without a host fails
// here. The body of the reply is read whole before Do returns (unless
// HeaderOnly) and decompressed, within the limits above. Thread-safe: each
// call uses its own handle.
class HttpClient : public HttpRequestDoer {
 public:
  HttpClient() = default;
  explicit HttpClient(HttpClientOptions options) : options_(options) {}
  std::pair<std::unique_ptr<Response>, common::Error> Do(Request& req) override;

 private:
  HttpClientOptions options_;
};

}  // namespace apispec
