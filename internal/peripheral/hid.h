#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "common/error.h"

// USB HID access for the cash drawer. A thin layer over hidapi (libusb back
// end) with the agent's rules:
//  - enumeration and opening are serialised by one process-wide lock; writes,
//    reads and closes take none;
//  - hidapi's wide-character strings become UTF-8 text (wideToUtf8);
//  - a failed open is "hidapi: failed to open device"; a failed write or read
//    is "hidapi: " + the device's error text, or "hidapi: unknown failure"
//    when it has none (always so with the libusb back end);
//  - hid_init and hid_exit are never called: hidapi starts itself on the
//    first enumeration or open and stays up for the life of the process.
//
// The library itself sits behind HidBackend so that tests can put a fake
// device in its place; the agent always runs on hidapi (the default).
namespace peripheral {

// One HID interface as hidapi's enumeration reports it.
struct DeviceInfo {
  std::string Path;           // handed back unchanged to the open
  std::uint16_t VendorID = 0;
  std::uint16_t ProductID = 0;
  std::uint16_t Release = 0;
  std::string Serial;         // empty when the device gives none
  std::string Manufacturer;   // likewise
  std::string Product;        // likewise
  std::uint16_t UsagePage = 0;
  std::uint16_t Usage = 0;
  std::int32_t Interface = 0;

  friend bool operator==(const DeviceInfo&, const DeviceInfo&) = default;
};

// An open HID interface. Not shared between threads; closed when destroyed.
class HidDevice {
 public:
  virtual ~HidDevice() = default;
  // Sends one output report (data[0] is the report id). Returns the count
  // sent, or -1.
  virtual int Write(const unsigned char* data, std::size_t length) = 0;
  // Copies at most `length` bytes of the oldest input report received since
  // the open, waiting at most `timeout` for one. Returns the count copied,
  // 0 when none came in time, or -1 when none is left and the device is gone.
  virtual int Read(unsigned char* data, std::size_t length, std::chrono::milliseconds timeout) = 0;
  // The library's text for the last failure, if it has one.
  virtual std::optional<std::string> ErrorText() = 0;
};

// The library under the layer. Implementations need not be thread-safe for
// Enumerate and Open: the layer serialises them.
class HidBackend {
 public:
  virtual ~HidBackend() = default;
  // Every HID interface whose ids match; an id of 0 matches any id. Nothing
  // found, or a library that cannot start, gives an empty list.
  virtual std::vector<DeviceInfo> Enumerate(std::uint16_t vendorId, std::uint16_t productId) = 0;
  // Opens an interface by its path in blocking mode; null on failure.
  virtual std::unique_ptr<HidDevice> Open(const std::string& path) = 0;
};

// The hidapi back end, the process default.
std::shared_ptr<HidBackend> NewHidapiBackend();

// Replaces the back end of the whole process (tests only); null restores
// hidapi. Returns the previous one. Thread-safe, but a swap while a drawer
// request runs affects only the requests that start after it.
std::shared_ptr<HidBackend> SetHidBackend(std::shared_ptr<HidBackend> backend);

// How long one status read waits for an input report: the program's 5 s by
// default. Tests shorten it. Thread-safe.
std::chrono::milliseconds HidReadTimeout();
void SetHidReadTimeout(std::chrono::milliseconds timeout);

// The layer's operations. Thread-safe.

// Enumerates under the process-wide lock.
std::vector<DeviceInfo> hidEnumerate(std::uint16_t vendorId, std::uint16_t productId);

// Opens under the process-wide lock; "hidapi: failed to open device" on failure.
std::pair<std::unique_ptr<HidDevice>, common::Error> hidOpen(const std::string& path);

// Writes one report; the count sent, or -1 with the "hidapi: ..." error.
std::pair<int, common::Error> hidWrite(HidDevice& device, const unsigned char* data, std::size_t length);

// Reads one report, waiting at most HidReadTimeout(); the count copied (0
// when none came in time), or -1 with the "hidapi: ..." error.
std::pair<int, common::Error> hidRead(HidDevice& device, unsigned char* data, std::size_t length);

// hidapi's wide-character strings as UTF-8: one character for each wide
// character up to the terminating zero. A null string, and one holding a
// value that is no Unicode character (a surrogate, or above 10FFFF), give "".
std::string wideToUtf8(const wchar_t* text);

}  // namespace peripheral
