#include "quorvel/cloud.h"

#include <gtest/gtest.h>

#include <chrono>

#include "support/cloud_stub.h"
#include "support/test_support.h"

namespace {

using testsupport::CloudStub;
using testsupport::LogCapture;
using testsupport::StubReply;

quorvel::Config configFor(const std::string& url) {
  quorvel::Config c;
  c.CoreApiUrl = url;
  c.QuorvelId = 42;
  c.Identifier = "dev-1";
  return c;
}

std::string closedPortURL() {
  int port;
  {
    CloudStub stub;
    port = stub.Port();
  }
  return "http://127.0.0.1:" + std::to_string(port) + "/api";
}

// ---- the online probe ----

TEST(CanPhoneHome, AnyStatusCountsAsOnline) {
  CloudStub stub;
  stub.Script("GET", "/api", StubReply{.Status = 500, .Body = "down"});
  EXPECT_TRUE(quorvel::CanPhoneHome(configFor(stub.URL("/api"))));
  EXPECT_TRUE(quorvel::CanPhoneHome(configFor(stub.URL("/nothing-here")))) << "404";
  auto requests = stub.Requests();
  ASSERT_EQ(requests.size(), 2u);
  // The URL goes out unchanged: no "/" added, no body, no header of our own.
  EXPECT_EQ(requests[0].Method, "GET");
  EXPECT_EQ(requests[0].Path, "/api");
  EXPECT_EQ(requests[0].Body, "");
  EXPECT_EQ(requests[0].Header("Content-Type"), std::nullopt);
  EXPECT_EQ(requests[0].Header("Authorization"), std::nullopt);
  EXPECT_EQ(requests[1].Path, "/nothing-here");
}

TEST(CanPhoneHome, FailuresAreOffline) {
  for (std::string url : {std::string(), std::string("http://127.0.0.1:99999/"), std::string("not a url"),
                          std::string("ftp://127.0.0.1/"), closedPortURL()}) {
    SCOPED_TRACE(url);
    EXPECT_FALSE(quorvel::CanPhoneHome(configFor(url)));
  }
}

TEST(CanPhoneHome, ServerThatNeverAnswersIsOfflineAfterFiveSeconds) {
  CloudStub stub;
  stub.Script("GET", "/api", StubReply{.Hang = true});
  auto start = std::chrono::steady_clock::now();
  EXPECT_FALSE(quorvel::CanPhoneHome(configFor(stub.URL("/api"))));
  auto elapsed = std::chrono::steady_clock::now() - start;
  EXPECT_GE(elapsed, std::chrono::milliseconds(4900));
  EXPECT_LT(elapsed, std::chrono::milliseconds(6500));
}

TEST(CanPhoneHome, SlowBodyAfterTheHeaderStillCountsAsOnline) {
  // The reply's header arrives at once; only its body is late. The probe does
  // not wait for the body.
  CloudStub stub;
  stub.Script("GET", "/api", StubReply{.Status = 200, .Body = "late", .BodyDelaySeconds = 30});
  auto start = std::chrono::steady_clock::now();
  EXPECT_TRUE(quorvel::CanPhoneHome(configFor(stub.URL("/api"))));
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(5));
}

TEST(CanPhoneHome, FollowsRedirectsForAtMostTenRequests) {
  // /r0 -> /r1 -> ... -> /rN answers 204.
  auto chain = [](CloudStub& stub, int redirects) {
    for (int i = 0; i < redirects; ++i)
      stub.Script("GET", "/r" + std::to_string(i),
                  StubReply{.Status = 302, .Body = "", .Headers = {{"Location", "/r" + std::to_string(i + 1)}}});
    stub.Script("GET", "/r" + std::to_string(redirects), StubReply{.Status = 204});
  };
  {
    CloudStub stub;
    chain(stub, 9);  // ten requests
    EXPECT_TRUE(quorvel::CanPhoneHome(configFor(stub.URL("/r0"))));
    EXPECT_EQ(stub.Requests().size(), 10u);
  }
  {
    CloudStub stub;
    chain(stub, 10);  // would need eleven
    EXPECT_FALSE(quorvel::CanPhoneHome(configFor(stub.URL("/r0"))));
  }
}

// ---- enrolment ----

TEST(RegisterQuorvel, ReadsTheEnrolmentReply) {
  CloudStub stub;
  stub.Script("POST", "/api/quorvels",
              StubReply{.Status = 200, .Body = R"({"activationCode":"AB12CD","deviceIdentifier":"dev-9","quorvelId":42})"});
  LogCapture log;
  auto [reply, err] = quorvel::RegisterQuorvel(configFor(stub.URL("/api")));
  EXPECT_FALSE(err) << err.Text();
  EXPECT_EQ(reply, (apispec::QuorvelAutoRegisterResponse{"AB12CD", "dev-9", 42}));
  EXPECT_TRUE(log.Lines().empty());
  auto requests = stub.Requests();
  ASSERT_EQ(requests.size(), 1u);
  EXPECT_EQ(requests[0].Method, "POST");
  EXPECT_EQ(requests[0].Path, "/api/quorvels");
  EXPECT_EQ(requests[0].Body, "{}");
  EXPECT_EQ(requests[0].Header("Content-Type"), "application/json");
  EXPECT_EQ(requests[0].Header("Authorization"), std::nullopt);
}

TEST(RegisterQuorvel, ErrorStatusWithJsonIsSuccess) {
  CloudStub stub;
  stub.Script("POST", "/quorvels", StubReply{.Status = 503, .Body = "{}"});
  LogCapture log;
  auto [reply, err] = quorvel::RegisterQuorvel(configFor(stub.URL()));
  EXPECT_FALSE(err);
  EXPECT_EQ(reply, apispec::QuorvelAutoRegisterResponse{});
  EXPECT_TRUE(log.Lines().empty());
}

TEST(RegisterQuorvel, UnreadableReplyIsLoggedAndReturnedWithThePartialRecord) {
  CloudStub stub;
  stub.Script("POST", "/quorvels",
              StubReply{.Status = 200, .Body = R"({"activationCode":"AB12","quorvelId":2147483648})"});
  LogCapture log;
  auto [reply, err] = quorvel::RegisterQuorvel(configFor(stub.URL()));
  ASSERT_TRUE(err);
  EXPECT_EQ(reply.ActivationCode, "AB12");
  EXPECT_EQ(reply.QuorvelId, 0);
  EXPECT_EQ(log.Messages(), std::vector<std::string>{err.Text() + "\n"});
}

TEST(RegisterQuorvel, PlainTextReplyIsAnError) {
  CloudStub stub;
  stub.Script("POST", "/quorvels", StubReply{.Status = 404, .Body = "404 page not found\n"});
  LogCapture log;
  auto [reply, err] = quorvel::RegisterQuorvel(configFor(stub.URL()));
  ASSERT_TRUE(err);
  EXPECT_EQ(reply, apispec::QuorvelAutoRegisterResponse{});
  EXPECT_EQ(log.Messages(), std::vector<std::string>{err.Text() + "\n"});
}

TEST(RegisterQuorvel, NoReplyIsLoggedAndGivesTheEmptyRecord) {
  for (std::string url : {std::string(), closedPortURL()}) {
    SCOPED_TRACE(url);
    LogCapture log;
    auto [reply, err] = quorvel::RegisterQuorvel(configFor(url));
    ASSERT_TRUE(err);
    EXPECT_EQ(reply, apispec::QuorvelAutoRegisterResponse{});
    EXPECT_EQ(log.Messages(), std::vector<std::string>{err.Text() + "\n"});
  }
}

// ---- connection string and token ----

const std::string tokenReply =
    R"({"connectionString":"amqp://quorvel:s3cret@broker.example:5671/","quorvelId":42,"quorvelToken":"tok-s3cret"})";

TEST(PollingConnectionString, ReturnsTheConnectionString) {
  CloudStub stub;
  stub.Script("POST", "/api/quorvels/42", StubReply{.Status = 200, .Body = tokenReply});
  LogCapture log;
  auto [conn, err] = quorvel::PollingConnectionString(configFor(stub.URL("/api/")));
  EXPECT_FALSE(err);
  EXPECT_EQ(conn, "amqp://quorvel:s3cret@broker.example:5671/");
  EXPECT_TRUE(log.Lines().empty());
  auto requests = stub.Requests();
  ASSERT_EQ(requests.size(), 1u);
  EXPECT_EQ(requests[0].Path, "/api/quorvels/42");
  EXPECT_EQ(requests[0].Body, R"({"deviceIdentifier":"dev-1"})");
  EXPECT_EQ(requests[0].Header("Authorization"), std::nullopt);
}

TEST(PollingConnectionString, ConnectionStringWithoutTokenIsEnough) {
  CloudStub stub;
  stub.Script("POST", "/quorvels/42", StubReply{.Status = 200, .Body = R"({"connectionString":"amqp://b/","quorvelToken":""})"});
  auto [conn, err] = quorvel::PollingConnectionString(configFor(stub.URL()));
  EXPECT_FALSE(err);
  EXPECT_EQ(conn, "amqp://b/");
}

TEST(PollingConnectionString, FailuresLogNothing) {
  struct Case {
    std::string label;
    int status;
    std::string body;
    std::string wantError;  // empty: any error
  };
  const std::vector<Case> cases = {
      {"authorization pending", 400, R"({"error":"authorization_pending"})",
       "no connection string found, continuing polling"},
      {"empty connection string", 200, R"({"connectionString":"","quorvelToken":"t"})",
       "no connection string found, continuing polling"},
      {"null body", 200, "null", "no connection string found, continuing polling"},
      {"plain text", 404, "Not Found", ""},
      {"type error", 200, R"({"connectionString":"amqp://b/","quorvelId":"x"})", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    CloudStub stub;
    stub.Script("POST", "/quorvels/42", StubReply{.Status = c.status, .Body = c.body});
    LogCapture log;
    auto [conn, err] = quorvel::PollingConnectionString(configFor(stub.URL()));
    EXPECT_EQ(conn, "");
    ASSERT_TRUE(err);
    if (c.wantError.empty()) {
      EXPECT_NE(err.Text(), "no connection string found, continuing polling") << "a reading error";
    } else {
      EXPECT_EQ(err.Text(), c.wantError);
    }
    EXPECT_TRUE(log.Lines().empty());
  }
  LogCapture log;
  auto [conn, err] = quorvel::PollingConnectionString(configFor(closedPortURL()));
  EXPECT_TRUE(err);
  EXPECT_EQ(conn, "");
  EXPECT_TRUE(log.Lines().empty());
}

TEST(QuorvelToken, ReturnsTheTokenAsItStands) {
  struct Case {
    int status;
    std::string body, want;
  };
  for (const auto& c : std::vector<Case>{{200, tokenReply, "tok-s3cret"},
                                         {200, R"({"connectionString":"amqp://b/","quorvelToken":""})", ""},
                                         {400, R"({"error":"authorization_pending"})", ""},
                                         {500, R"({"quorvelToken":" t "})", " t "}}) {
    SCOPED_TRACE(c.body);
    CloudStub stub;
    stub.Script("POST", "/quorvels/42", StubReply{.Status = c.status, .Body = c.body});
    LogCapture log;
    EXPECT_EQ(quorvel::QuorvelToken(configFor(stub.URL())), c.want);
    EXPECT_TRUE(log.Lines().empty());
    ASSERT_EQ(stub.Requests().size(), 1u);
    EXPECT_EQ(stub.Requests()[0].Body, R"({"deviceIdentifier":"dev-1"})");
  }
}

TEST(CloudSecrets, NeitherTokenNorConnectionStringIsLogged) {
  CloudStub stub;
  // Replies that carry the secrets but fail to read: their error texts are logged.
  stub.Script("POST", "/quorvels", StubReply{.Status = 200, .Body = tokenReply.substr(0, tokenReply.size() - 3)});
  stub.Script("POST", "/quorvels/42", StubReply{.Status = 200, .Body = tokenReply});
  LogCapture log;
  quorvel::RegisterQuorvel(configFor(stub.URL()));
  quorvel::PollingConnectionString(configFor(stub.URL()));
  quorvel::QuorvelToken(configFor(stub.URL()));
  ASSERT_FALSE(log.Lines().empty()) << "the broken enrolment reply is logged";
  for (const auto& line : log.Lines()) EXPECT_EQ(line.find("s3cret"), std::string::npos) << line;
}

using QuorvelTokenDeathTest = ::testing::Test;

TEST_F(QuorvelTokenDeathTest, PlainTextReplyEndsTheProcessWithStatusOne) {
  CloudStub stub;
  stub.Script("POST", "/quorvels/42", StubReply{.Status = 404, .Body = "Not Found"});
  EXPECT_EXIT(quorvel::QuorvelToken(configFor(stub.URL())), ::testing::ExitedWithCode(1), "json: syntax error");
}

TEST_F(QuorvelTokenDeathTest, NoReplyEndsTheProcessWithStatusOne) {
  std::string url = closedPortURL();
  EXPECT_EXIT(quorvel::QuorvelToken(configFor(url)), ::testing::ExitedWithCode(1), "POST");
}

TEST_F(QuorvelTokenDeathTest, TypeErrorEndsTheProcessWithStatusOne) {
  CloudStub stub;
  stub.Script("POST", "/quorvels/42", StubReply{.Status = 200, .Body = R"({"quorvelToken":"t","quorvelId":1e3})"});
  EXPECT_EXIT(quorvel::QuorvelToken(configFor(stub.URL())), ::testing::ExitedWithCode(1), "quorvelId");
}

}  // namespace

namespace {

// The stand-in's enrolling mode, as the end-to-end runs use it.
TEST(CloudStandIn, EnrolModeCarriesTheApplianceThroughEnrolment) {
  CloudStub stub({"--enrol", "--quorvel-id", "42", "--token", "tok-1", "--broker-uri", "amqp://guest:guest@127.0.0.1:5672/",
                  "--activation-code", "ACT-42", "--identifier", "dev-42", "--pending", "1"});
  quorvel::Config config;
  config.CoreApiUrl = stub.URL("/api");
  EXPECT_TRUE(quorvel::CanPhoneHome(config));

  auto [enrolment, err] = quorvel::RegisterQuorvel(config);
  ASSERT_FALSE(err) << err.Text();
  EXPECT_EQ(enrolment, (apispec::QuorvelAutoRegisterResponse{"ACT-42", "dev-42", 42}));
  config.QuorvelId = enrolment.QuorvelId;
  config.Identifier = enrolment.DeviceIdentifier;

  auto [pending, pendingErr] = quorvel::PollingConnectionString(config);
  EXPECT_EQ(pendingErr.Text(), "no connection string found, continuing polling");
  auto [conn, connErr] = quorvel::PollingConnectionString(config);
  EXPECT_FALSE(connErr);
  EXPECT_EQ(conn, "amqp://guest:guest@127.0.0.1:5672/");
  EXPECT_EQ(quorvel::QuorvelToken(config), "tok-1");

  // Peripheral registration wants the bearer token.
  auto bearer = apispec::WithRequestEditorFn([](const apispec::Context&, apispec::Request& req) {
    req.Header.Set("Authorization", "Bearer tok-1");
    return common::Error();
  });
  auto [client, clientErr] = apispec::NewClient(config.CoreApiUrl, {bearer});
  auto [resp, opErr] = client->PostQuorvelsPeripherals(
      apispec::Context::Background(), 42, {.Identifier = "42-0416-5011", .Name = "TM-T20", .Type = "RECEIPT_PRINTER"});
  ASSERT_FALSE(opErr);
  apispec::QuorvelPeripheralResponse registered;
  EXPECT_FALSE(apispec::ReadJSON(*resp->Body, registered));
  EXPECT_EQ(registered.Identifier, "42-0416-5011");
  EXPECT_EQ(registered.Name, "TM-T20");
  EXPECT_EQ(registered.Type, "RECEIPT_PRINTER");
  EXPECT_EQ(registered.Status, "AVAILABLE");
  EXPECT_GT(registered.QuorvelPeripheralId, 0);

  auto [anonymous, anonErr] = apispec::NewClient(config.CoreApiUrl);
  auto [resp2, opErr2] = anonymous->PostQuorvelsPeripherals(apispec::Context::Background(), 42,
                                                            {.Identifier = "42-0416-5011", .Type = "RECEIPT_PRINTER"});
  ASSERT_FALSE(opErr2);
  EXPECT_EQ(resp2->StatusCode, 401);
  apispec::QuorvelPeripheralResponse refused;
  EXPECT_TRUE(apispec::ReadJSON(*resp2->Body, refused)) << "plain-text refusal";

  auto requests = stub.Requests();
  ASSERT_EQ(requests.size(), 7u);
  EXPECT_EQ(requests[5].Header("Authorization"), "Bearer tok-1");
  EXPECT_EQ(requests[5].Body, R"({"identifier":"42-0416-5011","name":"TM-T20","type":"RECEIPT_PRINTER"})");
}

TEST(CloudStandIn, ControlEndpointsScriptAndList) {
  CloudStub stub;
  apispec::HttpClient http;
  apispec::Request script{.Method = "POST", .URL = stub.URL("/__stub/script"), .Header = {},
                          .Body = R"([{"method":"POST","path":"/x","responses":[{"status":418,"body":"a"},{"status":200,"body":"b"}]}])",
                          .Ctx = {}};
  ASSERT_FALSE(http.Do(script).second);
  std::vector<int> statuses;
  for (int i = 0; i < 3; ++i) {
    apispec::Request post{.Method = "POST", .URL = stub.URL("/x"), .Header = {}, .Body = "{}", .Ctx = {}};
    auto [resp, err] = http.Do(post);
    ASSERT_FALSE(err);
    statuses.push_back(resp->StatusCode);
  }
  EXPECT_EQ(statuses, (std::vector<int>{418, 200, 200})) << "replies in turn, the last repeating";
  apispec::Request list{.Method = "GET", .URL = stub.URL("/__stub/requests"), .Header = {}, .Body = {}, .Ctx = {}};
  auto [resp, err] = http.Do(list);
  ASSERT_FALSE(err);
  std::string text;
  char buf[4096];
  for (;;) {
    auto [n, readErr] = resp->Body->Read(buf, sizeof buf);
    if (n == 0) break;
    text.append(buf, n);
  }
  auto listed = nlohmann::json::parse(text);
  EXPECT_EQ(listed.size(), 3u);
  EXPECT_EQ(stub.Requests().size(), 3u);
}

}  // namespace
