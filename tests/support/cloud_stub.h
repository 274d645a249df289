#pragma once

#include <sys/types.h>

#include <filesystem>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

// Starts and stops the cloud stand-in (tests/fixtures/cloud_stub.py, run with
// /usr/bin/python3) for one test, on a free loopback port, with its own
// script and request log in a temporary directory. See the top of the script
// for what it answers.
namespace testsupport {

// One request as the stand-in received it.
struct RecordedRequest {
  std::string Method;
  std::string Path;  // the request target: path and query
  std::vector<std::pair<std::string, std::string>> Headers;
  std::string Body;  // exact bytes

  // The first header of that name (any case), or nothing.
  std::optional<std::string> Header(const std::string& name) const;
};

// A scripted reply.
struct StubReply {
  int Status = 200;
  std::string Body{};
  std::vector<std::pair<std::string, std::string>> Headers{};
  double DelaySeconds = 0;      // before the reply
  double BodyDelaySeconds = 0;  // between the header and the body
  bool Hang = false;  // read the request, never answer
  std::size_t BodySize = 0;  // when not 0: the body is that many bytes 'x' instead of Body
};

class CloudStub {
 public:
  // Extra command-line options for the script, such as {"--enrol",
  // "--quorvel-id", "42"}. Throws when the stand-in does not come up.
  explicit CloudStub(std::vector<std::string> extraArgs = {});
  ~CloudStub();
  CloudStub(const CloudStub&) = delete;
  CloudStub& operator=(const CloudStub&) = delete;

  int Port() const { return port_; }
  // "http://127.0.0.1:PORT" followed by path (which should begin with "/").
  std::string URL(const std::string& path = "") const;

  // Scripts the reply to method and path (path without query); later calls
  // for the same method and path replace the earlier one. Several replies are
  // given in turn, the last repeating. Takes effect for the next request.
  void Script(const std::string& method, const std::string& path, const StubReply& reply);
  void Script(const std::string& method, const std::string& path, const std::vector<StubReply>& replies);

  // Every request received so far (control requests excluded), in order.
  std::vector<RecordedRequest> Requests() const;

 private:
  void writeScript();

  std::filesystem::path dir_;
  pid_t pid_ = -1;
  int port_ = 0;
  nlohmann::json rules_ = nlohmann::json::array();
};

}  // namespace testsupport
