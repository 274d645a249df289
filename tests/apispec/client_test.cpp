/*
 * Tests the generated apispec client by giving it FakeDoer, which records each request instead of
 * sending it. NewClient only stores the base text with a "/" appended and applies its options in
 * order. Each operation then resolves its relative path against that base, writes its body as
 * JSON, runs the client-wide request editors and then the per-call ones, and hands the request to
 * the installed sender. The tests cover URL resolution, body escaping, the order of editors and
 * options, how failures stop a call before sending, and how any reply status comes back as a
 * response.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <limits>

#include "apispec/core-client.gen.h"
#include "apispec/fake_doer.h"

namespace {

using apispec::Context;

// The request URLs of the three operations on a client made from base.
struct Urls {
  std::string enrol, token, peripherals;
};

// Sends the enrolment, token and peripherals requests on one fresh client and returns their URLs
// in that order. If the doer did not receive exactly three requests, it records a failure and
// returns empty strings, so the caller's comparisons also fail.
Urls requestUrls(const std::string& base, apispec::QuorvelId id) {
  auto doer = std::make_shared<FakeDoer>();
  auto [client, err] = apispec::NewClient(base, {WithDoer(doer)});
  EXPECT_FALSE(err) << err.Text();
  auto ctx = Context::Background();
  // The bodies are minimal, since only the URLs are inspected here.
  EXPECT_FALSE(client->PostQuorvels(ctx, {}).second);
  EXPECT_FALSE(client->PostQuorvelsToken(ctx, id, {.DeviceIdentifier = "d"}).second);
  EXPECT_FALSE(client->PostQuorvelsPeripherals(ctx, id, {.Identifier = "i", .Name = {}, .Type = "CASH_DRAWER"}).second);
  if (doer->sent.size() != 3) {
    ADD_FAILURE() << "expected three requests sent for " << base;
    return {};
  }
  return {doer->sent[0].URL, doer->sent[1].URL, doer->sent[2].URL};
}

// One table row: the base text, the id, and the three request URLs expected from them.
struct UrlCase {
  std::string base;
  apispec::QuorvelId id;
  std::string enrol, token, peripherals;
};

TEST(ClientUrl, ResolvesOperationPathsBelowTheBasePath) {
  const std::vector<UrlCase> cases = {
      {"http://h", 42, "http://h/quorvels", "http://h/quorvels/42", "http://h/quorvels/42/peripherals"},
      {"http://h/", 42, "http://h/quorvels", "http://h/quorvels/42", "http://h/quorvels/42/peripherals"},
      {"http://h/api", 42, "http://h/api/quorvels", "http://h/api/quorvels/42", "http://h/api/quorvels/42/peripherals"},
      {"http://h/api/", 42, "http://h/api/quorvels", "http://h/api/quorvels/42",
       "http://h/api/quorvels/42/peripherals"},
      {"http://h/a/b/c", 42, "http://h/a/b/c/quorvels", "http://h/a/b/c/quorvels/42",
       "http://h/a/b/c/quorvels/42/peripherals"},
      {"http://h/a/../api", 42, "http://h/api/quorvels", "http://h/api/quorvels/42",
       "http://h/api/quorvels/42/peripherals"},
      {"https://user@cloud.example:8443/v1", 42, "https://user@cloud.example:8443/v1/quorvels",
       "https://user@cloud.example:8443/v1/quorvels/42", "https://user@cloud.example:8443/v1/quorvels/42/peripherals"},
      // The "/" lands after the query (or fragment): the base path keeps no
      // final "/" and the request URL carries neither.
      {"http://h/api?x=1", 42, "http://h/quorvels", "http://h/quorvels/42", "http://h/quorvels/42/peripherals"},
      {"http://h/api#top", 42, "http://h/quorvels", "http://h/quorvels/42", "http://h/quorvels/42/peripherals"},
      {"http://h/api/?x=1", 42, "http://h/api/quorvels", "http://h/api/quorvels/42",
       "http://h/api/quorvels/42/peripherals"},
      // Ids as decimal path segments.
      {"http://h/", 0, "http://h/quorvels", "http://h/quorvels/0", "http://h/quorvels/0/peripherals"},
      {"http://h/", -7, "http://h/quorvels", "http://h/quorvels/-7", "http://h/quorvels/-7/peripherals"},
      {"http://h/", 2147483647, "http://h/quorvels", "http://h/quorvels/2147483647",
       "http://h/quorvels/2147483647/peripherals"},
      {"http://h/", std::numeric_limits<apispec::QuorvelId>::min(), "http://h/quorvels",
       "http://h/quorvels/-2147483648", "http://h/quorvels/-2147483648/peripherals"},
      // No scheme: a bare path, which the sender then refuses.
      {"", 42, "/quorvels", "/quorvels/42", "/quorvels/42/peripherals"},
  };
  for (const auto& c : cases) {
    // The rows share one loop, so each failure is labelled with its row's base and id.
    SCOPED_TRACE(c.base + " id " + std::to_string(c.id));
    Urls got = requestUrls(c.base, c.id);
    EXPECT_EQ(got.enrol, c.enrol);
    EXPECT_EQ(got.token, c.token);
    EXPECT_EQ(got.peripherals, c.peripherals);
  }
}

// NewClient does not parse the base. It appends "/" unless the text already ends in one, even
// after a query. It also installs a default sender and no editors.
TEST(ClientUrl, NewClientAppendsSlashToTheTextOnly) {
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"", "/"}, {"http://h", "http://h/"}, {"http://h/api/", "http://h/api/"}, {"http://h/api?x=1", "http://h/api?x=1/"}};
  for (const auto& [in, want] : cases) {
    auto [client, err] = apispec::NewClient(in);
    ASSERT_FALSE(err);
    EXPECT_EQ(client->Server, want);
    EXPECT_NE(client->Client, nullptr) << "default sender installed";
    EXPECT_TRUE(client->RequestEditors.empty());
  }
}

TEST(ClientUrl, BuilderGivenBaseWithoutSlashReplacesLastSegment) {
  // The request builders take the base as given, without NewClient's slash. So "quorvels" replaces
  // the last segment "api", as in ordinary relative resolution.
  auto [req, err] = apispec::NewPostQuorvelsRequest("http://h/api", {});
  ASSERT_FALSE(err);
  EXPECT_EQ(req->URL, "http://h/quorvels");
}

TEST(ClientUrl, UnparsableBaseFailsBeforeSending) {
  // NewClient accepts each base, but the operation fails to parse it. The four bases have a bad
  // percent escape, a port above 65535, a control byte, and an escape cut short. The failure comes
  // before the doer, so nothing is recorded.
  for (std::string base : {std::string("http://h/%zz"), std::string("http://h:99999/"), std::string("http://h/a\x01" "b"), std::string("http://h/%4")}) {
    SCOPED_TRACE(base);
    auto doer = std::make_shared<FakeDoer>();
    auto [client, err] = apispec::NewClient(base, {WithDoer(doer)});
    ASSERT_FALSE(err) << "NewClient does not parse the URL";
    auto [resp, opErr] = client->PostQuorvelsToken(Context::Background(), 1, {.DeviceIdentifier = "d"});
    EXPECT_TRUE(opErr);
    EXPECT_EQ(resp, nullptr);
    EXPECT_TRUE(doer->sent.empty());
  }
}

TEST(ClientUrl, EmptyBaseFailsInTheDefaultSender) {
  // With an empty base the request URL is the bare path "/quorvels". Building the request
  // succeeds, and the error comes from the default sender.
  auto [client, err] = apispec::NewClient("");
  ASSERT_FALSE(err);
  EXPECT_EQ(client->Server, "/");
  auto [resp, opErr] = client->PostQuorvels(Context::Background(), {});
  EXPECT_TRUE(opErr);
  EXPECT_EQ(resp, nullptr);
}

// ---- bodies ----

std::string sentBody(const std::function<void(const apispec::Client&)>& call) {
  // Runs one call on a client with a recording doer and returns the body that was sent. It also
  // checks that the request is a POST whose only header is Content-Type: application/json.
  auto doer = std::make_shared<FakeDoer>();
  auto [client, err] = apispec::NewClient("http://h/", {WithDoer(doer)});
  call(*client);
  if (doer->sent.size() != 1) {
    ADD_FAILURE() << "nothing sent";
    return {};
  }
  EXPECT_EQ(doer->sent[0].Method, "POST");
  EXPECT_EQ(doer->sent[0].Header.Get("Content-Type"), "application/json");
  EXPECT_EQ(doer->sent[0].Header.Fields().size(), 1u) << "no header besides Content-Type";
  return doer->sent[0].Body;
}

TEST(ClientBody, EnrolmentBodyIsTwoBytes) {
  EXPECT_EQ(sentBody([](const apispec::Client& c) { c.PostQuorvels(Context::Background(), {}); }), "{}");
}

TEST(ClientBody, TokenBodyEscapes) {
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"dev-1", R"({"deviceIdentifier":"dev-1"})"},
      {"", R"({"deviceIdentifier":""})"},
      {"a<b>c&d", R"({"deviceIdentifier":"a\u003cb\u003ec\u0026d"})"},
      {"a\nb", R"({"deviceIdentifier":"a\nb"})"},
      {"a\x1f" "b", R"({"deviceIdentifier":"a\u001fb"})"},
      {std::string("\0", 1), R"({"deviceIdentifier":"\u0000"})"},
      {"\b\f\t\r\x7f", R"({"deviceIdentifier":"\u0008\u000c\t\r)" "\x7f" R"("})"},
      {"q\"s\\", R"({"deviceIdentifier":"q\"s\\"})"},
      {"a/b", R"({"deviceIdentifier":"a/b"})"},
      {"caf\xC3\xA9 \xF0\x9F\x98\x80", "{\"deviceIdentifier\":\"caf\xC3\xA9 \xF0\x9F\x98\x80\"}"},
      {"a\xE2\x80\xA8" "b\xE2\x80\xA9", R"({"deviceIdentifier":"a\u2028b\u2029"})"},
      {"a\xFF" "b", R"({"deviceIdentifier":"a\ufffdb"})"},
      // Each byte that is not part of a valid sequence: a cut sequence, an
      // encoded surrogate, an overlong form.
      {"\xE2\x82" "x", R"({"deviceIdentifier":"\ufffd\ufffdx"})"},
      {"\xED\xA0\x80", R"({"deviceIdentifier":"\ufffd\ufffd\ufffd"})"},
      {"\xC0\xAF", R"({"deviceIdentifier":"\ufffd\ufffd"})"},
  };
  for (const auto& [id, want] : cases) {
    SCOPED_TRACE(want);
    EXPECT_EQ(sentBody([&](const apispec::Client& c) {
                c.PostQuorvelsToken(Context::Background(), 42, {.DeviceIdentifier = id});
              }),
              want);
  }
}

TEST(ClientBody, PeripheralBodyKeyOrderAndName) {
  // Name is optional. Any value, even an empty string, is written, while nullopt leaves the key
  // out. Keys always appear as identifier, name, type.
  auto body = [](std::optional<std::string> name) {
    return sentBody([&](const apispec::Client& c) {
      c.PostQuorvelsPeripherals(Context::Background(), 42,
                                {.Identifier = "42-0416-5011", .Name = name, .Type = "RECEIPT_PRINTER"});
    });
  };
  EXPECT_EQ(body(std::string("Printer <1>")),
            R"({"identifier":"42-0416-5011","name":"Printer \u003c1\u003e","type":"RECEIPT_PRINTER"})");
  EXPECT_EQ(body(std::string()), R"({"identifier":"42-0416-5011","name":"","type":"RECEIPT_PRINTER"})");
  EXPECT_EQ(body(std::nullopt), R"({"identifier":"42-0416-5011","type":"RECEIPT_PRINTER"})");
}

TEST(ClientBody, OpenObjectKeysInByteOrder) {
  apispec::PostQuorvelsJSONRequestBody body;
  // An open-object body is written with its keys sorted by byte value, so "Z" (0x5A) comes before
  // "a" and "b". The non-ASCII key comes last because its first byte is above 0x7F. Escaping also
  // applies inside nested values.
  body["b"] = 1;
  body["a"] = "x&y";
  body["\xC3\xA9"] = nullptr;
  body["Z"] = nlohmann::json::array({true, 2.5, nlohmann::json::object({{"k", "<"}})});
  auto [text, err] = apispec::WriteJSON(body);
  ASSERT_FALSE(err);
  EXPECT_EQ(text, "{\"Z\":[true,2.5,{\"k\":\"\\u003c\"}],\"a\":\"x\\u0026y\",\"b\":1,\"\xC3\xA9\":null}");
}

TEST(ClientBody, ValueJsonCannotExpressSendsNothing) {
  auto doer = std::make_shared<FakeDoer>();
  auto [client, err] = apispec::NewClient("http://h/", {WithDoer(doer)});
  apispec::PostQuorvelsJSONRequestBody body;
  // NaN has no JSON form, so writing the body fails. The operation returns that error before the
  // doer is reached.
  body["x"] = std::nan("");
  auto [resp, opErr] = client->PostQuorvels(Context::Background(), body);
  EXPECT_TRUE(opErr);
  EXPECT_EQ(resp, nullptr);
  EXPECT_TRUE(doer->sent.empty());
}

// ---- editors and options ----

TEST(ClientEditors, ClientEditorsRunBeforePerCallEditors) {
  // Editors added through WithRequestEditorFn run before the per-call ones. The per-call editor
  // already sees the Authorization header the client editor set, and both headers reach the doer.
  auto doer = std::make_shared<FakeDoer>();
  std::vector<std::string> order;
  auto [client, err] = apispec::NewClient(
      "http://h/", {WithDoer(doer), apispec::WithRequestEditorFn([&](const Context&, apispec::Request& req) {
                      order.push_back("client");
                      req.Header.Set("Authorization", "Bearer tok");
                      return common::Error();
                    })});
  ASSERT_FALSE(err);
  ASSERT_EQ(client->RequestEditors.size(), 1u);
  auto [resp, opErr] = client->PostQuorvelsPeripherals(
      Context::Background(), 42, {.Identifier = "i", .Name = {}, .Type = "CASH_DRAWER"},
      {[&](const Context&, apispec::Request& req) {
        order.push_back("call");
        EXPECT_EQ(req.Header.Get("Authorization"), "Bearer tok");
        req.Header.Set("X-Call", "1");
        return common::Error();
      }});
  ASSERT_FALSE(opErr);
  ASSERT_NE(resp, nullptr);
  EXPECT_EQ(order, (std::vector<std::string>{"client", "call"}));
  ASSERT_EQ(doer->sent.size(), 1u);
  EXPECT_EQ(doer->sent[0].Header.Get("Authorization"), "Bearer tok");
  EXPECT_EQ(doer->sent[0].Header.Get("X-Call"), "1");
}

TEST(ClientEditors, FailingEditorStopsTheRestAndSendsNothing) {
  // Editors run in sequence and the first error ends the call. When the client editor fails,
  // neither per-call editor runs. When the first per-call editor fails, the second does not run.
  // The error text comes back unchanged and nothing is sent.
  for (bool failClient : {true, false}) {
    SCOPED_TRACE(failClient ? "client editor fails" : "per-call editor fails");
    auto doer = std::make_shared<FakeDoer>();
    std::vector<std::string> order;
    auto [client, err] = apispec::NewClient(
        "http://h/", {WithDoer(doer), apispec::WithRequestEditorFn([&](const Context&, apispec::Request&) {
                        order.push_back("client");
                        return failClient ? common::Error("client editor broke") : common::Error();
                      })});
    auto [resp, opErr] = client->PostQuorvels(Context::Background(), {},
                                              {[&](const Context&, apispec::Request&) {
                                                 order.push_back("call");
                                                 return failClient ? common::Error() : common::Error("call editor broke");
                                               },
                                               [&](const Context&, apispec::Request&) {
                                                 order.push_back("second call");
                                                 return common::Error();
                                               }});
    EXPECT_EQ(resp, nullptr);
    EXPECT_EQ(opErr.Text(), failClient ? "client editor broke" : "call editor broke");
    std::vector<std::string> want = {"client"};
    if (!failClient) want.push_back("call");
    EXPECT_EQ(order, want);
    EXPECT_TRUE(doer->sent.empty());
  }
}

TEST(ClientEditors, EditorsAreGivenTheCallsContext) {
  auto doer = std::make_shared<FakeDoer>();
  // Only a token from a real stop_source reports stop_possible. That marks this call's context as
  // the one passed to the editor, stored in req.Ctx, and carried to the doer.
  std::stop_source stop;
  Context ctx;
  ctx.Cancel = stop.get_token();
  bool seen = false;
  auto [client, err] = apispec::NewClient("http://h/", {WithDoer(doer)});
  client->PostQuorvels(ctx, {}, {[&](const Context& c, apispec::Request& req) {
                         seen = c.Cancel.stop_possible() && req.Ctx.Cancel.stop_possible();
                         return common::Error();
                       }});
  EXPECT_TRUE(seen);
  ASSERT_EQ(doer->sent.size(), 1u);
  EXPECT_TRUE(doer->sent[0].Ctx.Cancel.stop_possible());
}

TEST(ClientOptions, FailingOptionStopsNewClient) {
  bool secondApplied = false;
  // Options apply in order and the first error ends NewClient. No client is returned and the later
  // option never runs.
  auto [client, err] = apispec::NewClient(
      "http://h/", {[](apispec::Client&) { return common::Error("option broke"); },
                    [&](apispec::Client&) {
                      secondApplied = true;
                      return common::Error();
                    }});
  EXPECT_EQ(client, nullptr);
  EXPECT_EQ(err.Text(), "option broke");
  EXPECT_FALSE(secondApplied);
}

TEST(ClientOptions, OptionsApplyInOrderAndKeepTheirSender) {
  auto doer = std::make_shared<FakeDoer>();
  std::vector<int> order;
  auto [client, err] = apispec::NewClient(
      "http://h", {WithDoer(doer), apispec::WithRequestEditorFn([&](const Context&, apispec::Request&) {
                     order.push_back(1);
                     return common::Error();
                   }),
                   apispec::WithRequestEditorFn([&](const Context&, apispec::Request&) {
                     order.push_back(2);
                     return common::Error();
                   })});
  ASSERT_FALSE(err);
  // The sender installed by WithDoer is the one the client keeps.
  EXPECT_EQ(client->Client, doer);
  client->PostQuorvels(Context::Background(), {});
  // Editors from separate options run in the order the options were given.
  EXPECT_EQ(order, (std::vector<int>{1, 2}));
}

TEST(ClientReply, AnyStatusIsAResponseLeftUnread) {
  // The client does not act on the status or the body. 200, 400 and 500 all return a response with
  // no error, and its body can still be read.
  for (int status : {200, 400, 500}) {
    auto doer = std::make_shared<FakeDoer>();
    doer->status = status;
    doer->body = "not even json";
    auto [client, err] = apispec::NewClient("http://h/", {WithDoer(doer)});
    auto [resp, opErr] = client->PostQuorvelsToken(Context::Background(), 1, {.DeviceIdentifier = "d"});
    ASSERT_FALSE(opErr);
    ASSERT_NE(resp, nullptr);
    EXPECT_EQ(resp->StatusCode, status);
    char buf[64];
    // StringBody returns this 13-byte body in one read of up to 64 bytes, as the test expects.
    auto [n, readErr] = resp->Body->Read(buf, sizeof buf);
    EXPECT_EQ(std::string(buf, n), "not even json") << "the body is handed back whole";
  }
}

}  // namespace
