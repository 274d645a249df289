/*
 * Receives and filters kernel hot-plug events. UeventConn owns the netlink socket, and
 * UdevMonitor's thread waits on that socket and on an eventfd. The thread reads each message
 * whole, parses it with parseUEvent, drops events the shared Matcher rejects, and hands the rest
 * over, blocking until they are taken. parseUEvent chooses the udev-daemon form by its prefix and
 * otherwise uses the kernel form. parseMatcher compiles JSON rules into regular expressions once.
 * Close signals both the stop token and the eventfd so a waiting thread wakes; the destructor then
 * joins it.
 */
#include "cmd/quorvel/uevent.h"

#include <linux/netlink.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cctype>
#include <cerrno>
#include <cstring>
#include <nlohmann/json.hpp>

#include "common/thread.h"

namespace agent {
namespace {

constexpr std::array<std::string_view, 8> kobjectActions = {"add",    "remove",  "change", "move",
                                                            "online", "offline", "bind",   "unbind"};

// An exact, case-sensitive comparison: the udev form lowercases the action first, but the kernel
// form does not.
bool isKobjectAction(std::string_view action) {
  return std::find(kobjectActions.begin(), kobjectActions.end(), action) != kobjectActions.end();
}

// Cuts at every zero byte; a text ending in a zero byte gives an empty last piece.
std::vector<std::string_view> splitAtZero(std::string_view text) {
  // For "a\0b\0" the pieces are "a", "b" and ""; both parsers read every piece but the last.
  std::vector<std::string_view> pieces;
  size_t start = 0;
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
  // "A=B=C" is refused, "A=" gives an empty value and "=B" an empty key.
  if (eq == std::string_view::npos || piece.find('=', eq + 1) != std::string_view::npos) return false;
  key.assign(piece.substr(0, eq));
  value.assign(piece.substr(eq + 1));
  return true;
}

// The prefix includes its zero byte, so the length 8 is given explicitly; a plain literal would
// end before it.
constexpr std::string_view libudevPrefix{"libudev\0", 8};
constexpr unsigned char libudevMagic[4] = {0xFE, 0xED, 0xCA, 0xFE};

std::pair<UEvent, common::Error> parseUdevForm(std::string_view message) {
  UEvent event;
  for (size_t i = 0; i < 4; ++i) {
    // Bytes 8 to 11 must hold the magic. This path is taken only for messages longer than 40
    // bytes, so the fixed offsets up to byte 19 lie inside the message.
    if (static_cast<unsigned char>(message[8 + i]) != libudevMagic[i]) {
      return {UEvent{}, common::Error("cannot parse libudev event: magic number mismatch")};
    }
  }
  std::uint32_t offset = 0;
  for (size_t i = 0; i < 4; ++i) {
    // The data offset is read little-endian from bytes 16 to 19: bytes 0x28 0x00 0x00 0x00 give
    // 40, and the properties start there.
    offset |= static_cast<std::uint32_t>(static_cast<unsigned char>(message[16 + i])) << (8 * i);
  }
  // An offset equal to the size would leave no property data, so it is refused like one past the
  // end.
  if (message.size() <= offset) {
    return {UEvent{}, common::Error("cannot parse libudev event: invalid data offset")};
  }
  auto pieces = splitAtZero(message.substr(offset));
  for (size_t i = 0; i + 1 < pieces.size(); ++i) {
    std::string key, value;
    if (!splitProperty(pieces[i], key, value)) {
      return {UEvent{}, common::Error("cannot parse libudev event: invalid env data")};
    }
    // A key that occurs twice keeps its last value.
    event.Env[key] = value;
  }
  std::string action = event.Get("ACTION");
  // Lowercasing lets "ADD" pass as "add"; KObj comes from DEVPATH and is empty when that property
  // is absent.
  std::transform(action.begin(), action.end(), action.begin(),
                 [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  if (!isKobjectAction(action)) {
    return {UEvent{}, common::Error("unknow kobject action (got: " + action + ")")};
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
  // The header must hold exactly one '@': "add@/devices/usb1" gives Action "add" and KObj
  // "/devices/usb1".
  std::string_view header = pieces[0];
  size_t at = header.find('@');
  if (at == std::string_view::npos || header.find('@', at + 1) != std::string_view::npos) {
    return {UEvent{}, common::Error("Wrong uevent header")};
  }
  UEvent event;
  event.Action.assign(header.substr(0, at));
  event.KObj.assign(header.substr(at + 1));
  if (!isKobjectAction(event.Action)) {
    return {UEvent{}, common::Error("unknow kobject action (got: " + event.Action + ")")};
  }
  // Index 1 skips the header piece.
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
  return it == Env.end() ? std::string() : it->second;
}

std::pair<UEvent, common::Error> parseUEvent(std::string_view message) {
  // Shorter messages that begin with the prefix fall through to the kernel parser.
  if (message.size() > 40 && message.substr(0, libudevPrefix.size()) == libudevPrefix) {
    return parseUdevForm(message);
  }
  return parseKernelForm(message);
}

UeventConn::~UeventConn() { Close(); }

common::Error UeventConn::Connect(std::uint32_t groups) {
  int fd = ::socket(AF_NETLINK, SOCK_RAW | SOCK_CLOEXEC, NETLINK_KOBJECT_UEVENT);
  if (fd < 0) return common::ErrnoError("socket", errno);
  sockaddr_nl addr{};
  addr.nl_family = AF_NETLINK;
  addr.nl_pid = 0;
  addr.nl_groups = groups;
  if (::bind(fd, reinterpret_cast<const sockaddr*>(&addr), sizeof addr) != 0) {
    // errno is saved because close may overwrite it.
    int err = errno;
    ::close(fd);
    return common::ErrnoError("bind", err);
  }
  // The new socket is swapped in atomically and the previous one is closed only afterwards, so a
  // concurrent reader of fd_ sees either the old or the new descriptor.
  int old = fd_.exchange(fd);
  if (old >= 0) ::close(old);
  return common::Error();
}

common::Error UeventConn::Close() {
  // Because of exchange, two concurrent Close calls close the descriptor only once.
  int fd = fd_.exchange(-1);
  if (fd < 0) return common::Error();
  if (::close(fd) != 0) return common::ErrnoError("close", errno);
  return common::Error();
}

bool Matcher::Evaluate(const UEvent& event) const {
  for (const auto& rule : rules_) {
    // Rules are tried in order and the first full match wins; a rule with no action and no env
    // matches every event.
    if (rule.hasAction && !std::regex_search(event.Action, rule.action)) continue;
    bool all = true;
    for (const auto& [key, pattern] : rule.env) {
      auto it = event.Env.find(key);
      if (it == event.Env.end() || !std::regex_search(it->second, pattern)) {
        all = false;
        break;
      }
    }
    if (all) return true;
  }
  return false;
}

std::pair<std::shared_ptr<Matcher>, common::Error> parseMatcher(std::string_view rulesJson) {
  try {
    auto doc = nlohmann::json::parse(rulesJson);
    if (!doc.is_object()) return {nullptr, common::Error("rules must be a JSON object")};
    std::vector<Matcher::Rule> rules;
    for (const auto& [name, value] : doc.items()) {
      std::string lower = name;
      std::transform(lower.begin(), lower.end(), lower.begin(),
                     [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
      // Keys are compared in lowercase, so "Rules" counts. When several such keys occur, the last
      // one wins because rules is cleared, and a null value leaves a matcher that matches nothing.
      if (lower != "rules") continue;
      rules.clear();
      if (value.is_null()) continue;
      if (!value.is_array()) return {nullptr, common::Error("\"rules\" must be a list")};
      for (const auto& item : value) {
        if (!item.is_object()) return {nullptr, common::Error("a rule must be a JSON object")};
        Matcher::Rule rule;
        if (auto a = item.find("action"); a != item.end() && !a->is_null()) {
          rule.hasAction = true;
          // get<std::string> throws on a non-string and std::regex throws on a bad pattern; the
          // catch below turns either into the error text.
          rule.action = std::regex(a->get<std::string>());
        }
        if (auto e = item.find("env"); e != item.end() && !e->is_null()) {
          if (!e->is_object()) return {nullptr, common::Error("\"env\" must be a JSON object")};
          for (const auto& [key, pattern] : e->items()) {
            rule.env.emplace_back(key, std::regex(pattern.get<std::string>()));
          }
        }
        rules.push_back(std::move(rule));
      }
    }
    return {std::make_shared<Matcher>(std::move(rules)), common::Error()};
  } catch (const std::exception& e) {
    return {nullptr, common::Error(e.what())};
  }
}

std::pair<std::shared_ptr<Matcher>, common::Error> getUdevMatcher() {
  auto [matcher, err] = parseMatcher(udevRules);
  if (err) return {nullptr, common::Error("wrong udev rule syntax, err: " + err.Text())};
  return {matcher, common::Error()};
}

UdevMonitor::UdevMonitor(UeventConn& conn, EventHandOff& events, ErrorHandOff& errors,
                         std::shared_ptr<Matcher> matcher)
    : conn_(conn), events_(events), errors_(errors), matcher_(std::move(matcher)) {
  // If eventfd fails, stopFd_ stays -1; poll ignores a negative descriptor, so stopping then
  // relies on the stop token.
  stopFd_ = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
}

common::Error UdevMonitor::Start() {
  std::lock_guard lock(threadMutex_);
  // A second Start is a no-op. After a failed creation thread_ is not joinable, so Start can try
  // again.
  if (thread_.joinable()) return {};
  auto [thread, err] = common::StartThread([this](std::stop_token stop) { run(stop); });
  thread_ = std::move(thread);
  return err;
}

UdevMonitor::~UdevMonitor() {
  // Close runs first so that the thread wakes. The thread is moved out under the lock and joined
  // outside it, so a concurrent Close is not blocked for the whole join.
  Close();
  std::jthread thread;
  {
    std::lock_guard lock(threadMutex_);
    thread.swap(thread_);
  }
  if (thread.joinable()) thread.join();
  // The eventfd is closed only after the join, because the thread polls it.
  if (stopFd_ >= 0) ::close(stopFd_);
}

void UdevMonitor::Close() {
  {
    std::lock_guard lock(threadMutex_);
    thread_.request_stop();
  }
  if (stopFd_ >= 0) {
    std::uint64_t one = 1;
    // Adding 1 makes the eventfd readable and wakes poll; the counter is never drained, so every
    // later poll also returns at once.
    ssize_t n = ::write(stopFd_, &one, sizeof one);
    (void)n;
  }
}

// Waits for the next message, peeks at it with a buffer that grows a page
// at a time until the whole message fits, then reads it. `stopped` is set
// when the listener was told to stop while waiting.
std::pair<std::string, common::Error> UdevMonitor::receive(std::stop_token stop, bool& stopped) {
  stopped = false;
  const long pageSize = ::sysconf(_SC_PAGESIZE);
  // 4096 is the fallback when sysconf cannot give the page size.
  const size_t page = pageSize > 0 ? static_cast<size_t>(pageSize) : 4096;
  const int fd = conn_.Fd();
  for (;;) {
    if (stop.stop_requested()) {
      stopped = true;
      return {"", common::Error()};
    }
    pollfd fds[2] = {{fd, POLLIN, 0}, {stopFd_, POLLIN, 0}};
    // A timeout of -1 waits until the socket or the eventfd is ready or a signal interrupts.
    int rc = ::poll(fds, 2, -1);
    if (rc < 0) {
      if (errno == EINTR) continue;
      return {"", common::Error("Unable to check available uevent, err: " + common::ErrnoError(errno).Text())};
    }
    // A socket closed under the listener is the shutdown closing it: end
    // quietly, as when told to stop.
    if (fds[1].revents != 0 || stop.stop_requested() || !conn_.IsOpen()) {
      stopped = true;
      return {"", common::Error()};
    }
    if (fds[0].revents != 0) break;
  }

  std::string buffer(page, '\0');
  ssize_t n;
  for (;;) {
    // MSG_PEEK leaves the message queued. A result that fills the buffer may be truncated, so the
    // buffer grows: with 4096-byte pages and a 5000-byte message, the first peek returns 4096, the
    // buffer grows to 8192, and the second returns 5000.
    n = ::recv(fd, buffer.data(), buffer.size(), MSG_PEEK);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      return {"", common::Error("Unable to check available uevent, err: " + common::ErrnoError(errno).Text())};
    }
    if (static_cast<size_t>(n) < buffer.size()) break;
    buffer.resize(buffer.size() + page);
  }
  do {
    // This read consumes the message into a buffer now known to be large enough.
    n = ::recv(fd, buffer.data(), buffer.size(), 0);
  } while (n < 0 && errno == EINTR);
  if (n < 0) return {"", common::Error("Unable to read uevent, err: " + common::ErrnoError(errno).Text())};
  buffer.resize(static_cast<size_t>(n));
  return {buffer, common::Error()};
}

void UdevMonitor::run(std::stop_token stop) {
  for (;;) {
    bool stopped = false;
    auto [message, err] = receive(stop, stopped);
    if (stopped) break;
    if (err) {
      // A read failure ends the listener, so whether the error was taken does not change the
      // outcome.
      errors_.Send(err, stop);
      break;
    }
    auto [event, parseErr] = parseUEvent(message);
    if (parseErr) {
      // A parse error keeps the listener going unless the hand-off refuses it, which happens when
      // stop is requested.
      if (!errors_.Send(common::Error("Unable to parse uevent, err: " + parseErr.Text()), stop)) break;
      continue;
    }
    if (!matcher_->Evaluate(event)) continue;
    if (!events_.Send(std::move(event), stop)) break;
  }
  // Every exit from the loop reaches this store.
  ended_.store(true);
}

}  // namespace agent
