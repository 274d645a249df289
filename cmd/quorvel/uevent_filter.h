#pragma once

#include <memory>
#include <regex>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "cmd/quorvel/uevent_message.h"
#include "common/error.h"

// The hot-plug filter and the rules the agent listens with.
namespace agent {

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

}  // namespace agent
