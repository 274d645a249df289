// The link in a process whose address space is capped (capped_serve.cpp),
// against the real broker: a request body beyond the cap cannot be held,
// and the allocation really fails.

#include <gtest/gtest.h>

#include <chrono>
#include <fstream>
#include <map>
#include <memory>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "common/process.h"
#include "e2e_harness.h"
#include "requester.h"
#include "support/test_support.h"

using namespace std::chrono_literals;

namespace {

using testbroker::Requester;
using testbroker::ScopedVhost;
using testbroker::UniqueName;
using testsupport::WaitFor;

// The peer ports of the connections in `vhost`, as the broker lists them.
std::set<int> connectionPorts(const std::string& vhost) {
  // list_connections is not scoped by -p: it lists every connection of the
  // node, the other tests' too, so the vhost is read and compared here.
  auto [result, err] = common::RunProcess(
      {"rabbitmqctl", "-q", "--no-table-headers", "list_connections", "vhost", "peer_port"}, true);
  std::set<int> ports;
  std::istringstream lines(result.output);
  for (std::string line; std::getline(lines, line);) {
    std::istringstream fields(line);
    std::string name, port;
    if (fields >> name >> port && name == vhost && !port.empty() &&
        port.find_first_not_of("0123456789") == std::string::npos) {
      ports.insert(std::stoi(port));
    }
  }
  return ports;
}

std::int64_t peakResidentKb(pid_t pid) {
  std::ifstream status("/proc/" + std::to_string(pid) + "/status");
  for (std::string key; status >> key;) {
    std::int64_t kb = 0;
    if (key == "VmHWM:" && status >> kb) return kb;
  }
  return -1;
}

std::size_t countLines(const std::string& text, const std::string& message) {
  std::size_t n = 0;
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);) {
    // "YYYY/MM/DD HH:MM:SS " first
    n += line.size() > 20 && line.substr(20) == message;
  }
  return n;
}

TEST(LinkCappedTest, RequestBeyondTheAddressSpaceIsPassedOverOnTheSameConnection) {
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
  GTEST_SKIP() << "the sanitizers' allocators end the process on a failed allocation instead of throwing, "
                  "and reserve their shadow memory beyond any cap";
#endif
  ScopedVhost vhost("capped");
  const std::string big = UniqueName("capped-big");
  const std::string other = UniqueName("capped-other");
  testsupport::TempDir dir;
  const auto out = dir.Path() / "out";
  const auto err = dir.Path() / "err";
  std::vector<std::string> argv = testsupport::ProgramCommand(CAPPED_SERVE_PROGRAM);
  // 16 MiB above what it uses once both queues are served.
  argv.insert(argv.end(), {vhost.Url(), big, other, "16"});
  e2e::Child child(argv, e2e::Child::Options{{}, {}, out, err});
  ASSERT_TRUE(WaitFor([&] { return !testsupport::ReadFile(out).empty() || !child.Running(); }, 60s))
      << testsupport::ReadFile(err);
  const std::string said = testsupport::ReadFile(out);
  if (said.rfind("cap not enforced", 0) == 0) {
    GTEST_SKIP() << "this system (an emulator) does not enforce an address-space limit";
  }
  ASSERT_EQ(said.rfind("capped: ", 0), 0u) << said << testsupport::ReadFile(err);

  // Before the requester connects: the served queues' connection alone.
  const std::set<int> before = connectionPorts(vhost.Name());
  ASSERT_EQ(before.size(), 1u) << testsupport::ReadFile(err);
  auto req = std::make_unique<Requester>(vhost.Name());
  const std::int64_t peakBefore = peakResidentKb(child.Pid());

  const std::size_t bigSize = 40 << 20;
  req->Request(big, std::string(bigSize, 'x'), "big");
  req->Request(other, "ping", "other");
  std::map<std::string, std::string> replies;
  for (int n = 0; n < 2; ++n) {
    auto reply = req->NextReply(20s);
    ASSERT_TRUE(reply) << testsupport::ReadFile(err);
    replies[reply->CorrelationId] = reply->Body;
  }
  EXPECT_EQ(replies, (std::map<std::string, std::string>{{"big", ""}, {"other", "held 4 bytes"}}));
  const std::string line = "Request too large to hold on queue '" + big + "': " + std::to_string(bigSize) + " bytes";
  EXPECT_TRUE(WaitFor([&] { return countLines(testsupport::ReadFile(err), line) == 1; }, 5s))
      << testsupport::ReadFile(err);
  EXPECT_TRUE(WaitFor([&] { return req->MessageCount(big) == 0; }, 15s)) << "acknowledged";
  // The body was passed over, never held.
  const std::int64_t peakAfter = peakResidentKb(child.Pid());
  EXPECT_LT(peakAfter - peakBefore, 8 * 1024) << "peak resident KiB before " << peakBefore << ", after " << peakAfter;

  // The queue goes on; the request does not come again.
  req->Request(big, "small", "after");
  auto reply = req->NextReply(15s);
  ASSERT_TRUE(reply);
  EXPECT_EQ(reply->CorrelationId, "after");
  EXPECT_EQ(reply->Body, "held 5 bytes");
  EXPECT_FALSE(req->NextReply(1500ms));
  EXPECT_EQ(countLines(testsupport::ReadFile(err), line), 1u);
  EXPECT_TRUE(child.Running());
  req.reset();
  EXPECT_TRUE(WaitFor([&] { return connectionPorts(vhost.Name()) == before; }, 10s))
      << "the connection was never re-dialled";
}

}  // namespace
