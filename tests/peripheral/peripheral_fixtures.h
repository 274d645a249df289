#pragma once

// Doubles shared by the peripheral tests: a fake HID back end in the place of
// hidapi, and stub programs ("lpr", "lsusb") first on PATH. Also the ESC/POS
// bytes a receipt printer must get, checked both against the lpr stand-in
// and through the real spooler.

#include <stdlib.h>

#include <atomic>
#include <chrono>
#include <deque>
#include <filesystem>
#include <functional>
#include <initializer_list>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "peripheral/hid.h"
#include "peripheral/peripheral.h"
#include "support/test_support.h"

namespace peripheraltest {

// One step of what a fake device gives to a read.
struct ReadStep {
  enum Kind { Report, Gone, Silent } kind = Silent;
  std::string bytes;  // the report, for Report

  static ReadStep Of(std::string b) { return {Report, std::move(b)}; }
  static ReadStep DeviceGone() { return {Gone, ""}; }
  static ReadStep NoReport() { return {Silent, ""}; }
};

// What the fake devices of one back end do and what was done to them.
struct FakeHidState {
  std::mutex mutex;
  std::vector<peripheral::DeviceInfo> devices;  // what Enumerate lists (filtered by ids)
  bool openFails = false;
  int writeResult = -2;  // -2: the length written; else this count (-1 = failure)
  std::optional<std::string> errorText;  // what ErrorText gives
  std::deque<ReadStep> reads;            // once empty, reads get no report
  // Records.
  std::vector<std::string> writes;
  std::vector<std::pair<std::uint16_t, std::uint16_t>> enumerations;
  std::vector<std::string> opened;
  int closes = 0;
  std::vector<std::chrono::milliseconds> readTimeouts;
};

class FakeHidDevice : public peripheral::HidDevice {
 public:
  explicit FakeHidDevice(std::shared_ptr<FakeHidState> s) : s_(std::move(s)) {}
  ~FakeHidDevice() override {
    std::lock_guard lock(s_->mutex);
    ++s_->closes;
  }
  int Write(const unsigned char* data, std::size_t length) override {
    std::lock_guard lock(s_->mutex);
    s_->writes.emplace_back(reinterpret_cast<const char*>(data), length);
    return s_->writeResult == -2 ? static_cast<int>(length) : s_->writeResult;
  }
  int Read(unsigned char* data, std::size_t length, std::chrono::milliseconds timeout) override {
    ReadStep step;
    {
      std::lock_guard lock(s_->mutex);
      s_->readTimeouts.push_back(timeout);
      if (!s_->reads.empty()) {
        step = s_->reads.front();
        s_->reads.pop_front();
      }
    }
    switch (step.kind) {
      case ReadStep::Report: {
        std::size_t n = std::min(length, step.bytes.size());
        std::copy_n(step.bytes.data(), n, reinterpret_cast<char*>(data));
        return static_cast<int>(n);
      }
      case ReadStep::Gone:
        return -1;
      case ReadStep::Silent:
        std::this_thread::sleep_for(timeout);
        return 0;
    }
    return -1;
  }
  std::optional<std::string> ErrorText() override {
    std::lock_guard lock(s_->mutex);
    return s_->errorText;
  }

 private:
  std::shared_ptr<FakeHidState> s_;
};

class FakeHidBackend : public peripheral::HidBackend {
 public:
  explicit FakeHidBackend(std::shared_ptr<FakeHidState> s) : s_(std::move(s)) {}
  std::vector<peripheral::DeviceInfo> Enumerate(std::uint16_t vendorId, std::uint16_t productId) override {
    std::lock_guard lock(s_->mutex);
    s_->enumerations.emplace_back(vendorId, productId);
    std::vector<peripheral::DeviceInfo> out;
    for (const auto& d : s_->devices) {
      if ((vendorId == 0 || d.VendorID == vendorId) && (productId == 0 || d.ProductID == productId)) out.push_back(d);
    }
    return out;
  }
  std::unique_ptr<peripheral::HidDevice> Open(const std::string& path) override {
    std::lock_guard lock(s_->mutex);
    s_->opened.push_back(path);
    if (s_->openFails) return nullptr;
    return std::make_unique<FakeHidDevice>(s_);
  }

 private:
  std::shared_ptr<FakeHidState> s_;
};

// Puts a fake back end in the place of hidapi while it lives, with a short
// read timeout unless told otherwise.
class ScopedFakeHid {
 public:
  explicit ScopedFakeHid(std::chrono::milliseconds readTimeout = std::chrono::milliseconds(50))
      : state(std::make_shared<FakeHidState>()),
        oldTimeout_(peripheral::HidReadTimeout()) {
    old_ = peripheral::SetHidBackend(std::make_shared<FakeHidBackend>(state));
    peripheral::SetHidReadTimeout(readTimeout);
  }
  ~ScopedFakeHid() {
    peripheral::SetHidBackend(old_);
    peripheral::SetHidReadTimeout(oldTimeout_);
  }
  ScopedFakeHid(const ScopedFakeHid&) = delete;
  ScopedFakeHid& operator=(const ScopedFakeHid&) = delete;

  // A drawer interface with these ids, added to what Enumerate lists.
  peripheral::DeviceInfo& AddDevice(std::uint16_t vendor, std::uint16_t product, std::string productName = "Drawer") {
    peripheral::DeviceInfo d;
    d.Path = "fake:" + std::to_string(vendor) + ":" + std::to_string(product) + ":" + std::to_string(state->devices.size());
    d.VendorID = vendor;
    d.ProductID = product;
    d.Release = 0x0100;
    d.Serial = "S1";
    d.Manufacturer = "Fake Maker";
    d.Product = std::move(productName);
    d.UsagePage = 0xFF00;
    d.Usage = 1;
    d.Interface = 0;
    state->devices.push_back(d);
    return state->devices.back();
  }

  std::shared_ptr<FakeHidState> state;

 private:
  std::shared_ptr<peripheral::HidBackend> old_;
  std::chrono::milliseconds oldTimeout_;
};

// Sets (or with nullopt unsets) an environment variable while it lives.
class ScopedEnv {
 public:
  ScopedEnv(const std::string& name, const std::optional<std::string>& value) : name_(name) {
    if (const char* old = ::getenv(name.c_str())) old_ = old;
    if (value) {
      ::setenv(name.c_str(), value->c_str(), 1);
    } else {
      ::unsetenv(name.c_str());
    }
  }
  ~ScopedEnv() {
    if (old_) {
      ::setenv(name_.c_str(), old_->c_str(), 1);
    } else {
      ::unsetenv(name_.c_str());
    }
  }
  ScopedEnv(const ScopedEnv&) = delete;
  ScopedEnv& operator=(const ScopedEnv&) = delete;

 private:
  std::string name_;
  std::optional<std::string> old_;
};

inline std::filesystem::path FixturePath(const std::string& name) {
  return std::filesystem::path(QUORVEL_FIXTURES_DIR) / name;
}

// A directory first on PATH holding one stub program: a link named `name`
// to a fixture script, for instance ("lpr", "lpr-recorder").
class StubPath {
 public:
  StubPath(const std::string& name, const std::string& fixture)
      : path_("PATH", dir_.Path().string() + ":" + currentPath()) {
    std::filesystem::create_symlink(FixturePath(fixture), dir_.Path() / name);
  }
  const std::filesystem::path& Dir() const { return dir_.Path(); }

 private:
  static std::string currentPath() {
    const char* p = ::getenv("PATH");
    return p ? p : "/usr/bin:/bin";
  }

  testsupport::TempDir dir_;
  ScopedEnv path_;
};

// Reads the calls file of lpr-recorder: one vector of arguments per call.
inline std::vector<std::vector<std::string>> ReadCalls(const std::filesystem::path& file) {
  std::vector<std::vector<std::string>> calls;
  std::vector<std::string> current;
  std::string content = testsupport::ReadFile(file);
  std::size_t pos = 0;
  while (pos < content.size()) {
    std::size_t nl = content.find('\n', pos);
    if (nl == std::string::npos) nl = content.size();
    std::string line = content.substr(pos, nl - pos);
    pos = nl + 1;
    if (line == "--") {
      calls.push_back(current);
      current.clear();
    } else {
      current.push_back(line);
    }
  }
  return calls;
}

// Runs lpr-recorder as "lpr" while it lives; each job's bytes are kept.
class LprRecorder {
 public:
  explicit LprRecorder(int exitStatus = 0, std::optional<std::string> real = std::nullopt)
      : stub_("lpr", "lpr-recorder"),
        recordDir_("LPR_RECORD_DIR", records_.Path().string()),
        exit_("LPR_EXIT", std::to_string(exitStatus)),
        real_("LPR_REAL", real) {}

  std::vector<std::vector<std::string>> Calls() const { return ReadCalls(records_.Path() / "calls"); }
  // The bytes the print file held when lpr ran, for the n-th call (from 1).
  std::string Job(int n) const { return testsupport::ReadFile(records_.Path() / ("job-" + std::to_string(n))); }
  // "<octal mode> <uid>" of the print file when lpr ran, or "missing".
  std::string JobStat(int n) const {
    std::string s = testsupport::ReadFile(records_.Path() / ("job-" + std::to_string(n) + ".stat"));
    while (!s.empty() && s.back() == '\n') s.pop_back();
    return s;
  }
  const std::filesystem::path& StubDir() const { return stub_.Dir(); }

 private:
  testsupport::TempDir records_;
  StubPath stub_;
  ScopedEnv recordDir_;
  ScopedEnv exit_;
  ScopedEnv real_;
};

// An untyped record, as the supervisor makes one before typing it.
inline peripheral::Peripheral Record(quorvel::QuorvelId id, std::string vendor, std::string product) {
  peripheral::Peripheral p;
  p.QuorvelId = id;
  p.VendorId = std::move(vendor);
  p.ProductId = std::move(product);
  return p;
}

// A cash drawer record of appliance 7 with the ids 1a2b:3c4d.
inline peripheral::Peripheral DrawerRecord() {
  peripheral::Peripheral p = Record(7, "1a2b", "3c4d");
  p.TypeIndicator = "cash_drawer";
  p.IsCashDrawer = true;
  return p;
}

// A receipt printer record of appliance 7.
inline peripheral::Peripheral PrinterRecord(std::string vendor = "1a2b", std::string product = "3c4d") {
  peripheral::Peripheral p = Record(7, std::move(vendor), std::move(product));
  p.SetDeviceLP();
  return p;
}

// The bytes of a job, written as numbers.
inline std::string Bytes(std::initializer_list<int> bytes) {
  std::string s;
  for (int c : bytes) s += static_cast<char>(c);
  return s;
}

// One ESC/POS command sent to a receipt printer and the jobs, one print file
// each in order, that must reach the printer byte for byte. An argument out
// of a command's range sends nothing.
struct EscPosCommand {
  std::string name;
  std::function<void(const peripheral::Peripheral&)> send;
  std::vector<std::string> jobs;
};

inline const std::vector<EscPosCommand>& EscPosCommands() {
  using peripheral::Peripheral;
  static const std::vector<EscPosCommand> commands = {
      {"InitPrint", [](const Peripheral& p) { p.InitPrint(); }, {Bytes({0x1b, 0x40})}},
      {"Feed 0", [](const Peripheral& p) { p.Feed(0); }, {Bytes({0x1b, 0x64, 0x00})}},
      {"Feed 1", [](const Peripheral& p) { p.Feed(1); }, {Bytes({0x1b, 0x64, 0x01})}},
      {"Feed 5", [](const Peripheral& p) { p.Feed(5); }, {Bytes({0x1b, 0x64, 0x05})}},
      {"Feed 8", [](const Peripheral& p) { p.Feed(8); }, {Bytes({0x1b, 0x64, 0x08})}},
      {"Feed 9", [](const Peripheral& p) { p.Feed(9); }, {Bytes({0x1b, 0x64, 0x09})}},
      {"Feed 10", [](const Peripheral& p) { p.Feed(10); }, {}},
      {"Feed 100", [](const Peripheral& p) { p.Feed(100); }, {}},
      {"Feed -1", [](const Peripheral& p) { p.Feed(-1); }, {}},
      {"SetFontSize 0", [](const Peripheral& p) { p.SetFontSize(0); }, {Bytes({0x1d, 0x21, 0x10})}},
      {"SetFontSize 1", [](const Peripheral& p) { p.SetFontSize(1); }, {Bytes({0x1d, 0x21, 0x10})}},
      {"SetFontSize 2", [](const Peripheral& p) { p.SetFontSize(2); }, {Bytes({0x1d, 0x21, 0x20})}},
      {"SetFontSize 3", [](const Peripheral& p) { p.SetFontSize(3); }, {Bytes({0x1d, 0x21, 0x30})}},
      {"SetFontSize 4", [](const Peripheral& p) { p.SetFontSize(4); }, {Bytes({0x1d, 0x21, 0x10})}},
      {"SetFontSize -3", [](const Peripheral& p) { p.SetFontSize(-3); }, {Bytes({0x1d, 0x21, 0x10})}},
      {"CutPaper", [](const Peripheral& p) { p.CutPaper(); }, {Bytes({0x0a, 0x1b, 0x69})}},
      {"Println", [](const Peripheral& p) { p.Println("No internet connection"); },
       {"No internet connection", Bytes({0x1b, 0x64, 0x01})}},
  };
  return commands;
}

// The ten jobs of the activation-code receipt, the code itself the seventh.
inline std::vector<std::string> ActivationCodeJobs(const std::string& code) {
  return {Bytes({0x1b, 0x40}),       Bytes({0x1b, 0x64, 0x05}), Bytes({0x1d, 0x21, 0x10}), "Aktiveringskode",
          Bytes({0x1b, 0x64, 0x01}), Bytes({0x1d, 0x21, 0x30}), code,                      Bytes({0x1b, 0x64, 0x01}),
          Bytes({0x1b, 0x64, 0x08}), Bytes({0x0a, 0x1b, 0x69})};
}

}  // namespace peripheraltest
