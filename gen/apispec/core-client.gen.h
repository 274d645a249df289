#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "apispec/http.h"
#include "common/error.h"

// Client of the Halvmark cloud service's HTTP API: the three operations the
// appliance calls, their request builders and the records on the wire.
//
// The module logs nothing, keeps no state between calls and retries nothing.
// An operation sends one POST and hands back the raw reply without looking at
// its status, headers or body; reading the body (apispec::ReadJSON) and
// closing it is the caller's work.
namespace apispec {

using QuorvelId = std::int32_t;

// Enumerations of the API: plain texts, never checked against their values.
using QuorvelPeripheralTypeENUM = std::string;    // CASH_DRAWER, RECEIPT_PRINTER, REGULAR_PRINTER, BARCODE_PRINTER
using QuorvelPeripheralErrorENUM = std::string;   // PAPERJAM, BONG_OUT_OF_PAPER, A4_OUT_OF_PAPER, NO_REPLY_FROM_DEVICE
using QuorvelPeripheralStatusENUM = std::string;  // AVAILABLE, UNAVAILABLE, ERROR, DISABLED
using DeviceAuthorizationStatusENUM = std::string;  // slow_down, authorization_pending, access_denied, expired_token

// Request bodies. Fields are written in declaration order.

// Enrolment: an open object, keys written in ascending byte order. The
// appliance always sends it empty ({}).
using PostQuorvelsJSONRequestBody = std::map<std::string, nlohmann::json>;

struct PostQuorvelsTokenJSONRequestBody {
  std::string DeviceIdentifier{};  // "deviceIdentifier"
};

struct PostQuorvelsPeripheralsJSONRequestBody {
  std::string Identifier{};                // "identifier"
  std::optional<std::string> Name{};       // "name": written when present, even empty
  QuorvelPeripheralTypeENUM Type{};        // "type"
};

// Reply bodies (what the API gives with status 200).

struct QuorvelAutoRegisterResponse {
  std::string ActivationCode;    // "activationCode"
  std::string DeviceIdentifier;  // "deviceIdentifier"
  std::int32_t QuorvelId = 0;    // "quorvelId"

  friend bool operator==(const QuorvelAutoRegisterResponse&, const QuorvelAutoRegisterResponse&) = default;
};

struct QuorvelTokenResponse {
  std::string ConnectionString;  // "connectionString"
  std::int32_t QuorvelId = 0;    // "quorvelId"
  std::string QuorvelToken;      // "quorvelToken"

  friend bool operator==(const QuorvelTokenResponse&, const QuorvelTokenResponse&) = default;
};

struct QuorvelPeripheralResponse {
  std::optional<QuorvelPeripheralErrorENUM> Error;  // "error"
  std::int32_t QuorvelPeripheralId = 0;             // "quorvelPeripheralId"
  std::string Identifier;                           // "identifier"
  std::string Name;                                 // "name"
  QuorvelPeripheralStatusENUM Status;               // "status"
  QuorvelPeripheralTypeENUM Type;                   // "type"

  friend bool operator==(const QuorvelPeripheralResponse&, const QuorvelPeripheralResponse&) = default;
};

// Writing bodies: compact JSON, keys in field order, <, >, &, U+2028, U+2029
// and control characters escaped, \ufffd for each byte that is not valid
// UTF-8. Fails only for a value JSON cannot express (NaN, infinities).
std::pair<std::string, common::Error> WriteJSON(const PostQuorvelsJSONRequestBody& body);
std::pair<std::string, common::Error> WriteJSON(const PostQuorvelsTokenJSONRequestBody& body);
std::pair<std::string, common::Error> WriteJSON(const PostQuorvelsPeripheralsJSONRequestBody& body);

// Reading a reply body into a fresh record, whatever the status code:
// - the first JSON value only (after blanks); what follows is never read;
// - empty body: error "EOF"; body ending inside the value: "unexpected EOF";
//   not JSON: a syntax error (the texts never quote the body); a read error
//   of the body is returned as it is. In these cases no field is set;
// - null: nothing set, no error; any other non-object: a type error;
// - keys matched exactly, else without regard to case; unknown keys skipped;
//   a key given twice keeps its last value;
// - texts: JSON strings only, invalid UTF-8 and lone surrogates become U+FFFD;
//   integers: whole numbers within 32 bits only (5.0, 1e2 and 2147483648 are
//   type errors); null leaves a field as it is (the optional Error: absent);
// - after a type error the rest is still read and set, and the first type
//   error is returned with the partly filled record.
// The body is not closed here.
common::Error ReadJSON(ResponseBody& body, QuorvelAutoRegisterResponse& out);
common::Error ReadJSON(ResponseBody& body, QuorvelTokenResponse& out);
common::Error ReadJSON(ResponseBody& body, QuorvelPeripheralResponse& out);

// May change a request before it is sent (set a header). A failed error stops
// the operation before anything is sent.
using RequestEditorFn = std::function<common::Error(const Context& ctx, Request& req)>;

struct Client;
// Applied by NewClient to the Client being made.
using ClientOption = std::function<common::Error(Client& client)>;

// A client of the API. Made by NewClient for one cloud request and not
// changed after; its operations may run on several threads at once.
struct Client {
  // The base URL of the API; always ends in "/".
  std::string Server;
  // The sender of every request of this client.
  std::shared_ptr<HttpRequestDoer> Client;
  // Run in order on every request before it is sent.
  std::vector<RequestEditorFn> RequestEditors;

  // POST ./quorvels: enrolment.
  std::pair<std::unique_ptr<Response>, common::Error> PostQuorvels(
      const Context& ctx, const PostQuorvelsJSONRequestBody& body,
      const std::vector<RequestEditorFn>& reqEditors = {}) const;
  // POST ./quorvels/{quorvelId}: connection string and bearer token.
  std::pair<std::unique_ptr<Response>, common::Error> PostQuorvelsToken(
      const Context& ctx, QuorvelId quorvelId, const PostQuorvelsTokenJSONRequestBody& body,
      const std::vector<RequestEditorFn>& reqEditors = {}) const;
  // POST ./quorvels/{quorvelId}/peripherals: registration of one peripheral.
  std::pair<std::unique_ptr<Response>, common::Error> PostQuorvelsPeripherals(
      const Context& ctx, QuorvelId quorvelId, const PostQuorvelsPeripheralsJSONRequestBody& body,
      const std::vector<RequestEditorFn>& reqEditors = {}) const;

 private:
  // The client's editors, then additionalEditors; the first failure stops.
  common::Error applyEditors(const Context& ctx, Request& req,
                             const std::vector<RequestEditorFn>& additionalEditors) const;
  std::pair<std::unique_ptr<Response>, common::Error> send(
      const Context& ctx, std::pair<std::unique_ptr<Request>, common::Error> built,
      const std::vector<RequestEditorFn>& reqEditors) const;
};

// Makes a Client: applies the options in order (the first failure gives no
// Client and its error), appends "/" to the server text when it lacks one,
// and installs the default sender (HttpClient, no overall time limit) when no
// option gave one. The URL is neither parsed nor checked here.
std::pair<std::unique_ptr<Client>, common::Error> NewClient(std::string server,
                                                            const std::vector<ClientOption>& opts = {});

// An option that appends fn to the Client's RequestEditors; never fails.
ClientOption WithRequestEditorFn(RequestEditorFn fn);

// Request builders. The JSON builders write the body and hand it on with the
// content type "application/json". A builder that fails gives no request:
// a base URL that cannot be parsed, a path that cannot be resolved.
std::pair<std::unique_ptr<Request>, common::Error> NewPostQuorvelsRequest(
    std::string_view server, const PostQuorvelsJSONRequestBody& body);
std::pair<std::unique_ptr<Request>, common::Error> NewPostQuorvelsRequestWithBody(
    std::string_view server, std::string_view contentType, std::string body);
std::pair<std::unique_ptr<Request>, common::Error> NewPostQuorvelsTokenRequest(
    std::string_view server, QuorvelId quorvelId, const PostQuorvelsTokenJSONRequestBody& body);
std::pair<std::unique_ptr<Request>, common::Error> NewPostQuorvelsTokenRequestWithBody(
    std::string_view server, QuorvelId quorvelId, std::string_view contentType, std::string body);
std::pair<std::unique_ptr<Request>, common::Error> NewPostQuorvelsPeripheralsRequest(
    std::string_view server, QuorvelId quorvelId, const PostQuorvelsPeripheralsJSONRequestBody& body);
std::pair<std::unique_ptr<Request>, common::Error> NewPostQuorvelsPeripheralsRequestWithBody(
    std::string_view server, QuorvelId quorvelId, std::string_view contentType, std::string body);

}  // namespace apispec
