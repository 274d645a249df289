#pragma once

#include <atomic>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <regex>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

#include "common/error.h"
#include "common/handoff.h"

// Hot-plug events from the kernel uevent netlink socket: the socket, the
// parser of its two message forms, the filter and the event listener.
namespace agent {

// One device event. A key that the event lacks reads as the empty text.
struct UEvent {
  std::string Action;  // add, remove, change, move, online, offline, bind or unbind
  std::string KObj;    // the device path
  std::map<std::string, std::string> Env;

  std::string Get(const std::string& key) const;
};

// Parses one netlink message, either in the udev daemon's monitor form
// ("libudev\0" header, magic FEEDCAFE) or in the kernel's own form
// ("action@devpath\0KEY=VALUE\0..."). The error texts are those the log shows.
std::pair<UEvent, common::Error> parseUEvent(std::string_view message);

// The multicast groups of NETLINK_KOBJECT_UEVENT.
inline constexpr std::uint32_t kernelGroup = 1;
inline constexpr std::uint32_t udevGroup = 2;

// The uevent socket. Connect and Close may be called from any thread; Close
// makes a listener that is waiting on the socket see a failure or its stop.
class UeventConn {
 public:
  UeventConn() = default;
  ~UeventConn();
  UeventConn(const UeventConn&) = delete;
  UeventConn& operator=(const UeventConn&) = delete;

  // Creates a raw NETLINK_KOBJECT_UEVENT socket and binds it to process id 0
  // (the kernel chooses) and the group mask. The system's error text comes
  // back on failure; the socket is then closed again.
  common::Error Connect(std::uint32_t groups);
  // Closes the socket when it is open; closing a closed socket is no error.
  common::Error Close();
  bool IsOpen() const { return fd_.load() >= 0; }
  int Fd() const { return fd_.load(); }

 private:
  std::atomic<int> fd_{-1};
};

// The hot-plug filter: rules of regular expressions over the action and
// the properties. Patterns are unanchored and case-sensitive (found anywhere
// in the text). Immutable once built, so it may be shared between threads.
class Matcher {
 public:
  struct Rule {
    bool hasAction = false;
    std::regex action;
    std::vector<std::pair<std::string, std::regex>> env;
  };

  explicit Matcher(std::vector<Rule> rules) : rules_(std::move(rules)) {}
  // True when some rule matches: its action pattern (if any) is found in the
  // action, and every key of its env is present with its pattern found in
  // the value.
  bool Evaluate(const UEvent& event) const;
  size_t Size() const { return rules_.size(); }

 private:
  std::vector<Rule> rules_;
};

// The rules the agent listens with: printers added and removed, HID devices added.
inline constexpr std::string_view udevRules =
    R"({"rules": [{"action": "add","env": {"DEVICETYPE": "HID"}},{"action": "add","env": {"DEVICETYPE": "LP"}},{"action": "remove","env": {"DEVICETYPE": "LP"}}]})";

// Builds a filter from a JSON rule text ({"rules": [{"action": ..., "env": {...}}]});
// "rules" is matched without regard to case and unknown keys are ignored.
// A malformed text or pattern gives the parser's error text.
std::pair<std::shared_ptr<Matcher>, common::Error> parseMatcher(std::string_view rulesJson);

// The hot-plug filter from udevRules; the error is "wrong udev rule syntax, err: %w".
std::pair<std::shared_ptr<Matcher>, common::Error> getUdevMatcher();

using EventHandOff = common::Handoff<UEvent>;
using ErrorHandOff = common::Handoff<common::Error>;

// The event listener: a thread that reads the uevent socket, parses every
// message, drops what the filter refuses and hands each remaining event
// over, waiting until it is taken. Parse errors are handed over on the error
// hand-off and listening goes on; a failed peek or read is handed over and
// ends the listener for good. Destroying the object stops and joins it.
class UdevMonitor {
 public:
  // Listens only once started.
  UdevMonitor(UeventConn& conn, EventHandOff& events, ErrorHandOff& errors, std::shared_ptr<Matcher> matcher);
  ~UdevMonitor();
  UdevMonitor(const UdevMonitor&) = delete;
  UdevMonitor& operator=(const UdevMonitor&) = delete;

  // Starts the listener thread unless it has been started. When the thread
  // cannot be created: the system's error, and Start may be called again.
  // Thread-safe.
  common::Error Start();

  // Tells the listener to stop; it ends at its next look, also while it
  // waits for a message or for its hand-over to be taken. A listener started
  // after Close ends at once. Thread-safe.
  void Close();
  // Whether the listener thread has ended.
  bool Ended() const { return ended_.load(); }

 private:
  void run(std::stop_token stop);
  std::pair<std::string, common::Error> receive(std::stop_token stop, bool& stopped);

  UeventConn& conn_;
  EventHandOff& events_;
  ErrorHandOff& errors_;
  std::shared_ptr<Matcher> matcher_;
  int stopFd_ = -1;
  std::atomic<bool> ended_{false};
  std::mutex threadMutex_;  // guards thread_: Start and Close may meet at shutdown
  std::jthread thread_;
};

}  // namespace agent
