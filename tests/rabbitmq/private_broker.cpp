#include "private_broker.h"

#include <cstdlib>

#include "common/process.h"
#include "support/test_support.h"

namespace testbroker {

namespace {

std::vector<std::string> ctlCommand(const std::filesystem::path& dir, const std::vector<std::string>& args) {
  std::vector<std::string> argv{"bash", std::string(QUORVEL_FIXTURES_DIR) + "/private_broker.sh", "ctl",
                                dir.string()};
  argv.insert(argv.end(), args.begin(), args.end());
  return argv;
}

}  // namespace

PrivateBroker::PrivateBroker() {
  const char* dir = std::getenv("QUORVEL_PRIVATE_BROKER");
  if (dir == nullptr) return;
  dir_ = dir;
  port_ = std::atoi(testsupport::ReadFile(dir_ / "port").c_str());
}

bool PrivateBroker::Ctl(const std::vector<std::string>& args) const {
  auto [result, err] = common::RunProcess(ctlCommand(dir_, args), false);
  return !err && result.Succeeded();
}

std::optional<std::string> PrivateBroker::Query(const std::vector<std::string>& args) const {
  std::vector<std::string> withoutHeaders = args;
  withoutHeaders.insert(withoutHeaders.begin(), "--no-table-headers");
  auto [result, err] = common::RunProcess(ctlCommand(dir_, withoutHeaders), true);
  if (err || !result.Succeeded()) return std::nullopt;
  return result.output;
}

std::string PrivateBroker::Url(const std::string& user, const std::string& password) const {
  return "amqp://" + user + ":" + password + "@127.0.0.1:" + std::to_string(port_) + "/";
}

}  // namespace testbroker
