// Registration with the cloud, against the cloud stand-in on loopback
// (tests/fixtures/cloud_stub.py), and the recording of a registered
// peripheral in the settings file.
#include "peripheral/registration.h"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "peripheral/peripheral.h"
#include "quorvel/settings_file.h"
#include "support/cloud_stub.h"
#include "peripheral_fixtures.h"
#include "support/test_support.h"

namespace {

using peripheral::Peripheral;
using testsupport::CloudStub;
using testsupport::StubReply;

// Reply of a successful registration, decoded field by field into the returned record.
const std::string okBody =
    R"({"quorvelPeripheralId":5,"identifier":"7-1a2b-3c4d","name":"Drawer","status":"AVAILABLE","type":"CASH_DRAWER"})";

// Sets only the appliance id, token and API base; the requests go to /quorvels/<id>/peripherals
// under CoreApiUrl.
quorvel::Config settings(const CloudStub& stub, std::string token = "tok-123") {
  quorvel::Config c;
  c.QuorvelId = 42;
  c.Token = std::move(token);
  c.CoreApiUrl = stub.URL("/api");
  return c;
}

// RegisterDevice posts the identifier, name and wire type as JSON with a Bearer token header and
// decodes the reply into the returned record. An absent error field leaves Error empty, and
// nothing is logged.
TEST(RegisterDevice, SendsTheRecordWithTheBearerToken) {
  CloudStub stub;
  stub.Script("POST", "/api/quorvels/42/peripherals", StubReply{200, okBody, {}});
  auto p = peripheraltest::DrawerRecord();
  p.Name = "Drawer";
  testsupport::LogCapture log;
  auto [record, err] = p.RegisterDevice(settings(stub));
  ASSERT_FALSE(err) << err.Text();
  EXPECT_EQ(record.QuorvelPeripheralId, 5);
  EXPECT_EQ(record.Identifier, "7-1a2b-3c4d");
  EXPECT_EQ(record.Name, "Drawer");
  EXPECT_EQ(record.Status, "AVAILABLE");
  EXPECT_EQ(record.Type, "CASH_DRAWER");
  EXPECT_FALSE(record.Error.has_value());

  auto requests = stub.Requests();
  ASSERT_EQ(requests.size(), 1u);
  const auto& r = requests[0];
  EXPECT_EQ(r.Method, "POST");
  // The settings' appliance id in the path, the record's in the identifier.
  EXPECT_EQ(r.Path, "/api/quorvels/42/peripherals");
  EXPECT_EQ(r.Header("Authorization"), "Bearer tok-123");
  EXPECT_EQ(r.Header("Content-Type"), "application/json");
  EXPECT_EQ(r.Body, R"({"identifier":"7-1a2b-3c4d","name":"Drawer","type":"CASH_DRAWER"})");
  EXPECT_TRUE(log.Messages().empty());
}

// An empty token still produces the header, and an empty name is sent as an empty string rather
// than left out.
TEST(RegisterDevice, EmptyTokenAndEmptyNameAreStillSent) {
  CloudStub stub;
  stub.Script("POST", "/api/quorvels/42/peripherals", StubReply{200, okBody, {}});
  auto p = peripheraltest::DrawerRecord();
  auto [record, err] = p.RegisterDevice(settings(stub, ""));
  ASSERT_FALSE(err) << err.Text();
  auto requests = stub.Requests();
  ASSERT_EQ(requests.size(), 1u);
  auto auth = requests[0].Header("Authorization");
  ASSERT_TRUE(auth.has_value());
  // The word, one blank and nothing after it.
  EXPECT_EQ(*auth, "Bearer ");
  EXPECT_EQ(requests[0].Body, R"({"identifier":"7-1a2b-3c4d","name":"","type":"CASH_DRAWER"})");
}

// Only the four exact lower-case indicators map to their upper-case wire names. Any other text,
// including other casings, HID, LP, empty text and a trailing blank, is sent as unknown_type, and
// the request still succeeds.
TEST(RegisterDevice, WireTypes) {
  CloudStub stub;
  stub.Script("POST", "/api/quorvels/42/peripherals", StubReply{200, okBody, {}});
  const std::vector<std::pair<std::string, std::string>> table = {
      {"cash_drawer", "CASH_DRAWER"},         {"receipt_printer", "RECEIPT_PRINTER"},
      {"regular_printer", "REGULAR_PRINTER"}, {"barcode_printer", "BARCODE_PRINTER"},
      {"Cash_Drawer", "unknown_type"},        {"CASH_DRAWER", "unknown_type"},
      {"HID", "unknown_type"},                {"LP", "unknown_type"},
      {"", "unknown_type"},                   {"cash_drawer ", "unknown_type"},
  };
  for (const auto& [indicator, wire] : table) {
    auto p = peripheraltest::DrawerRecord();
    p.TypeIndicator = indicator;
    auto [record, err] = p.RegisterDevice(settings(stub));
    EXPECT_FALSE(err) << indicator;
  }
  auto requests = stub.Requests();
  ASSERT_EQ(requests.size(), table.size());
  for (std::size_t i = 0; i < table.size(); ++i) {
    auto body = nlohmann::json::parse(requests[i].Body);
    // Each request body is parsed back so only its type field is compared, row by row in table
    // order.
    EXPECT_EQ(body.at("type"), table[i].second) << table[i].first;
  }
}

// The HTTP status is not checked: 401, 500 and 404 replies are decoded like 200, and their error
// field lands in record.Error with no error returned.
TEST(RegisterDevice, StatusIsNotLookedAt) {
  CloudStub stub;
  for (int status : {401, 500, 404}) {
    stub.Script("POST", "/api/quorvels/42/peripherals",
                StubReply{status, R"({"error":"NO_REPLY_FROM_DEVICE","identifier":"x"})", {}});
    auto [record, err] = peripheraltest::DrawerRecord().RegisterDevice(settings(stub));
    EXPECT_FALSE(err) << status << " " << err.Text();
    EXPECT_EQ(record.Identifier, "x") << status;
    EXPECT_EQ(record.Error, std::optional<std::string>("NO_REPLY_FROM_DEVICE")) << status;
  }
}

// A body that does not decode is returned as the error. An empty body gives EOF whatever the
// status, a cut-off object gives unexpected EOF, and plain text gives some error.
TEST(RegisterDevice, BodiesThatDoNotReadAreErrors) {
  CloudStub stub;
  struct Case {
    int status;
    std::string body;
    std::string error;  // empty: any error
  };
  for (const auto& c : std::vector<Case>{
           {200, "", "EOF"},
           {401, "", "EOF"},
           {401, "unauthorized", ""},
           {200, R"({"name":"n")", "unexpected EOF"},
       }) {
    stub.Script("POST", "/api/quorvels/42/peripherals", StubReply{c.status, c.body, {}});
    auto [record, err] = peripheraltest::DrawerRecord().RegisterDevice(settings(stub));
    EXPECT_TRUE(err) << c.body;
    if (!c.error.empty()) {
      EXPECT_EQ(err.Text(), c.error) << c.body;
    }
  }
  // A field of the wrong kind: the rest is still read.
  stub.Script("POST", "/api/quorvels/42/peripherals",
              StubReply{200, R"({"quorvelPeripheralId":"five","name":"kept"})", {}});
  // A wrong type for quorvelPeripheralId still returns the fields that did decode, here the name,
  // alongside the error.
  auto [partial, typeErr] = peripheraltest::DrawerRecord().RegisterDevice(settings(stub));
  EXPECT_TRUE(typeErr);
  EXPECT_EQ(partial.Name, "kept");
}

// The stub is destroyed before the call, so the connection fails and RegisterDevice returns an
// error with a default record.
TEST(RegisterDevice, NoServerIsATransportError) {
  std::string url;
  {
    CloudStub stub;
    url = stub.URL();
  }  // the stand-in is gone: nothing listens on its port any more
  quorvel::Config c;
  c.QuorvelId = 42;
  c.CoreApiUrl = url;
  auto [record, err] = peripheraltest::DrawerRecord().RegisterDevice(c);
  EXPECT_TRUE(err);
  EXPECT_EQ(record, apispec::QuorvelPeripheralResponse{});
}

// Against the enrolling stub with the matching token, the returned record carries the identifier,
// name and type that were sent.
TEST(RegisterDevice, AgainstAnEnrollingCloud) {
  CloudStub stub({"--enrol", "--token", "tok-9"});
  auto p = peripheraltest::DrawerRecord();
  p.Name = "Till drawer";
  auto [record, err] = p.RegisterDevice(settings(stub, "tok-9"));
  ASSERT_FALSE(err) << err.Text();
  EXPECT_EQ(record.Identifier, "7-1a2b-3c4d");
  EXPECT_EQ(record.Name, "Till drawer");
  EXPECT_EQ(record.Type, "CASH_DRAWER");
}

// NewClient installs one request editor that adds the bearer header, and stores the server URL
// with a trailing slash. An editor passed with a single call runs after it and already sees the
// header.
TEST(NewClient, EveryRequestCarriesTheBearerHeader) {
  CloudStub stub;
  stub.Script("*", "/quorvels/3", StubReply{200, "{}", {}});
  auto [client, err] = peripheral::NewClient(stub.URL(), "abc");
  ASSERT_FALSE(err);
  ASSERT_NE(client, nullptr);
  EXPECT_EQ(client->RequestEditors.size(), 1u);
  EXPECT_EQ(client->Server, stub.URL() + "/");
  // An editor given with the call runs after it and can still see it.
  apispec::RequestEditorFn later = [](const apispec::Context&, apispec::Request& req) {
    req.Header.Set("X-Saw", req.Header.Get("Authorization").value_or("none"));
    return common::Error();
  };
  auto [resp, sendErr] = client->PostQuorvelsToken(apispec::Context::Background(), 3, {"dev"}, {later});
  ASSERT_FALSE(sendErr) << sendErr.Text();
  // The response body is closed before the recorded requests are read.
  resp->Body->Close();
  auto requests = stub.Requests();
  ASSERT_EQ(requests.size(), 1u);
  EXPECT_EQ(requests[0].Header("Authorization"), "Bearer abc");
  EXPECT_EQ(requests[0].Header("X-Saw"), "Bearer abc");
}

// --- the settings file ---

TEST(AddPeripheralToConfig, AppendsTheKeyAndRewritesTheFile) {
  // CreateConfig makes quorvel.conf in the current directory, here the temporary one.
  testsupport::TempDir dir;
  testsupport::ScopedChdir cd(dir.Path());
  ASSERT_FALSE(quorvel::CreateConfig());
  quorvel::Config c;
  c.Identifier = "dev-1";
  c.ActivationCode = "CODE";
  c.QuorvelId = -42;
  c.ConnectionString = "amqp://u:p@h/";
  c.Peripherals = {"04b80e15"};
  c.Token = "tok";
  c.CoreApiUrl = "http://never.written/";
  auto p = peripheraltest::DrawerRecord();
  // AddPeripheralToConfig appends the record's key to a copy of the config and rewrites the whole
  // file. The expected text has no line for CoreApiUrl, so that field is not written.
  EXPECT_FALSE(p.AddPeripheralToConfig(c));
  EXPECT_EQ(testsupport::ReadFile(dir.Path() / "quorvel.conf"),
            "QUORVEL_IDENTIFIER=dev-1\n"
            "QUORVEL_ACTIVATION_CODE=CODE\n"
            "QUORVEL_QUORVEL_ID=-42\n"
            "QUORVEL_CONNECTION_STRING=amqp://u:p@h/\n"
            "QUORVEL_PERIPHERALS=04b80e15,1a2b3c4d\n"
            "QUORVEL_TOKEN=tok\n");
  // The caller's record is a copy; the key is written again when listed.
  EXPECT_EQ(c.Peripherals, std::vector<std::string>{"04b80e15"});
  c.Peripherals.push_back("1a2b3c4d");
  // No duplicate check is made, so a key already in the list is written a second time.
  EXPECT_FALSE(p.AddPeripheralToConfig(c));
  EXPECT_NE(testsupport::ReadFile(dir.Path() / "quorvel.conf").find("QUORVEL_PERIPHERALS=04b80e15,1a2b3c4d,1a2b3c4d\n"),
            std::string::npos);
}

// Without an existing quorvel.conf the call returns an error and does not create the file.
TEST(AddPeripheralToConfig, MissingFileIsAnError) {
  testsupport::TempDir dir;
  testsupport::ScopedChdir cd(dir.Path());
  testsupport::LogCapture log;
  quorvel::Config c;
  EXPECT_TRUE(peripheraltest::DrawerRecord().AddPeripheralToConfig(c));
  EXPECT_FALSE(std::filesystem::exists(dir.Path() / "quorvel.conf"));
}

}  // namespace
