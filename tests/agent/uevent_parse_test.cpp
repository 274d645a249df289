/*
 * Tests parseUEvent on the udev monitor form and the kernel form, with the exact error texts, and
 * tests the udev matcher rules and parseMatcher's JSON. udevMessage builds the monitor form with a
 * chosen magic and properties offset, so the offset checks can be exercised. The filter cases show
 * that getUdevMatcher holds three rules. An "add" event passes when DEVICETYPE contains HID or LP,
 * and a "remove" event passes only with LP. Matching is case-sensitive. parseMatcher accepts
 * either case of the rules key and fails on malformed input.
 */
#include <gtest/gtest.h>

#include <string>

#include "cmd/quorvel/uevent_filter.h"
#include "cmd/quorvel/uevent_message.h"

namespace agent {
namespace {

using namespace std::string_literals;

// A message in the udev daemon's monitor form: header, magic, properties
// offset (little-endian) and properties from that offset on.
std::string udevMessage(const std::string& properties, std::string magic = "\xFE\xED\xCA\xFE"s,
                        std::uint32_t offset = 40) {
  // Writes 8 header bytes and 4 magic bytes, then 4 zero bytes. The 4-byte little-endian offset
  // follows at byte 16, and zeros pad to 40. Properties always start at 40 whatever offset is
  // written. For example, offset 51 is 40 plus the 11 bytes of "ACTION=add\0", so it points
  // exactly at the end.
  std::string m = "libudev\0"s + magic + "\0\0\0\0"s;
  for (int i = 0; i < 4; ++i) m += static_cast<char>((offset >> (8 * i)) & 0xFF);
  m.resize(40, '\0');
  return m + properties;
}

struct ParseCase {
  const char* name;
  std::string message;
  // The expected error text, matched exactly.
  std::string error;  // empty: parses
  std::string action;
  std::string devpath;
};

class ParseTest : public ::testing::TestWithParam<ParseCase> {};

TEST_P(ParseTest, Parses) {
  const auto& c = GetParam();
  auto [event, err] = parseUEvent(c.message);
  if (!c.error.empty()) {
    ASSERT_TRUE(err.Failed());
    EXPECT_EQ(err.Text(), c.error);
    return;
  }
  ASSERT_FALSE(err.Failed()) << err.Text();
  EXPECT_EQ(event.Action, c.action);
  EXPECT_EQ(event.KObj, c.devpath);
}

// The udev form lowercases the action and ignores a last piece with no terminating zero. The
// kernel form keeps the case, so "ADD" is rejected. A udev property whose value holds '=' is
// rejected, and a missing action is reported as empty. A bare 40-byte libudev header is parsed as
// kernel form and fails for lack of '@'.
INSTANTIATE_TEST_SUITE_P(
    Messages, ParseTest,
    ::testing::Values(
        ParseCase{"udev_add", udevMessage("ACTION=add\0DEVPATH=/devices/usb1/lp0\0DEVICETYPE=LP\0"s), "", "add",
                  "/devices/usb1/lp0"},
        ParseCase{"udev_action_in_capitals", udevMessage("ACTION=ADD\0DEVPATH=/d\0"s), "", "add", "/d"},
        ParseCase{"udev_last_piece_without_zero_is_ignored",
                  udevMessage("ACTION=remove\0DEVPATH=/d\0NOT=A=PROPERTY"s), "", "remove", "/d"},
        ParseCase{"udev_bad_magic", udevMessage("ACTION=add\0"s, "\xFE\xED\xCA\xFF"s),
                  "cannot parse libudev event: magic number mismatch", "", ""},
        ParseCase{"udev_offset_at_end", udevMessage("ACTION=add\0"s, "\xFE\xED\xCA\xFE"s, 51),
                  "cannot parse libudev event: invalid data offset", "", ""},
        ParseCase{"udev_offset_beyond_end", udevMessage("ACTION=add\0"s, "\xFE\xED\xCA\xFE"s, 0x01000000),
                  "cannot parse libudev event: invalid data offset", "", ""},
        ParseCase{"udev_value_with_equals", udevMessage("ACTION=add\0PRODUCT=a=b\0"s),
                  "cannot parse libudev event: invalid env data", "", ""},
        ParseCase{"udev_property_without_equals", udevMessage("ACTION=add\0JUNK\0"s),
                  "cannot parse libudev event: invalid env data", "", ""},
        ParseCase{"udev_unknown_action", udevMessage("ACTION=explode\0DEVPATH=/d\0"s),
                  "unknow kobject action (got: explode)", "", ""},
        ParseCase{"udev_missing_action", udevMessage("DEVPATH=/d\0"s), "unknow kobject action (got: )", "", ""},
        ParseCase{"kernel_add", "add@/devices/x\0ACTION=add\0SUBSYSTEM=usb\0"s, "", "add", "/devices/x"},
        ParseCase{"kernel_action_case_is_kept", "ADD@/devices/x\0"s, "unknow kobject action (got: ADD)", "", ""},
        ParseCase{"kernel_no_at", "add/devices/x\0"s, "Wrong uevent header", "", ""},
        ParseCase{"kernel_two_ats", "add@/a@b\0"s, "Wrong uevent header", "", ""},
        ParseCase{"kernel_bad_env", "add@/a\0JUNK\0"s, "Wrong uevent env", "", ""},
        ParseCase{"kernel_no_zero_byte", "add@/a"s, "Wrong uevent format", "", ""},
        ParseCase{"short_libudev_is_kernel_form", udevMessage("").substr(0, 40), "Wrong uevent header", "", ""}),
    [](const auto& info) { return std::string(info.param.name); });

// When a key repeats, the last value wins. A key with an empty value is still stored, and Get on
// an absent key gives "".
TEST(ParseUEvent, KeepsEveryPropertyAndTheLastOfAKey) {
  auto [event, err] =
      parseUEvent(udevMessage("ACTION=add\0DEVPATH=/d\0VENDORID=1a2b\0VENDORID=0dd4\0EMPTY=\0"s));
  ASSERT_FALSE(err.Failed()) << err.Text();
  EXPECT_EQ(event.Get("ACTION"), "add");
  EXPECT_EQ(event.Get("DEVPATH"), "/d");
  EXPECT_EQ(event.Get("VENDORID"), "0dd4");
  EXPECT_EQ(event.Env.count("EMPTY"), 1u);
  EXPECT_EQ(event.Get("MISSING"), "");
}

// Sets only the action and properties; KObj keeps its default.
UEvent makeEvent(std::string action, std::map<std::string, std::string> env) {
  UEvent e;
  e.Action = std::move(action);
  e.Env = std::move(env);
  return e;
}

struct FilterCase {
  const char* name;
  UEvent event;
  bool passes;
};

class FilterTest : public ::testing::TestWithParam<FilterCase> {};

// The matcher is rebuilt for each case, and it must hold exactly three rules.
TEST_P(FilterTest, UdevRules) {
  auto [matcher, err] = getUdevMatcher();
  ASSERT_FALSE(err.Failed()) << err.Text();
  ASSERT_EQ(matcher->Size(), 3u);
  EXPECT_EQ(matcher->Evaluate(GetParam().event), GetParam().passes);
}

INSTANTIATE_TEST_SUITE_P(
    Events, FilterTest,
    ::testing::Values(FilterCase{"add_hid", makeEvent("add", {{"DEVICETYPE", "HID"}}), true},
                      FilterCase{"add_lp", makeEvent("add", {{"DEVICETYPE", "LP"}}), true},
                      FilterCase{"remove_lp", makeEvent("remove", {{"DEVICETYPE", "LP"}}), true},
                      FilterCase{"add_lpt_contains_lp", makeEvent("add", {{"DEVICETYPE", "LPT"}}), true},
                      FilterCase{"add_hidraw_contains_hid", makeEvent("add", {{"DEVICETYPE", "HIDRAW"}}), true},
                      FilterCase{"remove_hid", makeEvent("remove", {{"DEVICETYPE", "HID"}}), false},
                      FilterCase{"change_lp", makeEvent("change", {{"DEVICETYPE", "LP"}}), false},
                      FilterCase{"add_lower_case_lp", makeEvent("add", {{"DEVICETYPE", "lp"}}), false},
                      FilterCase{"add_without_devicetype", makeEvent("add", {{"PRODUCT", "LP"}}), false},
                      FilterCase{"add_other_type", makeEvent("add", {{"DEVICETYPE", "DISK"}}), false}),
    [](const auto& info) { return std::string(info.param.name); });

// The key "RULES" in capitals is accepted. A rule with only env matches any action, and one with
// only action matches any properties. The unknown "other" field is ignored. Env values are
// regexes, so "^x$" rejects "xx".
TEST(ParseMatcher, RulesWithoutActionOrEnvAndAnyCaseOfTheKey) {
  auto [matcher, err] = parseMatcher(R"({"RULES": [{"env": {"A": "^x$"}}, {"action": "bind", "other": 1}]})");
  ASSERT_FALSE(err.Failed()) << err.Text();
  EXPECT_TRUE(matcher->Evaluate(makeEvent("change", {{"A", "x"}})));
  EXPECT_FALSE(matcher->Evaluate(makeEvent("change", {{"A", "xx"}})));
  EXPECT_TRUE(matcher->Evaluate(makeEvent("unbind", {})));
}

// An empty rule list lets nothing through.
TEST(ParseMatcher, NoRulesPassNothing) {
  auto [matcher, err] = parseMatcher(R"({"rules": []})");
  ASSERT_FALSE(err.Failed());
  EXPECT_FALSE(matcher->Evaluate(makeEvent("add", {{"DEVICETYPE", "LP"}})));
}

// Truncated JSON, a non-string action, an invalid regex, rules given as an object, and a top-level
// array each fail with a non-empty error text and a null matcher.
TEST(ParseMatcher, MalformedRulesFail) {
  for (const char* text : {R"({"rules": [)", R"({"rules": [{"action": 5}]})", R"({"rules": [{"action": "("}]})",
                           R"({"rules": {"action": "add"}})", R"([1])"}) {
    auto [matcher, err] = parseMatcher(text);
    EXPECT_TRUE(err.Failed()) << text;
    EXPECT_FALSE(err.Text().empty()) << text;
    EXPECT_EQ(matcher, nullptr) << text;
  }
}

}  // namespace
}  // namespace agent
