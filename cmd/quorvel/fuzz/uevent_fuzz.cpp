// A message off the uevent socket, in either form, then the hot-plug filter.
// The filter's rules are literal words, so a plain substring test over the
// same event is its reference.
#include <algorithm>
#include <array>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

#include "cmd/quorvel/uevent_filter.h"
#include "cmd/quorvel/uevent_message.h"
#include "common/fuzz/check.h"

namespace {

std::shared_ptr<agent::Matcher> matcher;

bool contains(std::string_view text, std::string_view word) { return text.find(word) != std::string_view::npos; }

// What udevRules says: HID devices and printers added, printers removed.
bool wanted(const agent::UEvent& event) {
  auto type = event.Env.find("DEVICETYPE");
  if (type == event.Env.end()) return false;
  const std::string& t = type->second;
  return (contains(event.Action, "add") && (contains(t, "HID") || contains(t, "LP"))) ||
         (contains(event.Action, "remove") && contains(t, "LP"));
}

bool isAction(std::string_view action) {
  constexpr std::array<std::string_view, 8> actions = {"add",    "remove",  "change", "move",
                                                       "online", "offline", "bind",   "unbind"};
  return std::find(actions.begin(), actions.end(), action) != actions.end();
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  auto [built, err] = agent::getUdevMatcher();
  fuzzcheck::Expect(!err, "the compiled-in rules do not build", err.Text());
  matcher = built;
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* bytes, std::size_t size) {
  const std::string_view message(reinterpret_cast<const char*>(bytes), size);
  auto [event, err] = agent::parseUEvent(message);
  if (err) {
    fuzzcheck::Expect(event.Action.empty() && event.KObj.empty() && event.Env.empty(),
                      "a message that fails to parse still gives an event", err.Text());
    return 0;
  }
  fuzzcheck::Expect(isAction(event.Action), "parsed an action that is no kobject action", event.Action);
  const bool udevForm = size > 40 && message.substr(0, 8) == std::string_view("libudev\0", 8);
  if (udevForm) {
    fuzzcheck::Expect(event.KObj == event.Get("DEVPATH"), "the device path is not DEVPATH", event.KObj,
                      event.Get("DEVPATH"));
  } else {
    const std::string_view header = message.substr(0, message.find('\0'));
    fuzzcheck::Expect(event.Action + "@" + event.KObj == header, "the header does not give action and path",
                      event.Action + "@" + event.KObj, header);
  }
  fuzzcheck::Expect(matcher->Evaluate(event) == wanted(event), "the filter disagrees with its rules",
                    matcher->Evaluate(event) ? "passes" : "refused", wanted(event) ? "passes" : "refused");
  return 0;
}
