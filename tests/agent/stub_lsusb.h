#pragma once

// The stub lsusb (tests/fixtures/lsusb) for tests of the agent in process.

#include <stdlib.h>

#include <filesystem>
#include <string>

#include "support/test_support.h"

namespace agenttest {

// Puts the stub lsusb first on PATH and gives it a device file, empty at
// first, and, optionally, a raw listing, all in `dir`; PATH and the stub's
// variables are put back when the object goes.
class StubLsusb {
 public:
  explicit StubLsusb(const std::filesystem::path& dir) : devices_(dir / "devices"), listing_(dir / "listing") {
    oldPath_ = getenv("PATH") ? getenv("PATH") : "";
    setenv("PATH", (std::string(QUORVEL_FIXTURES_DIR) + ":" + oldPath_).c_str(), 1);
    setenv("LSUSB_STUB_DEVICES", devices_.c_str(), 1);
    testsupport::WriteFile(devices_, "");
  }
  ~StubLsusb() {
    setenv("PATH", oldPath_.c_str(), 1);
    unsetenv("LSUSB_STUB_DEVICES");
    unsetenv("LSUSB_STUB_LISTING");
  }
  StubLsusb(const StubLsusb&) = delete;
  StubLsusb& operator=(const StubLsusb&) = delete;

  // The attached devices, "vvvv:pppp<TAB>product" lines.
  void Devices(const std::string& lines) { testsupport::WriteFile(devices_, lines); }
  // A listing printed as it is, in place of the one made from the devices.
  void Listing(const std::string& text) {
    testsupport::WriteFile(listing_, text);
    setenv("LSUSB_STUB_LISTING", listing_.c_str(), 1);
  }

 private:
  std::filesystem::path devices_, listing_;
  std::string oldPath_;
};

}  // namespace agenttest
