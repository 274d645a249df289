/*
 * Makes the appliance's own cloud calls: an online probe, enrolment, and two uses of the token
 * endpoint. Every call builds a fresh client from config.CoreApiUrl. readReply is the one place
 * where a reply body is decoded and then closed. PollingConnectionString and QuorvelToken send the
 * identical request built by tokenRequestBody. The first hands every failure to its caller so that
 * polling can go on, while the second ends the process.
 */
#include "quorvel/cloud.h"

#include <chrono>
#include <cstdio>
#include <cstdlib>

#include "common/log.h"

namespace quorvel {

namespace {

// Both limits apply only to the probe's own HTTP client; the other calls use apispec::NewClient
// without them.
constexpr std::chrono::milliseconds phoneHomeTimeout{5000};
constexpr int phoneHomeMaxRequests = 10;

// Reads the reply's body into the record and closes it.
template <class T>
common::Error readReply(apispec::Response& resp, T& record) {
  // Closing straight after the read, whatever its result, means no caller path leaves the body
  // open.
  common::Error err = apispec::ReadJSON(*resp.Body, record);
  resp.Body->Close();
  return err;
}

apispec::PostQuorvelsTokenJSONRequestBody tokenRequestBody(const Config& config) {
  return {.DeviceIdentifier = config.Identifier};
}

}  // namespace

bool CanPhoneHome(Config config) {
  apispec::HttpClient client(apispec::HttpClientOptions{
      .Timeout = phoneHomeTimeout, .MaxRequests = phoneHomeMaxRequests, .HeaderOnly = true});
  apispec::Request req;
  req.Method = "GET";
  req.URL = config.CoreApiUrl;
  auto [resp, err] = client.Do(req);
  if (err) return false;
  // Only the arrival of a reply matters here: its body is closed without being read and its status
  // is never examined.
  resp->Body->Close();
  return true;
}

std::pair<apispec::QuorvelAutoRegisterResponse, common::Error> RegisterQuorvel(Config config) {
  auto [client, clientErr] = apispec::NewClient(config.CoreApiUrl);
  (void)clientErr;  // without options it cannot fail
  apispec::QuorvelAutoRegisterResponse record;
  // The enrolment request carries an empty JSON object.
  auto [resp, err] = client->PostQuorvels(apispec::Context::Background(), apispec::PostQuorvelsJSONRequestBody{});
  if (err) {
    common::Log(err);
    return {record, err};
  }
  if (auto readErr = readReply(*resp, record)) {
    common::Log(readErr);
    return {record, readErr};
  }
  return {record, {}};
}

std::pair<std::string, common::Error> PollingConnectionString(Config config) {
  auto [client, clientErr] = apispec::NewClient(config.CoreApiUrl);
  (void)clientErr;
  auto [resp, err] =
      client->PostQuorvelsToken(apispec::Context::Background(), config.QuorvelId, tokenRequestBody(config));
  if (err) return {std::string(), err};
  apispec::QuorvelTokenResponse record;
  if (auto readErr = readReply(*resp, record)) return {std::string(), readErr};
  // A reply that decodes but carries an empty connection string counts as not ready yet rather
  // than as a hard failure.
  if (record.ConnectionString.empty())
    return {std::string(), common::Error("no connection string found, continuing polling")};
  return {record.ConnectionString, {}};
}

std::string QuorvelToken(Config config) {
  auto [client, clientErr] = apispec::NewClient(config.CoreApiUrl);
  (void)clientErr;
  auto [resp, err] =
      client->PostQuorvelsToken(apispec::Context::Background(), config.QuorvelId, tokenRequestBody(config));
  apispec::QuorvelTokenResponse record;
  // The body is read only when the request itself succeeded, so resp is never dereferenced after a
  // transport error; both kinds of error reach the same exit.
  if (!err) err = readReply(*resp, record);
  if (err) {
    common::Log(err);
    // Nothing else is waited for: the other tasks end with the process.
    std::fflush(nullptr);
    // _Exit skips atexit handlers and static destructors, so the flush just before it is what gets
    // the logged line written out.
    std::_Exit(1);
  }
  return record.QuorvelToken;
}

}  // namespace quorvel
