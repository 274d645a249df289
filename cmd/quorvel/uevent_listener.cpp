/*
 * Runs the hot-plug listener thread and its shutdown. Start creates the thread at most once, and
 * it loops on receive. receive waits on the uevent socket and the eventfd, peeks to size the
 * buffer, then reads one message. run parses the message, filters it with the matcher and hands it
 * over, blocking until it is taken. Close requests stop and signals the eventfd, so the thread
 * leaves poll or its hand-off. The destructor calls Close, joins the thread and only then closes
 * the eventfd, which the thread may still be polling.
 */
#include "cmd/quorvel/uevent_listener.h"

#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>

#include "common/thread.h"

namespace agent {

UdevMonitor::UdevMonitor(UeventConn& conn, EventHandOff& events, ErrorHandOff& errors,
                         std::shared_ptr<Matcher> matcher)
    : conn_(conn), events_(events), errors_(errors), matcher_(std::move(matcher)) {
  // When eventfd fails stopFd_ is -1; poll skips it, so stopping then rests on the stop token
  // alone.
  stopFd_ = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
}

common::Error UdevMonitor::Start() {
  std::lock_guard lock(threadMutex_);
  // Repeated calls do nothing; after a failed start thread_ is not joinable, so a retry is
  // allowed.
  if (thread_.joinable()) return {};
  auto [thread, err] = common::StartThread([this](std::stop_token stop) { run(stop); });
  thread_ = std::move(thread);
  return err;
}

UdevMonitor::~UdevMonitor() {
  Close();
  std::jthread thread;
  {
    std::lock_guard lock(threadMutex_);
    // The thread is taken out under the lock but joined outside it, so Close on another thread is
    // not held up by the join.
    thread.swap(thread_);
  }
  if (thread.joinable()) thread.join();
  if (stopFd_ >= 0) ::close(stopFd_);
}

void UdevMonitor::Close() {
  {
    std::lock_guard lock(threadMutex_);
    thread_.request_stop();
  }
  if (stopFd_ >= 0) {
    std::uint64_t one = 1;
    // The write leaves the eventfd readable for good, so any later poll returns at once.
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
  const size_t page = pageSize > 0 ? static_cast<size_t>(pageSize) : 4096;
  const int fd = conn_.Fd();
  for (;;) {
    if (stop.stop_requested()) {
      stopped = true;
      return {"", common::Error()};
    }
    pollfd fds[2] = {{fd, POLLIN, 0}, {stopFd_, POLLIN, 0}};
    // With no timeout, the wait ends only on data, the eventfd, an error or a signal.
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
    // Peeking keeps the message queued while the buffer grows a page at a time: a 5000-byte
    // message with 4096-byte pages is peeked twice.
    n = ::recv(fd, buffer.data(), buffer.size(), MSG_PEEK);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      return {"", common::Error("Unable to check available uevent, err: " + common::ErrnoError(errno).Text())};
    }
    if (static_cast<size_t>(n) < buffer.size()) break;
    buffer.resize(buffer.size() + page);
  }
  do {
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
      // A failed read ends the listener whether or not the error is taken.
      errors_.Send(err, stop);
      break;
    }
    auto [event, parseErr] = parseUEvent(message);
    if (parseErr) {
      // The listener ends only when the hand-off refuses the error, which happens once stop is
      // requested.
      if (!errors_.Send(common::Error("Unable to parse uevent, err: " + parseErr.Text()), stop)) break;
      continue;
    }
    // Events that no rule accepts are dropped without any report.
    if (!matcher_->Evaluate(event)) continue;
    if (!events_.Send(std::move(event), stop)) break;
  }
  // Every exit path sets this, which is what Ended reports.
  ended_.store(true);
}

}  // namespace agent
