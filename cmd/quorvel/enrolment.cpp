#include "cmd/quorvel/enrolment.h"

#include "cmd/quorvel/settings_store.h"
#include "cmd/quorvel/shared_state.h"
#include "common/log.h"
#include "quorvel/cloud.h"

namespace agent {
namespace {

constexpr const char* noInternet = "No internet connection";

}  // namespace

bool isOnline(SharedState& shared) {
  if (quorvel::CanPhoneHome(CurrentConfig())) return true;
  common::Log(noInternet);
  auto printer = shared.Lineprint();
  if (printer.CanPrint) printer.Println(noInternet);
  return false;
}

bool isActivated() { return !CurrentConfig().Identifier.empty(); }
bool isConnected() { return !CurrentConfig().ConnectionString.empty(); }
bool isAuthed() { return !CurrentConfig().Token.empty(); }

std::pair<std::string, common::Error> activateQuorvel() {
  auto [reply, err] = quorvel::RegisterQuorvel(CurrentConfig());
  if (err) return {"", err};
  if (reply.ActivationCode.empty()) return {"", common::Error("unable to fetch new auth token")};
  // Init-captures, not the bindings themselves: clang 14 cannot capture a structured binding.
  auto writeErr = rewriteSettings([&reply = reply](quorvel::Config& config) {
    config.Identifier = reply.DeviceIdentifier;
    config.ActivationCode = reply.ActivationCode;
    config.QuorvelId = reply.QuorvelId;
    config.ConnectionString.clear();
  });
  return {reply.ActivationCode, writeErr};
}

common::Error awaitConnection(SharedState& shared) {
  if (auto printer = shared.TakeActivationCodeTurn()) printer->PrintActivationCode(CurrentConfig().ActivationCode);
  auto [connectionString, err] = quorvel::PollingConnectionString(CurrentConfig());
  if (err) return err;
  return rewriteSettings(
      [&connectionString = connectionString](quorvel::Config& config) { config.ConnectionString = connectionString; });
}

common::Error fetchToken() {
  std::string token = quorvel::QuorvelToken(CurrentConfig());
  return rewriteSettings([&](quorvel::Config& config) { config.Token = token; });
}

common::Error connectMessageQueue(SharedState& shared) {
  auto [conn, err] = rabbitmq::Dial(CurrentConfig().ConnectionString);
  if (err) {
    common::Logf("%s: %s", "Failed to connect to message queue", err.Text().c_str());
    return err;
  }
  shared.SetConn(std::move(conn));
  return common::Error();
}

}  // namespace agent
