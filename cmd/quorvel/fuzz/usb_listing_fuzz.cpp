// The USB listing's output. Each device must come from a line of exactly two
// parts, in order, and its ids, which come unchecked from that output, must
// stay one literal word each in the name command that the scan runs through
// the shell.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "cmd/quorvel/usb_listing.h"
#include "common/fuzz/check.h"

namespace {

// Reads one shell word made only of '...' runs and backslash escapes, as a
// POSIX shell would; stops at the first byte outside them.
std::string readQuotedWord(std::string_view text, std::size_t& at) {
  std::string word;
  while (at < text.size()) {
    if (text[at] == '\'') {
      std::size_t close = text.find('\'', at + 1);
      fuzzcheck::Expect(close != std::string_view::npos, "an unclosed quote in the name command", text);
      word.append(text.substr(at + 1, close - at - 1));
      at = close + 1;
    } else if (text[at] == '\\' && at + 1 < text.size()) {
      word += text[at + 1];
      at += 2;
    } else {
      break;
    }
  }
  return word;
}

void checkNameCommand(const agent::UsbDevice& device) {
  const std::string command = agent::usbNameCommand(device.VendorId, device.ProductId);
  constexpr std::string_view head = "lsusb -v -d ";
  constexpr std::string_view tail = " | grep iProduct | sed 's/.*[0-9] //'";
  fuzzcheck::Expect(command.starts_with(head), "the name command does not start with lsusb", command);
  std::size_t at = head.size();
  const std::string vendor = readQuotedWord(command, at);
  fuzzcheck::Expect(at < command.size() && command[at] == ':', "the vendor id breaks out of its quotes", command);
  ++at;
  const std::string product = readQuotedWord(command, at);
  fuzzcheck::Expect(vendor == device.VendorId, "the shell reads another vendor id", vendor, device.VendorId);
  fuzzcheck::Expect(product == device.ProductId, "the shell reads another product id", product, device.ProductId);
  fuzzcheck::Expect(std::string_view(command).substr(at) == tail, "the product id breaks out of its quotes",
                    command);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* bytes, std::size_t size) {
  const std::string listing(reinterpret_cast<const char*>(bytes), size);
  const auto devices = agent::parseUSBListing(listing);

  std::size_t twoParts = 0;
  std::size_t next = 0;  // devices must match the lines of two parts in order
  std::size_t start = 0;
  for (;;) {
    const std::size_t end = std::min(listing.find('\n', start), listing.size());
    const std::string_view line = std::string_view(listing).substr(start, end - start);
    if (std::count(line.begin(), line.end(), ':') == 1) {
      ++twoParts;
      fuzzcheck::Expect(next < devices.size(), "a line of two parts gave no device", line);
      const auto& device = devices[next++];
      fuzzcheck::Expect(device.VendorId + ":" + device.ProductId == line, "a device is not its line",
                        device.VendorId + ":" + device.ProductId, line);
      fuzzcheck::Expect(device.Name.empty(), "the listing alone gave a name", device.Name);
    }
    if (end == listing.size()) break;
    start = end + 1;
  }
  fuzzcheck::Expect(devices.size() == twoParts, "more devices than lines of two parts");
  for (const auto& device : devices) checkNameCommand(device);
  return 0;
}
