#pragma once

#include <cstdint>
#include <string>
#include <utility>

#include "apispec/core-client.gen.h"
#include "common/error.h"
#include "peripheral/hid.h"
#include "quorvel/config.h"

namespace rabbitmq {
class Connection;
}

// The record of one USB peripheral the agent drives, a receipt printer or a
// cash drawer, with its operations. A record is made and typed by one task
// and then only read; every operation is called on a record by reference and
// none keeps state between calls. Operations that only read the record are
// const and may run on several threads at once.
namespace peripheral {

struct PeripheralInternals;

// The TypeIndicator values that typing produces.
inline constexpr const char* receiptPrinterType = "receipt_printer";
inline constexpr const char* cashDrawerType = "cash_drawer";

struct Peripheral {
  DeviceInfo Device;                  // the HID interface that typed it a cash drawer; else empty
  quorvel::QuorvelId QuorvelId = 0;   // the appliance's id, copied at creation
  std::string VendorId;               // as given: never checked or normalised
  std::string ProductId;              // likewise
  std::string TypeIndicator;          // "receipt_printer", "cash_drawer", or what the caller stored
  std::string Name;                   // display name sent at registration
  std::string Destination;            // unused
  std::string DevName;                // device node of the hot-plug event; unused here
  bool CanPrint = false;              // a receipt printer: may print
  bool IsCashDrawer = false;          // a cash drawer: answers "open" and "status"

  // --- typing (peripheral.cpp) ---

  // Makes the record a receipt printer. Cannot fail.
  void SetDeviceLP();
  // Looks the ids up among the HID interfaces and makes the record a cash
  // drawer from the first one found: true. On an id that does not parse
  // (false, the parse error) or when nothing is found (false, "device not
  // found") the record is left as it was.
  std::pair<bool, common::Error> SetDeviceHID();
  // The first HID interface with the record's ids; an empty DeviceInfo with
  // the parse error, or with "can't find hid. vendor id: %s", on failure.
  std::pair<DeviceInfo, common::Error> HIDInfo() const;
  // Whether HIDInfo finds an interface that reports non-zero ids. Logs nothing.
  bool IsHID() const;

  // --- derived texts; the ids go in unchanged ---

  // The peripheral queue name "%d-%s-%s", also the identifier at registration.
  std::string GetQueue() const;
  // "%s:%s", the text sought in the allow list.
  std::string GetVidPid() const;
  // The peripheral key "%s%s", the form of an entry of Config::Peripherals.
  std::string GetKey() const;
  // Whether one entry of config.Peripherals equals the key exactly.
  bool IsRegistered(quorvel::Config config) const;

  // --- cloud registration (registration.cpp) ---

  // Registers the record under GetQueue() with the cloud at config.CoreApiUrl
  // (POST quorvels/<config.QuorvelId>/peripherals, bearer config.Token, no
  // time limit). Any reply whose body reads as JSON counts, whatever its
  // status; otherwise the HTTP client's error (empty record) or the JSON
  // reader's (the record as far as it was read). Logs nothing; blocks.
  std::pair<apispec::QuorvelPeripheralResponse, common::Error> RegisterDevice(quorvel::Config config) const;
  // Rewrites the settings file from `config` with the key appended to its
  // peripheral list (also when already listed); WriteConfig's error. The
  // caller's settings do not change and are not reloaded.
  common::Error AddPeripheralToConfig(quorvel::Config config) const;

  // --- presence ---

  // Runs "lsusb -d VID:PID" directly (no shell) and waits for it: true when
  // it succeeds and prints something.
  bool IsConnected() const;
  // The queue probe, rabbitmq::QueueHasConsumer, on GetQueue(): opens a
  // Channel on `conn`, asks whether the queue has a consumer, closes the
  // Channel. False when no Channel opens (not logged) or the queue cannot be
  // inspected (logged by Channel::HasConsumer). (message_queue.cpp)
  bool IsConnectedToMessageQueue(rabbitmq::Connection& conn) const;

  // --- cash drawer over USB HID (drawer.cpp); `arg` is not used ---

  // Writes the one output report 01: "OK", or "" with the failing step's
  // error (each failure is logged).
  std::pair<std::string, common::Error> CashDrawerOpen(const std::string& arg) const;
  // Reads two input reports, each wait bounded by HidReadTimeout(): "closed"
  // for 00, "open" for 80, else "" with "unknown status"; "" with the
  // failing step's error when the lookup or the open fails. Blocks up to two
  // read timeouts.
  std::pair<std::string, common::Error> CashDrawerStatus(const std::string& arg) const;

  // --- receipt printer (printer.cpp) ---

  // One spooler job with exactly the bytes of `payload`: "OK" when lpr
  // succeeded, "ERROR" with the failing step's error, or "" with "unable to
  // print to this peripheral" when the record may not print. Blocks until
  // lpr ends.
  std::pair<std::string, common::Error> Print(const std::string& payload) const;
  // Two jobs: the payload, then a feed of one line. Results are dropped.
  void Println(const std::string& payload) const;
  // ESC @.
  void InitPrint() const;
  // ESC d n for a count from 0 to 9; any other count sends nothing.
  void Feed(int n) const;
  // GS ! n: 20 for size 2, 30 for size 3, 10 for any other size.
  void SetFontSize(int size) const;
  // LF, then ESC i.
  void CutPaper() const;
  // The activation-code receipt: ten jobs, in order, each after the last ended.
  void PrintActivationCode(const std::string& code) const;

  // --- request handler (action.cpp) ---

  // A cash drawer answers the exact words "open" and "status"; a receipt
  // printer prints the whole request; anything else gets "" and no error.
  // Logs nothing of its own.
  std::pair<std::string, common::Error> Action(const std::string& arg) const;

 private:
  friend struct PeripheralInternals;

  // The wire type registration sends for TypeIndicator.
  std::string getPeripheralType() const;

  // Deletes one print file; a failure logs "unable to remove tmp print file"
  // and then the error's text.
  static void removeFile(const std::string& fileName);
};

// Reads an id as an unsigned hexadecimal number of at most 16 bits: one or
// more of 0-9, a-f, A-F and nothing else.
std::pair<std::uint16_t, common::Error> parseId(const std::string& id);

}  // namespace peripheral
