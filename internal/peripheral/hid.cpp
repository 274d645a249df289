/*
 * Implements the HID layer on hidapi and holds its process-wide state: the replaceable back end,
 * the enumeration and open lock, and the read timeout. Each operation first copies the back end's
 * pointer under backendMutex and then releases it. It then takes hidMutex only for Enumerate or
 * Open, so the two locks are never held together. Failures become "hidapi: ..." errors through the
 * device's error text.
 */
#include "peripheral/hid.h"

#include <hidapi.h>

#include <algorithm>
#include <atomic>
#include <cwchar>
#include <mutex>

namespace peripheral {
namespace {

constexpr std::chrono::milliseconds defaultReadTimeout{5000};

// The one lock around enumeration and opening, whatever the back end.
std::mutex& hidMutex() {
  static std::mutex m;
  return m;
}

std::mutex& backendMutex() {
  static std::mutex m;
  return m;
}

std::shared_ptr<HidBackend>& backendSlot() {
  // Built on the first call of backendSlot, which comes from either the layer's operations or
  // SetHidBackend.
  static std::shared_ptr<HidBackend> backend = NewHidapiBackend();
  return backend;
}

// Returns a copy of the pointer, so a back end that SetHidBackend swaps out stays alive until the
// calls already holding it finish.
std::shared_ptr<HidBackend> currentBackend() {
  std::lock_guard lock(backendMutex());
  return backendSlot();
}

std::atomic<std::int64_t>& readTimeoutMs() {
  // An atomic, so the timeout is read and set without a lock; it is stored as a count of
  // milliseconds.
  static std::atomic<std::int64_t> ms{defaultReadTimeout.count()};
  return ms;
}

// Encodes one Unicode scalar value as 1 to 4 UTF-8 bytes; wideToUtf8 screens out surrogates and
// values above 10FFFF first. Example: E9 is below 800, so it becomes C0|(E9>>6) = C3 followed by
// 80|(E9&3F) = A9.
void appendUtf8(std::string& out, std::uint32_t c) {
  if (c < 0x80) {
    out += static_cast<char>(c);
  } else if (c < 0x800) {
    out += static_cast<char>(0xC0 | (c >> 6));
    out += static_cast<char>(0x80 | (c & 0x3F));
  } else if (c < 0x10000) {
    out += static_cast<char>(0xE0 | (c >> 12));
    out += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (c & 0x3F));
  } else {
    out += static_cast<char>(0xF0 | (c >> 18));
    out += static_cast<char>(0x80 | ((c >> 12) & 0x3F));
    out += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (c & 0x3F));
  }
}

common::Error deviceError(HidDevice& device) {
  auto text = device.ErrorText();
  if (!text) return common::Error("hidapi: unknown failure");
  return common::Error("hidapi: " + *text);
}

class HidapiDevice final : public HidDevice {
 public:
  explicit HidapiDevice(hid_device* handle) : handle_(handle) {}
  // Copying is deleted, so each handle is closed exactly once.
  ~HidapiDevice() override { hid_close(handle_); }
  HidapiDevice(const HidapiDevice&) = delete;
  HidapiDevice& operator=(const HidapiDevice&) = delete;

  int Write(const unsigned char* data, std::size_t length) override { return hid_write(handle_, data, length); }

  int Read(unsigned char* data, std::size_t length, std::chrono::milliseconds timeout) override {
    // A negative timeout becomes 0, so hidapi never gets -1, which it takes as a wait without end.
    // The upper bound keeps the cast to int from wrapping.
    auto ms = std::clamp<std::int64_t>(timeout.count(), 0, 0x7fffffff);
    return hid_read_timeout(handle_, data, length, static_cast<int>(ms));
  }

  std::optional<std::string> ErrorText() override {
    const wchar_t* text = hid_error(handle_);
    if (text == nullptr) return std::nullopt;
    // The libusb back end answers every device with this fixed stand-in,
    // which says nothing about the failure.
    if (std::wcscmp(text, L"hid_error is not implemented yet") == 0) return std::nullopt;
    return wideToUtf8(text);
  }

 private:
  hid_device* handle_;
};

class HidapiBackend final : public HidBackend {
 public:
  std::vector<DeviceInfo> Enumerate(std::uint16_t vendorId, std::uint16_t productId) override {
    std::vector<DeviceInfo> out;
    hid_device_info* list = hid_enumerate(vendorId, productId);
    // hid_enumerate gives a linked list, null when nothing matched. Each entry is copied whole
    // before the list is freed, so no DeviceInfo points into hidapi memory.
    for (hid_device_info* e = list; e != nullptr; e = e->next) {
      DeviceInfo info;
      info.Path = e->path != nullptr ? e->path : "";
      info.VendorID = e->vendor_id;
      info.ProductID = e->product_id;
      info.Release = e->release_number;
      info.Serial = wideToUtf8(e->serial_number);
      info.Manufacturer = wideToUtf8(e->manufacturer_string);
      info.Product = wideToUtf8(e->product_string);
      info.UsagePage = e->usage_page;
      info.Usage = e->usage;
      info.Interface = e->interface_number;
      out.push_back(std::move(info));
    }
    hid_free_enumeration(list);
    return out;
  }

  std::unique_ptr<HidDevice> Open(const std::string& path) override {
    hid_device* handle = hid_open_path(path.c_str());
    if (handle == nullptr) return nullptr;
    return std::make_unique<HidapiDevice>(handle);
  }
};

}  // namespace

std::shared_ptr<HidBackend> NewHidapiBackend() { return std::make_shared<HidapiBackend>(); }

std::shared_ptr<HidBackend> SetHidBackend(std::shared_ptr<HidBackend> backend) {
  if (!backend) backend = NewHidapiBackend();
  std::lock_guard lock(backendMutex());
  // The caller gets the previous back end. It is destroyed once the caller's pointer and every
  // in-flight operation's copy are gone.
  std::swap(backendSlot(), backend);
  return backend;
}

std::chrono::milliseconds HidReadTimeout() { return std::chrono::milliseconds(readTimeoutMs().load()); }

void SetHidReadTimeout(std::chrono::milliseconds timeout) { readTimeoutMs().store(timeout.count()); }

std::vector<DeviceInfo> hidEnumerate(std::uint16_t vendorId, std::uint16_t productId) {
  auto backend = currentBackend();
  std::lock_guard lock(hidMutex());
  return backend->Enumerate(vendorId, productId);
}

std::pair<std::unique_ptr<HidDevice>, common::Error> hidOpen(const std::string& path) {
  auto backend = currentBackend();
  std::unique_ptr<HidDevice> device;
  {
    std::lock_guard lock(hidMutex());
    device = backend->Open(path);
  }
  if (!device) return {nullptr, common::Error("hidapi: failed to open device")};
  return {std::move(device), common::Error()};
}

std::pair<int, common::Error> hidWrite(HidDevice& device, const unsigned char* data, std::size_t length) {
  int n = device.Write(data, length);
  // A short count is not an error here; only a negative one is.
  if (n < 0) return {-1, deviceError(device)};
  return {n, common::Error()};
}

std::pair<int, common::Error> hidRead(HidDevice& device, unsigned char* data, std::size_t length) {
  // The timeout is read at each call, so SetHidReadTimeout affects the next read.
  int n = device.Read(data, length, HidReadTimeout());
  if (n < 0) return {-1, deviceError(device)};
  return {n, common::Error()};
}

std::string wideToUtf8(const wchar_t* text) {
  if (text == nullptr) return "";
  std::string out;
  for (const wchar_t* p = text; *p != L'\0'; ++p) {
    // wchar_t is 32 bits on Linux, also on ARM; a negative value is no character.
    auto c = static_cast<std::uint32_t>(*p);
    // One bad value rejects the whole string, not only that character: L"A" followed by D800 gives
    // "".
    if ((c >= 0xD800 && c <= 0xDFFF) || c > 0x10FFFF) return "";
    appendUtf8(out, c);
  }
  return out;
}

}  // namespace peripheral
