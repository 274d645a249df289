/*
 * Parses one uevent netlink message into a UEvent and an error. parseUEvent picks the form by the
 * message's start. The udev form is checked for its magic bytes and read from an offset given in
 * its header; the kernel form is read from its "action@path" header. Both share the zero-byte
 * split, the KEY=VALUE split and the check against the eight known actions, and any failure gives
 * an empty event with the error.
 */
#include "cmd/quorvel/uevent_message.h"

#include <algorithm>
#include <array>
#include <cctype>
#include <cstdint>
#include <string>
#include <vector>

namespace agent {
namespace {

constexpr std::array<std::string_view, 8> kobjectActions = {"add",    "remove",  "change", "move",
                                                            "online", "offline", "bind",   "unbind"};

bool isKobjectAction(std::string_view action) {
  return std::find(kobjectActions.begin(), kobjectActions.end(), action) != kobjectActions.end();
}

// Cuts at every zero byte; a text ending in a zero byte gives an empty last piece.
std::vector<std::string_view> splitAtZero(std::string_view text) {
  std::vector<std::string_view> pieces;
  size_t start = 0;
  // "a\0b\0" gives "a", "b" and "", and a text without a zero byte is its own only piece, so the
  // result is never empty.
  for (;;) {
    size_t end = text.find('\0', start);
    if (end == std::string_view::npos) {
      pieces.push_back(text.substr(start));
      return pieces;
    }
    pieces.push_back(text.substr(start, end - start));
    start = end + 1;
  }
}

// KEY=VALUE with exactly one "=".
bool splitProperty(std::string_view piece, std::string& key, std::string& value) {
  size_t eq = piece.find('=');
  // "A=b=c" and "AB" are refused; "=v" passes with an empty key, and "K=" with an empty value.
  if (eq == std::string_view::npos || piece.find('=', eq + 1) != std::string_view::npos) return false;
  key.assign(piece.substr(0, eq));
  value.assign(piece.substr(eq + 1));
  return true;
}

// "unknow", without the n, is how this error has always read in the log,
// and log readers match it as it stands: not a typo to fix.
common::Error unknownActionError(const std::string& action) {
  return common::Error("unknow kobject action (got: " + action + ")");
}

constexpr std::string_view libudevPrefix{"libudev\0", 8};
constexpr unsigned char libudevMagic[4] = {0xFE, 0xED, 0xCA, 0xFE};

std::pair<UEvent, common::Error> parseUdevForm(std::string_view message) {
  UEvent event;
  for (size_t i = 0; i < 4; ++i) {
    // Bytes 8 to 11 are read without a size check: parseUEvent sends only messages longer than 40
    // bytes here.
    if (static_cast<unsigned char>(message[8 + i]) != libudevMagic[i]) {
      return {UEvent{}, common::Error("cannot parse libudev event: magic number mismatch")};
    }
  }
  std::uint32_t offset = 0;
  for (size_t i = 0; i < 4; ++i) {
    // The offset is the four bytes from 16, read little-endian: bytes 28 00 00 00 give 40.
    offset |= static_cast<std::uint32_t>(static_cast<unsigned char>(message[16 + i])) << (8 * i);
  }
  if (message.size() <= offset) {
    return {UEvent{}, common::Error("cannot parse libudev event: invalid data offset")};
  }
  auto pieces = splitAtZero(message.substr(offset));
  // The last piece, what follows the final zero byte, is not read as a property; a repeated key
  // keeps its last value.
  for (size_t i = 0; i + 1 < pieces.size(); ++i) {
    std::string key, value;
    if (!splitProperty(pieces[i], key, value)) {
      return {UEvent{}, common::Error("cannot parse libudev event: invalid env data")};
    }
    event.Env[key] = value;
  }
  std::string action = event.Get("ACTION");
  // Only this form lowercases the action; a message without ACTION gives the empty text, which
  // fails the check below.
  std::transform(action.begin(), action.end(), action.begin(),
                 [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  if (!isKobjectAction(action)) {
    return {UEvent{}, unknownActionError(action)};
  }
  event.Action = action;
  event.KObj = event.Get("DEVPATH");
  return {event, common::Error()};
}

std::pair<UEvent, common::Error> parseKernelForm(std::string_view message) {
  // A kernel message always ends its header with a zero byte; without one
  // there is nothing that could be an event.
  if (message.find('\0') == std::string_view::npos) {
    return {UEvent{}, common::Error("Wrong uevent format")};
  }
  auto pieces = splitAtZero(message);
  std::string_view header = pieces[0];
  size_t at = header.find('@');
  if (at == std::string_view::npos || header.find('@', at + 1) != std::string_view::npos) {
    return {UEvent{}, common::Error("Wrong uevent header")};
  }
  UEvent event;
  event.Action.assign(header.substr(0, at));
  event.KObj.assign(header.substr(at + 1));
  if (!isKobjectAction(event.Action)) {
    return {UEvent{}, unknownActionError(event.Action)};
  }
  // Piece 0 is the header and the last piece is skipped: "add@/d\0A=1\0" splits into "add@/d",
  // "A=1" and "", so only A=1 is stored, and the action is compared as sent.
  for (size_t i = 1; i + 1 < pieces.size(); ++i) {
    std::string key, value;
    if (!splitProperty(pieces[i], key, value)) return {UEvent{}, common::Error("Wrong uevent env")};
    event.Env[key] = value;
  }
  return {event, common::Error()};
}

}  // namespace

std::string UEvent::Get(const std::string& key) const {
  auto it = Env.find(key);
  // Returns a copy of the value, or the empty text for a key the event lacks.
  return it == Env.end() ? std::string() : it->second;
}

std::pair<UEvent, common::Error> parseUEvent(std::string_view message) {
  // A message of 40 bytes or less goes to the kernel form even when it starts with the prefix.
  if (message.size() > 40 && message.substr(0, libudevPrefix.size()) == libudevPrefix) {
    return parseUdevForm(message);
  }
  return parseKernelForm(message);
}

}  // namespace agent
