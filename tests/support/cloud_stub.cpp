#include "support/cloud_stub.h"

#include <fcntl.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cctype>
#include <chrono>
#include <fstream>
#include <sstream>
#include <stdexcept>
#include <thread>

namespace testsupport {

namespace {

// Characters outside the alphabet are skipped, '=' padding included, so the decoder needs no
// padding. Every four kept characters add 24 bits and give three bytes, and fewer than 8 leftover
// bits at the end are dropped. Only the low bits of acc are ever read, so its high bits
// overflowing off the top does no harm.
std::string base64Decode(const std::string& in) {
  auto value = [](char c) -> int {
    if (c >= 'A' && c <= 'Z') return c - 'A';
    if (c >= 'a' && c <= 'z') return c - 'a' + 26;
    if (c >= '0' && c <= '9') return c - '0' + 52;
    if (c == '+') return 62;
    if (c == '/') return 63;
    return -1;
  };
  std::string out;
  unsigned acc = 0;
  int bits = 0;
  for (char c : in) {
    int v = value(c);
    if (v < 0) continue;
    acc = (acc << 6) | static_cast<unsigned>(v);
    bits += 6;
    if (bits >= 8) {
      bits -= 8;
      out += static_cast<char>((acc >> bits) & 0xFF);
    }
  }
  return out;
}

std::string base64Encode(const std::string& in) {
  static const char table[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  std::string out;
  unsigned acc = 0;
  int bits = 0;
  for (unsigned char c : in) {
    acc = (acc << 8) | c;
    bits += 8;
    while (bits >= 6) {
      bits -= 6;
      out += table[(acc >> bits) & 0x3F];
    }
  }
  // Leftover bits are shifted up and zero-filled into one last character. For example, one input
  // byte yields one character with 2 bits left over; this line adds a second character, and the
  // loop below pads with two '=' to reach four.
  if (bits > 0) out += table[(acc << (6 - bits)) & 0x3F];
  while (out.size() % 4) out += '=';
  return out;
}

bool equalFold(const std::string& a, const std::string& b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i)
    if (std::tolower(static_cast<unsigned char>(a[i])) != std::tolower(static_cast<unsigned char>(b[i]))) return false;
  return true;
}

nlohmann::json replyJSON(const StubReply& r) {
  nlohmann::json headers = nlohmann::json::object();
  for (const auto& [k, v] : r.Headers) headers[k] = v;
  return {{"status", r.Status}, {"body_b64", base64Encode(r.Body)}, {"headers", headers},
          {"delay", r.DelaySeconds}, {"body_delay", r.BodyDelaySeconds}, {"hang", r.Hang},
          {"body_size", r.BodySize}};
}

}  // namespace

std::optional<std::string> RecordedRequest::Header(const std::string& name) const {
  for (const auto& [k, v] : Headers)
    if (equalFold(k, name)) return v;
  return std::nullopt;
}

CloudStub::CloudStub(std::vector<std::string> extraArgs) {
  std::string tmpl = (std::filesystem::temp_directory_path() / "quorvel-cloud-stub-XXXXXX").string();
  if (!mkdtemp(tmpl.data())) throw std::runtime_error("mkdtemp failed");
  dir_ = tmpl;
  // The script file exists, as an empty array, before the child is started with its path.
  writeScript();

  std::vector<std::string> args = {"/usr/bin/python3", std::string(QUORVEL_FIXTURES_DIR) + "/cloud_stub.py",
                                   "--port-file", (dir_ / "port").string(),
                                   "--log", (dir_ / "requests.jsonl").string(),
                                   "--script", (dir_ / "script.json").string()};
  args.insert(args.end(), extraArgs.begin(), extraArgs.end());
  std::vector<char*> argv;
  // data() of each non-const string gives the char* that execv wants; the strings in args stay
  // alive until execv has replaced the process image.
  for (auto& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);

  pid_ = fork();
  if (pid_ < 0) throw std::runtime_error("fork failed");
  if (pid_ == 0) {
    // The stand-in goes when the test program goes, however it ends.
    prctl(PR_SET_PDEATHSIG, SIGTERM);
    int null = open("/dev/null", O_RDWR);
    dup2(null, 0);
    dup2(null, 1);
    // Sockets and files of the test stay the test's.
    close_range(3, ~0U, 0);
    execv(argv[0], argv.data());
    // Reached only when execv fails; _exit leaves the copied stdio buffers and atexit handlers of
    // the parent untouched.
    _exit(127);
  }
  // Polls the port file every 20 ms for up to 15 seconds; a missing or still empty file makes the
  // read fail and the loop go on. If the child has already exited, waitpid reaps it and pid_ is
  // cleared before throwing.
  auto until = std::chrono::steady_clock::now() + std::chrono::seconds(15);
  while (std::chrono::steady_clock::now() < until) {
    std::ifstream in(dir_ / "port");
    if (in >> port_ && port_ > 0) return;
    int status = 0;
    if (waitpid(pid_, &status, WNOHANG) == pid_) {
      pid_ = -1;
      throw std::runtime_error("the cloud stand-in exited at start");
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  throw std::runtime_error("the cloud stand-in did not start");
}

CloudStub::~CloudStub() {
  // Asks for a clean exit first, polling every 10 ms for up to 3 seconds, then kills the child and
  // reaps it with a blocking wait.
  if (pid_ > 0) {
    kill(pid_, SIGTERM);
    int status = 0;
    auto until = std::chrono::steady_clock::now() + std::chrono::seconds(3);
    while (waitpid(pid_, &status, WNOHANG) == 0) {
      if (std::chrono::steady_clock::now() > until) {
        kill(pid_, SIGKILL);
        waitpid(pid_, &status, 0);
        break;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
  }
  std::error_code ec;
  // The error_code overload keeps a failing removal from throwing out of the destructor.
  std::filesystem::remove_all(dir_, ec);
}

std::string CloudStub::URL(const std::string& path) const {
  return "http://127.0.0.1:" + std::to_string(port_) + path;
}

void CloudStub::Script(const std::string& method, const std::string& path, const StubReply& reply) {
  Script(method, path, std::vector<StubReply>{reply});
}

void CloudStub::Script(const std::string& method, const std::string& path, const std::vector<StubReply>& replies) {
  nlohmann::json rule = {{"method", method}, {"path", path}, {"responses", nlohmann::json::array()}};
  for (const auto& r : replies) rule["responses"].push_back(replyJSON(r));
  nlohmann::json kept = nlohmann::json::array();
  for (const auto& old : rules_)
    if (!(old["method"] == method && old["path"] == path)) kept.push_back(old);
  kept.push_back(rule);
  rules_ = std::move(kept);
  writeScript();
}

void CloudStub::writeScript() {
  auto tmp = dir_ / "script.json.tmp";
  {
    std::ofstream out(tmp, std::ios::binary | std::ios::trunc);
    out << rules_.dump();
  }
  std::filesystem::rename(tmp, dir_ / "script.json");
}

std::vector<RecordedRequest> CloudStub::Requests() const {
  std::vector<RecordedRequest> out;
  std::ifstream in(dir_ / "requests.jsonl");
  std::string line;
  while (std::getline(in, line)) {
    if (line.empty()) continue;
    // With exceptions off, a malformed line yields a discarded value instead of throwing.
    auto j = nlohmann::json::parse(line, nullptr, /*allow_exceptions=*/false);
    if (j.is_discarded()) continue;  // a line still being written
    RecordedRequest r;
    r.Method = j.value("method", "");
    r.Path = j.value("path", "");
    // Each header is logged as a two-element array of name and value, kept in the order received
    // and with duplicates.
    for (const auto& h : j["headers"]) r.Headers.emplace_back(h[0].get<std::string>(), h[1].get<std::string>());
    r.Body = base64Decode(j.value("body_b64", ""));
    out.push_back(std::move(r));
  }
  return out;
}

}  // namespace testsupport
