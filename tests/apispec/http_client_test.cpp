// The default sender against the cloud stand-in on loopback.
#include <gtest/gtest.h>

#include <stdlib.h>

#include <chrono>
#include <fstream>

#include "apispec/core-client.gen.h"
#include "support/cloud_stub.h"

namespace {

using apispec::Context;
using testsupport::CloudStub;
using testsupport::StubReply;

// Sets an environment variable for the life of the object.
class ScopedEnv {
 public:
  // Saves any previous value before changing the variable. A null value unsets it.
  ScopedEnv(const char* name, const char* value) : name_(name) {
    if (const char* old = getenv(name)) old_ = old;
    if (value) {
      setenv(name, value, 1);
    } else {
      unsetenv(name);
    }
  }
  // Puts back the saved value, or unsets the variable if it had none before.
  ~ScopedEnv() {
    if (old_) {
      setenv(name_.c_str(), old_->c_str(), 1);
    } else {
      unsetenv(name_.c_str());
    }
  }

 private:
  std::string name_;
  std::optional<std::string> old_;
};

// Reads until an error or a zero-length read and returns what arrived before either. A read error
// is not reported, so it shows only as a short result in the caller's comparison.
std::string readAll(apispec::ResponseBody& body) {
  std::string out;
  char buf[256];
  for (;;) {
    auto [n, err] = body.Read(buf, sizeof buf);
    if (err || n == 0) return out;
    out.append(buf, n);
  }
}

TEST(HttpClient, PostGoesOutWithExactLengthAndOnlyItsHeaders) {
  CloudStub stub;
  stub.Script("POST", "/api/quorvels/42/peripherals", StubReply{.Status = 201, .Body = "{\"a\":1}"});
  // The editor adds Authorization. The stub must then see that header along with Content-Length
  // and Content-Type, and no Transfer-Encoding or Expect header.
  auto [client, err] = apispec::NewClient(stub.URL("/api"), {apispec::WithRequestEditorFn(
                                                                 [](const Context&, apispec::Request& req) {
                                                                   req.Header.Set("Authorization", "Bearer tok");
                                                                   return common::Error();
                                                                 })});
  ASSERT_FALSE(err);
  // Long enough that a sender might otherwise ask "Expect: 100-continue".
  std::string longName(3000, 'n');
  // The name is 3,002 bytes of prefix plus filler. The "<" in it is sent escaped, while the other
  // bytes pass through unchanged.
  auto [resp, opErr] = client->PostQuorvelsPeripherals(
      Context::Background(), 42, {.Identifier = "42-0416-5011", .Name = "\xC3\xA9<" + longName, .Type = "CASH_DRAWER"});
  ASSERT_FALSE(opErr) << opErr.Text();
  ASSERT_NE(resp, nullptr);
  EXPECT_EQ(resp->StatusCode, 201);
  EXPECT_EQ(readAll(*resp->Body), "{\"a\":1}");
  resp->Body->Close();

  auto requests = stub.Requests();
  ASSERT_EQ(requests.size(), 1u);
  const auto& r = requests[0];
  std::string want = "{\"identifier\":\"42-0416-5011\",\"name\":\"\xC3\xA9\\u003c" + longName + "\",\"type\":\"CASH_DRAWER\"}";
  EXPECT_EQ(r.Method, "POST");
  EXPECT_EQ(r.Path, "/api/quorvels/42/peripherals");
  EXPECT_EQ(r.Body, want);
  // The declared length must equal the size of the serialized body exactly.
  EXPECT_EQ(r.Header("Content-Length"), std::to_string(want.size()));
  EXPECT_EQ(r.Header("Transfer-Encoding"), std::nullopt);
  EXPECT_EQ(r.Header("Expect"), std::nullopt);
  EXPECT_EQ(r.Header("Content-Type"), "application/json");
  EXPECT_EQ(r.Header("Authorization"), "Bearer tok");
}

TEST(HttpClient, ErrorStatusIsAReplyLikeAnyOther) {
  CloudStub stub;
  stub.Script("POST", "/quorvels/7", StubReply{.Status = 500, .Body = R"({"connectionString":"amqp://x"})"});
  auto [client, err] = apispec::NewClient(stub.URL());
  auto [resp, opErr] = client->PostQuorvelsToken(Context::Background(), 7, {.DeviceIdentifier = "d"});
  ASSERT_FALSE(opErr) << opErr.Text();
  EXPECT_EQ(resp->StatusCode, 500);
  // Header lookup ignores case, so the reply's Content-Type is found by its lowercase name.
  EXPECT_EQ(resp->Header.Get("content-type"), "application/json");
  apispec::QuorvelTokenResponse record;
  // Even a 500 reply's body decodes into the token record.
  EXPECT_FALSE(apispec::ReadJSON(*resp->Body, record));
  EXPECT_EQ(record.ConnectionString, "amqp://x");
}

TEST(HttpClient, UnreachableServerIsATransportError) {
  int port;
  {
    // The port comes from a stub that is destroyed at the end of this block, so nothing listens on
    // it when the client connects.
    CloudStub stub;
    port = stub.Port();
  }  // the port is closed now
  auto [client, err] = apispec::NewClient("http://127.0.0.1:" + std::to_string(port) + "/");
  auto [resp, opErr] = client->PostQuorvels(Context::Background(), {});
  EXPECT_TRUE(opErr);
  EXPECT_EQ(resp, nullptr);
}

TEST(HttpClient, FailedTlsHandshakeIsATransportError) {
  CloudStub stub;  // speaks plain HTTP only
  // An https URL pointed at the plain-HTTP stub fails in the TLS handshake. That comes back as an
  // error with no response.
  auto [client, err] = apispec::NewClient("https://127.0.0.1:" + std::to_string(stub.Port()) + "/");
  auto [resp, opErr] = client->PostQuorvels(Context::Background(), {});
  EXPECT_TRUE(opErr);
  EXPECT_EQ(resp, nullptr);
}

TEST(HttpClient, RefusesUrlsWithoutHttpSchemeOrHost) {
  // HttpClient::Do refuses these URLs before connecting: a bare path, no scheme, an ftp scheme, an
  // empty host, and a file URL.
  for (std::string url : {"/quorvels", "example.com/quorvels", "ftp://127.0.0.1/quorvels", "http:///quorvels",
                          "file:///etc/passwd"}) {
    SCOPED_TRACE(url);
    apispec::HttpClient client;
    apispec::Request req{.Method = "POST", .URL = url, .Header = {}, .Body = "{}", .Ctx = {}};
    auto [resp, err] = client.Do(req);
    EXPECT_TRUE(err);
    EXPECT_EQ(resp, nullptr);
  }
}

TEST(HttpClient, CancelledOrExpiredContextSendsNothing) {
  CloudStub stub;
  apispec::HttpClient client;
  std::stop_source stop;
  // The stop is requested before the call, so Do returns "context canceled" without sending
  // anything.
  stop.request_stop();
  apispec::Request cancelled{.Method = "POST", .URL = stub.URL("/quorvels"), .Header = {}, .Body = "{}", .Ctx = {}};
  cancelled.Ctx.Cancel = stop.get_token();
  EXPECT_EQ(client.Do(cancelled).second.Text(), "context canceled");
  apispec::Request expired = cancelled;
  // A deadline already past gives "context deadline exceeded". The stub records no request for
  // either call.
  expired.Ctx = Context{.Deadline = std::chrono::steady_clock::now() - std::chrono::seconds(1), .Cancel = {}};
  EXPECT_EQ(client.Do(expired).second.Text(), "context deadline exceeded");
  EXPECT_TRUE(stub.Requests().empty());
}

TEST(HttpClient, DeadlineLimitsTheWaitForAReply) {
  CloudStub stub;
  stub.Script("POST", "/quorvels", StubReply{.Hang = true});
  apispec::HttpClient client;
  apispec::Request req{.Method = "POST", .URL = stub.URL("/quorvels"), .Header = {}, .Body = "{}", .Ctx = {}};
  // The stub never answers. The 300 ms deadline must end the wait well within the 3 s bound
  // checked below.
  req.Ctx.Deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(300);
  auto start = std::chrono::steady_clock::now();
  auto [resp, err] = client.Do(req);
  EXPECT_TRUE(err);
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(3));
}

TEST(HttpClient, ProxyFromEnvironmentButNeverForLoopback) {
  // This stub serves as the proxy. The other proxy variables and REQUEST_METHOD are cleared, so
  // only HTTP_PROXY applies, and all of them are restored when the test ends.
  CloudStub proxy({"--enrol"});
  ScopedEnv http("HTTP_PROXY", proxy.URL().c_str());
  ScopedEnv lower("http_proxy", nullptr);
  ScopedEnv no("NO_PROXY", nullptr);
  ScopedEnv noLower("no_proxy", nullptr);
  ScopedEnv cgi("REQUEST_METHOD", nullptr);

  // A name that can only be reached through the proxy.
  auto [client, err] = apispec::NewClient("http://cloud.quorvel.invalid/api");
  auto [resp, opErr] = client->PostQuorvels(Context::Background(), {});
  ASSERT_FALSE(opErr) << opErr.Text();
  auto requests = proxy.Requests();
  ASSERT_EQ(requests.size(), 1u);
  // A request sent through a proxy carries the absolute URL in its request line, so the recorded
  // path is the full URL.
  EXPECT_EQ(requests[0].Path, "http://cloud.quorvel.invalid/api/quorvels");
  EXPECT_EQ(requests[0].Body, "{}");

  // Loopback goes direct: the stand-in sees a plain path.
  CloudStub direct;
  auto [client2, err2] = apispec::NewClient(direct.URL("/api"));
  auto [resp2, opErr2] = client2->PostQuorvels(Context::Background(), {});
  ASSERT_FALSE(opErr2) << opErr2.Text();
  ASSERT_EQ(direct.Requests().size(), 1u);
  EXPECT_EQ(direct.Requests()[0].Path, "/api/quorvels");
  // The proxy still has only its first request, so the loopback call went direct.
  EXPECT_EQ(proxy.Requests().size(), 1u);
}

// The stall limit, shortened for the test and put back afterwards.
class ShortStallLimit {
 public:
  // replyStallLimit is a process-wide atomic. The destructor puts back 60 s, the value the stall
  // test asserts before it shortens the limit.
  explicit ShortStallLimit(std::chrono::milliseconds limit) { apispec::replyStallLimit = limit; }
  ~ShortStallLimit() { apispec::replyStallLimit = std::chrono::seconds(60); }
};

TEST(HttpClient, AReplyThatStallsEndsTheCallWithAnError) {
  // Checks that no earlier test left the limit changed.
  ASSERT_EQ(apispec::replyStallLimit.load(), std::chrono::seconds(60));
  ShortStallLimit limit(std::chrono::seconds(1));
  const struct {
    const char* name;
    StubReply reply;
  } cases[] = {
      {"header, then nothing", StubReply{.Status = 200, .Body = "{}", .BodyDelaySeconds = 60}},
      {"nothing at all", StubReply{.Hang = true}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    CloudStub stub;
    stub.Script("POST", "/quorvels", c.reply);
    auto [client, err] = apispec::NewClient(stub.URL());
    auto start = std::chrono::steady_clock::now();
    auto [resp, opErr] = client->PostQuorvels(Context::Background(), {});
    EXPECT_TRUE(opErr);
    EXPECT_EQ(resp, nullptr);
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(10));
  }
}

TEST(HttpClient, AReplySlowerThanTheStallLimitAllowsArrivesWhole) {
  ShortStallLimit limit(std::chrono::seconds(2));
  CloudStub stub;
  // Each pause is shorter than the limit.
  stub.Script("POST", "/quorvels", StubReply{.Status = 200, .Body = "{\"a\":1}", .DelaySeconds = 1, .BodyDelaySeconds = 1});
  auto [client, err] = apispec::NewClient(stub.URL());
  auto [resp, opErr] = client->PostQuorvels(Context::Background(), {});
  ASSERT_FALSE(opErr) << opErr.Text();
  EXPECT_EQ(readAll(*resp->Body), "{\"a\":1}");
}

// The highest resident size since the last reset, in KiB.
long residentPeakKiB() {
  // Parses the VmHWM line of /proc/self/status, whose number follows the 6-character prefix.
  // std::stol skips the blanks before it and stops at the unit. Returns -1 if the line is missing.
  std::ifstream status("/proc/self/status");
  for (std::string line; std::getline(status, line);) {
    if (line.rfind("VmHWM:", 0) == 0) return std::stol(line.substr(6));
  }
  return -1;
}

TEST(HttpClient, AReplyBodyOverOneMebibyteIsAnErrorAndIsNotKept) {
  const struct {
    std::size_t size;
    bool fits;
  } cases[] = {{apispec::maxReplyBody, true}, {apispec::maxReplyBody + 1, false}, {10u << 20, false}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.size);
    CloudStub stub;
    stub.Script("POST", "/quorvels", StubReply{.Status = 200, .BodySize = c.size});
    auto [client, err] = apispec::NewClient(stub.URL());
    // Resets the peak resident size (VmHWM) to the current one.
    std::ofstream("/proc/self/clear_refs") << "5";
    const long before = residentPeakKiB();
    auto [resp, opErr] = client->PostQuorvels(Context::Background(), {});
    const long grown = residentPeakKiB() - before;
    if (c.fits) {
      ASSERT_FALSE(opErr) << opErr.Text();
      EXPECT_EQ(readAll(*resp->Body).size(), c.size);
    } else {
      ASSERT_TRUE(opErr);
      EXPECT_NE(opErr.Text().find("reply body larger than 1048576 bytes"), std::string::npos) << opErr.Text();
      EXPECT_EQ(resp, nullptr);
      // Peak growth under 4 MiB means an oversized body was refused while it streamed in, not held
      // whole. For the 10 MiB case that rules out keeping the body.
      EXPECT_LT(grown, 4 * 1024) << "KiB kept of a body of " << c.size << " bytes";
    }
  }
}

}  // namespace
