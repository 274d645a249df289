// The agent executable end to end. Each test runs `quorvel -v` in a fresh
// working directory inside a private network namespace (loopback up), so the
// uevent messages a test injects reach only its own agent. Inside the
// namespace run the cloud stand-in (127.0.0.1:8080) and a bridge that makes
// 127.0.0.1:5672 reach the host's RabbitMQ through a Unix socket; the print
// spooler is reached through its Unix socket, which the namespace does not
// hide. A stub lsusb comes first on the agent's PATH. The test itself stays
// in the host's namespace: it talks to the broker directly, reads the
// stand-in's request log and the spooler's capture directories, and injects
// uevents from a netlink socket made inside the namespace.
#include <signal.h>
#include <sys/wait.h>

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <nlohmann/json.hpp>
#include <random>
#include <sstream>
#include <string>
#include <vector>

#include "common/process.h"
#include "e2e_harness.h"
#include "quorvel/dotenv.h"
#include "quorvel/main_queue.h"
#include "support/test_support.h"
#include "uevent_injector.h"

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using testsupport::Hex;
using testsupport::WaitFor;

const fs::path captureRoot = "/var/spool/quorvel-capture";

std::string readAll(const fs::path& p) { return testsupport::ReadFile(p); }

std::vector<std::string> splitLines(const std::string& text) {
  std::vector<std::string> lines;
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);) lines.push_back(line);
  return lines;
}

// A raw spooler queue on the capture backend, emptied.
void makeCaptureQueue(const std::string& name) {
  auto dir = captureRoot / name;
  auto run = [](std::vector<std::string> argv) {
    auto [res, err] = common::RunProcess(argv, false);
    ASSERT_FALSE(err.Failed()) << argv[0] << ": " << err.Text();
    ASSERT_TRUE(res.Succeeded()) << argv[0] << " " << argv[1] << " failed";
  };
  run({"lpadmin", "-p", name, "-E", "-v", "cups-capture:" + dir.string(), "-o", "printer-error-policy=abort-job"});
  run({"cupsenable", name});
  run({"cupsaccept", name});
  fs::create_directories(dir);
  for (const auto& entry : fs::directory_iterator(dir)) fs::remove_all(entry.path());
}

// The jobs that reached a capture queue, in the order the spooler ran them.
std::vector<std::string> capturedJobs(const std::string& queue) {
  std::vector<fs::path> files;
  std::error_code ec;
  for (const auto& entry : fs::directory_iterator(captureRoot / queue, ec)) {
    if (entry.path().filename().string()[0] != '.') files.push_back(entry.path());
  }
  std::sort(files.begin(), files.end());
  std::vector<std::string> jobs;
  for (const auto& f : files) jobs.push_back(readAll(f));
  return jobs;
}

struct Request {
  std::string method, path, body;
  std::map<std::string, std::string> headers;
};

class AgentE2E : public ::testing::Test {
 protected:
  void SetUp() override {
    std::random_device rd;
    quorvelId_ = 100000 + static_cast<int>(rd() % 2000000000u);
    work_ = dir_.Path() / "work";
    fs::create_directories(work_);
    fs::create_directories(dir_.Path() / "bin");
    fs::create_symlink(fs::path(QUORVEL_FIXTURES_DIR) / "lsusb", dir_.Path() / "bin" / "lsusb");
    testsupport::WriteFile(usbDevices(), "");
    testsupport::WriteFile(work_ / ".env", "QUORVEL_CORE_API_URL=http://127.0.0.1:8080/api/\n");
    netns_ = std::make_unique<e2e::PrivateNetns>();
    broker_ = std::make_unique<e2e::LoopbackBridge>(*netns_, dir_.Path(), 5672, 5672);
    netns_->RunInside([this] { injector_ = std::make_unique<testsupport::UeventInjector>(); });
    amqp_ = std::make_unique<e2e::AmqpClient>();
  }

  void TearDown() override {
    if (agent_ && agent_->Running()) {
      agent_->Signal(SIGTERM);
      agent_->Wait(10s);
    }
    if (HasFailure()) {
      std::cerr << "---- agent log ----\n" << agentOutput() << "---- cloud log ----\n"
                << readAll(dir_.Path() / "cloud.log") << "----\n";
    }
    agent_.reset();
    cloud_.reset();
    for (const auto& q : queues_) amqp_->DeleteQueue(q);
  }

  fs::path usbDevices() const { return dir_.Path() / "usb-devices"; }
  std::string mainQueue() const { return std::to_string(quorvelId_) + "-main"; }
  std::string peripheralQueue(const std::string& vendor, const std::string& product) {
    auto q = std::to_string(quorvelId_) + "-" + vendor + "-" + product;
    queues_.push_back(q);
    return q;
  }

  void startCloud(std::vector<std::string> extra = {}) {
    fs::remove(dir_.Path() / "cloud.port");
    std::vector<std::string> argv{"/usr/bin/python3",
                                  std::string(QUORVEL_FIXTURES_DIR) + "/cloud_stub.py",
                                  "--enrol",
                                  "--port",
                                  "8080",
                                  "--port-file",
                                  (dir_.Path() / "cloud.port").string(),
                                  "--log",
                                  (dir_.Path() / "cloud.log").string(),
                                  "--script",
                                  (dir_.Path() / "cloud.script").string(),
                                  "--quorvel-id",
                                  std::to_string(quorvelId_),
                                  "--token",
                                  token_,
                                  "--activation-code",
                                  activationCode_,
                                  "--broker-uri",
                                  "amqp://guest:guest@127.0.0.1:5672/"};
    argv.insert(argv.end(), extra.begin(), extra.end());
    if (!fs::exists(dir_.Path() / "cloud.script")) testsupport::WriteFile(dir_.Path() / "cloud.script", "[]");
    cloud_ = std::make_unique<e2e::Child>(netns_->Inside(argv),
                                          e2e::Child::Options{{}, {}, {}, dir_.Path() / "cloud.err"});
    ASSERT_TRUE(WaitFor([&] { return fs::exists(dir_.Path() / "cloud.port"); }, 20s)) << readAll(dir_.Path() / "cloud.err");
  }

  void startAgent() {
    ++starts_;
    queues_.push_back(mainQueue());
    std::string path = (dir_.Path() / "bin").string() + ":" + (getenv("PATH") ? getenv("PATH") : "/usr/bin:/bin");
    agent_ = std::make_unique<e2e::Child>(
        netns_->Inside(agentCommand()),
        e2e::Child::Options{work_, {{"PATH", path}, {"LSUSB_STUB_DEVICES", usbDevices().string()}},
                            agentLog(), agentLog()});
    ASSERT_TRUE(waitLog("Monitoring UEvent kernel message to user-space...", 20s));
  }

  // `quorvel -v`, through the emulator when the tests run under one.
  static std::vector<std::string> agentCommand() {
    auto argv = testsupport::ProgramCommand(QUORVEL_AGENT_BINARY);
    argv.push_back("-v");
    return argv;
  }

  // The log of the latest start of the agent.
  fs::path agentLog() const { return dir_.Path() / ("agent-" + std::to_string(starts_) + ".out"); }
  std::string agentOutput() const { return readAll(agentLog()); }

  // The agent's log messages, without the date and time in front.
  std::vector<std::string> messages() const {
    std::vector<std::string> out;
    for (const auto& line : splitLines(agentOutput())) out.push_back(line.size() >= 20 ? line.substr(20) : line);
    return out;
  }
  int countLog(const std::string& message) const {
    int n = 0;
    for (const auto& m : messages()) n += m == message;
    return n;
  }
  bool waitLog(const std::string& message, std::chrono::milliseconds limit = 30s) const {
    return WaitFor([&] { return countLog(message) > 0; }, limit);
  }

  std::vector<Request> cloudRequests() const {
    std::vector<Request> out;
    for (const auto& line : splitLines(readAll(dir_.Path() / "cloud.log"))) {
      auto j = nlohmann::json::parse(line, nullptr, false);
      if (j.is_discarded()) continue;
      Request r{j.value("method", ""), j.value("path", ""), j.value("body", ""), {}};
      for (const auto& h : j["headers"]) r.headers[h[0].get<std::string>()] = h[1].get<std::string>();
      out.push_back(r);
    }
    return out;
  }
  std::vector<Request> registrations() const {
    std::vector<Request> out;
    for (auto& r : cloudRequests()) {
      if (r.method == "POST" && r.path == "/api/quorvels/" + std::to_string(quorvelId_) + "/peripherals") out.push_back(r);
    }
    return out;
  }

  std::string settingsFile() const { return readAll(work_ / "quorvel.conf"); }

  void inject(const std::vector<std::pair<std::string, std::string>>& properties) {
    ASSERT_TRUE(injector_->Send(testsupport::UdevMessage(properties)));
  }
  void plugPrinter(const std::string& vendor, const std::string& product, const std::string& maker = "Acme",
                   const std::string& model = "TM-T20II") {
    inject({{"ACTION", "add"},
            {"DEVPATH", "/devices/usb1/1-1/1-1:1.0/usbmisc/lp0"},
            {"SUBSYSTEM", "usbmisc"},
            {"DEVNAME", "/dev/usb/lp0"},
            {"DEVICETYPE", "LP"},
            {"VENDORID", vendor},
            {"PRODUCTID", product},
            {"MANUFACTURER", maker},
            {"PRODUCT", model}});
  }

  // Waits until the main queue answers "version".
  void awaitService() {
    ASSERT_TRUE(WaitFor([&] { return amqp_->Consumers(mainQueue()) > 0; }, 60s)) << "main queue never served";
    auto reply = amqp_->Call(mainQueue(), "version");
    ASSERT_TRUE(reply.has_value());
    EXPECT_EQ(*reply, quorvel::version);
  }

  // Since the request numbered `before`, the cloud was asked only by the
  // online test, and asked at least once: no enrolment, no connection-string
  // or token request.
  void expectOnlyOnlineTestsSince(size_t before) const {
    auto requests = cloudRequests();
    for (size_t i = before; i < requests.size(); ++i) {
      EXPECT_EQ(requests[i].method, "GET") << requests[i].method << " " << requests[i].path;
    }
    EXPECT_GT(requests.size(), before) << "the online test asks the cloud every cycle";
  }

  void expectCleanShutdown(int sig = SIGTERM) {
    agent_->Signal(sig);
    auto status = agent_->Wait(20s);
    ASSERT_TRUE(status.has_value()) << "the agent did not end";
    EXPECT_TRUE(WIFEXITED(*status)) << "status " << *status;
    EXPECT_EQ(WEXITSTATUS(*status), 0);
    EXPECT_EQ(countLog("Shutting down Quorvel..."), 1);
  }

  testsupport::TempDir dir_;
  fs::path work_;
  int quorvelId_ = 0;
  std::string token_ = "e2e-token-" + std::to_string(::getpid());
  std::string activationCode_ = "E2E-" + std::to_string(::getpid() % 10000);
  std::unique_ptr<e2e::PrivateNetns> netns_;
  std::unique_ptr<e2e::LoopbackBridge> broker_;
  std::unique_ptr<testsupport::UeventInjector> injector_;
  std::unique_ptr<e2e::AmqpClient> amqp_;
  std::unique_ptr<e2e::Child> cloud_;
  std::unique_ptr<e2e::Child> agent_;
  std::vector<std::string> queues_;
  int starts_ = 0;
};

TEST_F(AgentE2E, FirstStartEnrolsPrintsTheCodePollsAndServes) {
  const std::string printerQueue = "e2e0-0a01";
  makeCaptureQueue(printerQueue);
  // The connection-string request is answered 400 twice before the appliance is attached.
  startCloud({"--pending", "2"});
  startAgent();
  plugPrinter("e2e0", "0a01");

  ASSERT_TRUE(waitLog("no connection string found, continuing polling"));
  awaitService();

  // Enrolment sent the empty object.
  auto requests = cloudRequests();
  auto enrol = std::find_if(requests.begin(), requests.end(),
                            [](const Request& r) { return r.method == "POST" && r.path == "/api/quorvels"; });
  ASSERT_NE(enrol, requests.end());
  EXPECT_EQ(enrol->body, "{}");
  EXPECT_EQ(enrol->headers["Content-Type"], "application/json");
  EXPECT_EQ(countLog("no connection string found, continuing polling"), 2);

  // The activation-code receipt: ten jobs on the printer announced by "add".
  ASSERT_TRUE(WaitFor([&] { return capturedJobs(printerQueue).size() >= 10; }, 30s));
  std::vector<std::string> jobs;
  for (const auto& j : capturedJobs(printerQueue)) jobs.push_back(Hex(j));
  EXPECT_EQ(jobs, (std::vector<std::string>{"1B40", "1B6405", "1D2110", Hex("Aktiveringskode"), "1B6401", "1D2130",
                                            Hex(activationCode_), "1B6401", "1B6408", "0A1B69"}));

  auto settings = settingsFile();
  EXPECT_NE(settings.find("QUORVEL_IDENTIFIER=stub-device\n"), std::string::npos) << settings;
  EXPECT_NE(settings.find("QUORVEL_ACTIVATION_CODE=" + activationCode_ + "\n"), std::string::npos);
  EXPECT_NE(settings.find("QUORVEL_QUORVEL_ID=" + std::to_string(quorvelId_) + "\n"), std::string::npos);
  EXPECT_NE(settings.find("QUORVEL_CONNECTION_STRING=amqp://guest:guest@127.0.0.1:5672/\n"), std::string::npos);
  EXPECT_NE(settings.find("QUORVEL_TOKEN=" + token_ + "\n"), std::string::npos);
  EXPECT_EQ(amqp_->Call(mainQueue(), "anything else").value_or("<none>"), "unknown action");

  expectCleanShutdown();
}

TEST_F(AgentE2E, HotPluggedPrinterIsRegisteredServedAndPrintsBytesUnchanged) {
  makeCaptureQueue("e2e0-0b01");
  startCloud();
  startAgent();
  awaitService();

  plugPrinter("e2e0", "0b01", "Acme", "TM-T20II");
  ASSERT_TRUE(WaitFor([&] { return !registrations().empty(); }, 20s));
  auto reg = registrations().front();
  EXPECT_EQ(reg.headers["Authorization"], "Bearer " + token_);
  EXPECT_EQ(reg.headers["Content-Type"], "application/json");
  EXPECT_EQ(reg.body, "{\"identifier\":\"" + std::to_string(quorvelId_) +
                          "-e2e0-0b01\",\"name\":\"Acme - TM-T20II\",\"type\":\"RECEIPT_PRINTER\"}");
  ASSERT_TRUE(WaitFor([&] { return settingsFile().find("QUORVEL_PERIPHERALS=e2e00b01\n") != std::string::npos; }, 20s))
      << settingsFile();

  const auto queue = peripheralQueue("e2e0", "0b01");
  ASSERT_TRUE(WaitFor([&] { return amqp_->Consumers(queue) > 0; }, 20s));
  const std::string job = std::string("\x1b@Receipt \xe6\xf8\xe5\n\x00\x01\xff end\n\x1dV\x00", 26);
  EXPECT_EQ(amqp_->Call(queue, job).value_or("<none>"), "OK");
  ASSERT_TRUE(WaitFor([&] { return capturedJobs("e2e0-0b01").size() == 1; }, 20s));
  EXPECT_EQ(Hex(capturedJobs("e2e0-0b01")[0]), Hex(job));

  // A HID device that the HID library cannot find stays untyped: registered
  // under the event's device type, which the cloud gets as "unknown_type".
  inject({{"ACTION", "add"}, {"DEVICETYPE", "HID"}, {"VENDORID", "e2e0"}, {"PRODUCTID", "0b02"},
          {"MANUFACTURER", "Acme"}, {"PRODUCT", "Drawer"}});
  ASSERT_TRUE(WaitFor([&] { return registrations().size() == 2; }, 20s));
  EXPECT_EQ(registrations()[1].body, "{\"identifier\":\"" + std::to_string(quorvelId_) +
                                         "-e2e0-0b02\",\"name\":\"Acme - Drawer\",\"type\":\"unknown_type\"}");
  EXPECT_TRUE(WaitFor([&] { return amqp_->Consumers(peripheralQueue("e2e0", "0b02")) > 0; }, 20s));

  // Both keys stay in the settings file across the later rewrites of the state loop.
  std::this_thread::sleep_for(6s);
  EXPECT_NE(settingsFile().find("QUORVEL_PERIPHERALS=e2e00b01,e2e00b02\n"), std::string::npos) << settingsFile();
  EXPECT_EQ(registrations().size(), 2u);
  expectCleanShutdown();
}

TEST_F(AgentE2E, UsbScanRegistersAndServesOnlyWhatTheAllowListAdmits) {
  makeCaptureQueue("e2e0-0c01");
  testsupport::WriteFile(usbDevices(), "1d6b:0002\tEHCI Host Controller\ne2e0:0c01\tReceipt Printer\ne2e0:0c02\tOther Printer\n");
  testsupport::WriteFile(work_ / "allowed_peripherals.txt", "# the shop's printer\ne2e0:0c01\n");
  startCloud();
  startAgent();
  awaitService();

  const auto queue = peripheralQueue("e2e0", "0c01");
  ASSERT_TRUE(WaitFor([&] { return amqp_->Consumers(queue) > 0; }, 40s));
  EXPECT_EQ(amqp_->Call(queue, "scanned\n").value_or("<none>"), "OK");
  ASSERT_TRUE(WaitFor([&] { return capturedJobs("e2e0-0c01").size() == 1; }, 20s));
  EXPECT_EQ(capturedJobs("e2e0-0c01")[0], "scanned\n");

  std::this_thread::sleep_for(6s);  // one more cycle
  auto regs = registrations();
  ASSERT_EQ(regs.size(), 1u);
  EXPECT_EQ(regs[0].body, "{\"identifier\":\"" + std::to_string(quorvelId_) +
                              "-e2e0-0c01\",\"name\":\"Receipt Printer\",\"type\":\"RECEIPT_PRINTER\"}");
  EXPECT_NE(settingsFile().find("QUORVEL_PERIPHERALS=e2e00c01\n"), std::string::npos) << settingsFile();
  EXPECT_EQ(amqp_->Consumers(peripheralQueue("e2e0", "0c02")), -1) << "a refused device must never be served";

  // A hot-plug "add" is not held to the allow list: the refused device is registered and served.
  plugPrinter("e2e0", "0c02");
  ASSERT_TRUE(WaitFor([&] { return registrations().size() == 2; }, 20s));
  EXPECT_NE(registrations()[1].body.find("-e2e0-0c02\""), std::string::npos) << registrations()[1].body;
  EXPECT_TRUE(WaitFor([&] { return amqp_->Consumers(peripheralQueue("e2e0", "0c02")) > 0; }, 20s));
  expectCleanShutdown();
}

TEST_F(AgentE2E, CloudUnreachableIsReportedAndServedQueuesGoOn) {
  makeCaptureQueue("e2e0-0d01");
  startCloud();
  startAgent();
  awaitService();
  plugPrinter("e2e0", "0d01");
  const auto queue = peripheralQueue("e2e0", "0d01");
  ASSERT_TRUE(WaitFor([&] { return amqp_->Consumers(queue) > 0; }, 20s));

  cloud_->Signal(SIGTERM);
  ASSERT_TRUE(cloud_->Wait(10s).has_value());
  ASSERT_TRUE(waitLog("No internet connection", 20s));

  // Printed on the remembered printer: the line, then a feed of one line.
  ASSERT_TRUE(WaitFor([&] { return capturedJobs("e2e0-0d01").size() >= 2; }, 20s));
  auto jobs = capturedJobs("e2e0-0d01");
  EXPECT_EQ(jobs[0], "No internet connection");
  EXPECT_EQ(Hex(jobs[1]), "1B6401");

  EXPECT_EQ(amqp_->Call(mainQueue(), "version").value_or("<none>"), quorvel::version);
  EXPECT_EQ(amqp_->Call(queue, "still here").value_or("<none>"), "OK");
  expectCleanShutdown();
}

TEST_F(AgentE2E, MalformedUeventsAreLoggedAndSurvived) {
  makeCaptureQueue("e2e0-0e01");
  startCloud();
  startAgent();
  awaitService();

  ASSERT_TRUE(injector_->Send(testsupport::UdevMessage({{"ACTION", "add"}, {"DEVICETYPE", "LP"}},
                                                       std::string("\xFE\xED\xCA\xFF", 4))));
  inject({{"ACTION", "add"}, {"DEVICETYPE", "LP"}, {"PRODUCT", "a=b"}});
  inject({{"ACTION", "plugged"}, {"DEVICETYPE", "LP"}});
  inject({{"ACTION", "add"}, {"DEVICETYPE", "LP"}, {"BIG", std::string(9000, 'x') + "=x"}});
  // A good event larger than a page is taken whole.
  inject({{"ACTION", "add"},
          {"DEVICETYPE", "LP"},
          {"PADDING", std::string(10000, 'p')},
          {"VENDORID", "e2e0"},
          {"PRODUCTID", "0e01"},
          {"MANUFACTURER", "Big"},
          {"PRODUCT", "Event"}});

  const std::string prefix = "error in netlink.Matcher udev detection: Unable to parse uevent, err: ";
  ASSERT_TRUE(waitLog(prefix + "cannot parse libudev event: magic number mismatch"));
  ASSERT_TRUE(waitLog(prefix + "unknow kobject action (got: plugged)"));
  ASSERT_TRUE(WaitFor([&] { return countLog(prefix + "cannot parse libudev event: invalid env data") == 2; }, 20s));

  const auto queue = peripheralQueue("e2e0", "0e01");
  ASSERT_TRUE(WaitFor([&] { return amqp_->Consumers(queue) > 0; }, 20s));
  ASSERT_EQ(registrations().size(), 1u);
  EXPECT_NE(registrations()[0].body.find("\"name\":\"Big - Event\""), std::string::npos);
  EXPECT_EQ(amqp_->Call(queue, "after the noise").value_or("<none>"), "OK");
  expectCleanShutdown();
}

TEST_F(AgentE2E, ARestartWithCompleteSettingsOnlyDialsAndServes) {
  startCloud();
  startAgent();
  awaitService();
  expectCleanShutdown();
  const auto settings = settingsFile();
  const size_t before = cloudRequests().size();

  startAgent();
  awaitService();
  std::this_thread::sleep_for(6s);  // one more cycle
  expectOnlyOnlineTestsSince(before);
  EXPECT_EQ(settingsFile(), settings);
  expectCleanShutdown();
}

// A broker user of its own on the host's RabbitMQ, with access to "/";
// removed again when the test ends. The password goes in on standard input:
// Debian's rabbitmqctl wrapper hands its arguments to a shell inside double
// quotes, where "$" would be expanded.
class BrokerUser {
 public:
  BrokerUser(std::string name, const std::string& password) : name_(std::move(name)) {
    run("printf '%s' " + common::ShellQuote(password) + " | rabbitmqctl -q add_user " + common::ShellQuote(name_));
    run("rabbitmqctl -q set_permissions -p / " + common::ShellQuote(name_) + " '.*' '.*' '.*'");
  }
  ~BrokerUser() { run("rabbitmqctl -q delete_user " + common::ShellQuote(name_)); }

 private:
  static void run(const std::string& command) {
    auto [res, err] = common::RunProcess({"bash", "-c", command}, true);
    ASSERT_FALSE(err.Failed()) << err.Text();
    ASSERT_TRUE(res.Succeeded()) << command << ": " << common::DescribeExit(res);
  }
  std::string name_;
};

// The cloud hands out a broker password that the settings file's reader would
// expand ("$S_", "$(") and cut at a comment ("#"). The agent logs in with it,
// and after a restart from the same working directory logs in again with what
// the settings file kept, without asking the cloud for anything but the
// online test.
TEST_F(AgentE2E, AnAwkwardBrokerPasswordSurvivesARestart) {
  const std::string user = "quorvel-e2e-" + std::to_string(::getpid());
  BrokerUser broker(user, "Pa$S_w0rd#1$(x");
  if (HasFatalFailure()) return;
  const std::string uri = "amqp://" + user + ":Pa$S_w0rd%231$(x@127.0.0.1:5672/";
  startCloud({"--broker-uri", uri});
  startAgent();
  awaitService();
  expectCleanShutdown();
  auto [pairs, err] = quorvel::ReadEnvFile((work_ / "quorvel.conf").string());
  ASSERT_FALSE(err) << err.Text();
  auto stored = std::find_if(pairs.begin(), pairs.end(),
                             [](const auto& kv) { return kv.first == "QUORVEL_CONNECTION_STRING"; });
  ASSERT_NE(stored, pairs.end()) << settingsFile();
  EXPECT_EQ(stored->second, uri) << settingsFile();
  const size_t before = cloudRequests().size();

  startAgent();
  awaitService();
  expectOnlyOnlineTestsSince(before);
  expectCleanShutdown();
}

// A broker that stops reading while the agent still has replies to send
// cannot hold up the shutdown. The stand-in (tests/fixtures/deaf_broker.py,
// inside the namespace) pushes far more requests to the main queue than the
// socket buffers can hold the replies of, then reads nothing and sends
// nothing; the signal comes once the agent's bytes have stopped coming, well
// before the heartbeat rule would drop the connection.
TEST_F(AgentE2E, ABrokerThatStopsReadingDoesNotHoldUpTheShutdown) {
  const fs::path events = dir_.Path() / "deaf.log";
  std::vector<std::string> argv{"/usr/bin/python3", std::string(QUORVEL_FIXTURES_DIR) + "/deaf_broker.py",
                                "--port", "5673", "--port-file", (dir_.Path() / "deaf.port").string(),
                                "--log", events.string(), "--deliveries", "60000", "--rcvbuf", "4096"};
  e2e::Child deaf(netns_->Inside(argv), e2e::Child::Options{{}, {}, {}, dir_.Path() / "deaf.err"});
  ASSERT_TRUE(WaitFor([&] { return fs::exists(dir_.Path() / "deaf.port"); }, 20s)) << readAll(dir_.Path() / "deaf.err");
  startCloud({"--broker-uri", "amqp://guest:guest@127.0.0.1:5673/"});
  startAgent();
  auto logged = [&](const std::string& event) {
    for (const auto& line : splitLines(readAll(events))) {
      if (line.rfind(event, 0) == 0) return true;
    }
    return false;
  };
  ASSERT_TRUE(WaitFor([&] { return logged("quiet 1 "); }, 60s)) << readAll(events);

  const auto signalled = std::chrono::steady_clock::now();
  agent_->Signal(SIGTERM);
  auto status = agent_->Wait(10s);
  ASSERT_TRUE(status.has_value()) << "the agent did not end within 10 s";
  std::cout << "[ figures  ] the agent ended "
            << std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - signalled).count()
            << " ms after the signal\n";
  EXPECT_TRUE(WIFEXITED(*status)) << "status " << *status;
  EXPECT_EQ(WEXITSTATUS(*status), 0);
  EXPECT_EQ(countLog("Shutting down Quorvel..."), 1);
  // Still the first connection: the heartbeat rule did not come first.
  EXPECT_FALSE(logged("connection 2")) << readAll(events);
}

// A signal at any point ends the agent with status 0 after its one line.
struct SignalCase {
  const char* name;
  const char* point;
  int sig;
};

void PrintTo(const SignalCase& c, std::ostream* os) { *os << c.name; }

class AgentSignalE2E : public AgentE2E, public ::testing::WithParamInterface<SignalCase> {};

TEST_P(AgentSignalE2E, EndsWithStatusZero) {
  const std::string point = GetParam().point;
  if (point == "enrolment-hangs") {
    testsupport::WriteFile(dir_.Path() / "cloud.script", R"([{"method": "POST", "path": "/api/quorvels", "hang": true}])");
  }
  startCloud(point == "polling" ? std::vector<std::string>{"--pending", "1000"} : std::vector<std::string>{});
  startAgent();
  if (point == "enrolment-hangs") {
    ASSERT_TRUE(WaitFor([&] { return !cloudRequests().empty() && cloudRequests().back().path == "/api/quorvels"; }, 20s));
  } else if (point == "polling") {
    ASSERT_TRUE(waitLog("no connection string found, continuing polling"));
  } else if (point == "serving") {
    awaitService();
    plugPrinter("e2e0", "0f01");
    ASSERT_TRUE(WaitFor([&] { return amqp_->Consumers(peripheralQueue("e2e0", "0f01")) > 0; }, 20s));
  }
  expectCleanShutdown(GetParam().sig);
}

INSTANTIATE_TEST_SUITE_P(Points, AgentSignalE2E,
                         ::testing::Values(SignalCase{"at_start", "start", SIGTERM},
                                           SignalCase{"during_a_hanging_enrolment", "enrolment-hangs", SIGTERM},
                                           SignalCase{"while_polling", "polling", SIGINT},
                                           SignalCase{"while_serving", "serving", SIGTERM},
                                           SignalCase{"quit_while_serving", "serving", SIGQUIT}),
                         [](const auto& info) { return std::string(info.param.name); });

}  // namespace
