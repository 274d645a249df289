/*
 * Writes log lines to the local system log over a Unix socket. Dial builds a writer and connects
 * it. Write formats one record, then under the mutex sends it, and on failure reconnects and
 * retries once. connect tries datagram then stream across the paths and records which kind it
 * kept, because send treats them differently: a datagram goes out in a single call, while a stream
 * is written until every byte is out.
 */
#include "cmd/quorvel/syslog_writer.h"

#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>

namespace agent {
namespace {

// A connected Unix socket of the given type, or -1.
int connectUnix(const std::string& path, int type) {
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  // The zero-initialised sun_path needs a free byte for the terminating zero, so a path that would
  // fill it exactly is refused.
  if (path.size() >= sizeof addr.sun_path) return -1;
  std::memcpy(addr.sun_path, path.data(), path.size());
  int fd = ::socket(AF_UNIX, type | SOCK_CLOEXEC, 0);
  if (fd < 0) return -1;
  if (::connect(fd, reinterpret_cast<const sockaddr*>(&addr), sizeof addr) != 0) {
    ::close(fd);
    return -1;
  }
  return fd;
}

}  // namespace

std::vector<std::string> SyslogWriter::DefaultPaths() { return {"/dev/log", "/var/run/syslog", "/var/run/log"}; }

SyslogWriter::SyslogWriter(std::string tag, int priority, std::vector<std::string> paths)
    : tag_(std::move(tag)), priority_(priority), paths_(std::move(paths)) {}

SyslogWriter::~SyslogWriter() {
  if (fd_ >= 0) ::close(fd_);
}

std::unique_ptr<SyslogWriter> SyslogWriter::Dial(std::string tag, int priority, std::vector<std::string> paths) {
  std::unique_ptr<SyslogWriter> writer(new SyslogWriter(std::move(tag), priority, std::move(paths)));
  if (!writer->connect()) return nullptr;
  return writer;
}

bool SyslogWriter::connect() {
  // The old descriptor is closed first so a reconnect never leaks it; if every attempt fails, fd_
  // stays -1 and send returns false until a later connect succeeds.
  if (fd_ >= 0) {
    ::close(fd_);
    fd_ = -1;
  }
  // Datagram is tried on every path before stream is tried on any of them.
  for (int type : {SOCK_DGRAM, SOCK_STREAM}) {
    for (const auto& path : paths_) {
      int fd = connectUnix(path, type);
      if (fd >= 0) {
        fd_ = fd;
        stream_ = type == SOCK_STREAM;
        return true;
      }
    }
  }
  return false;
}

bool SyslogWriter::send(std::string_view record) {
  if (fd_ < 0) return false;
  if (!stream_) {
    for (;;) {
      ssize_t n = ::send(fd_, record.data(), record.size(), MSG_NOSIGNAL);
      // A datagram is sent in one call, so a short count counts as failure rather than being
      // resumed.
      if (n >= 0) return static_cast<std::size_t>(n) == record.size();
      if (errno != EINTR) return false;
    }
  }
  std::size_t done = 0;
  while (done < record.size()) {
    ssize_t n = ::send(fd_, record.data() + done, record.size() - done, MSG_NOSIGNAL);
    if (n < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    // A partial stream write is resumed: for a 120-byte record where send returns 80, the next
    // call starts at byte 80 with 40 left.
    done += static_cast<std::size_t>(n);
  }
  return true;
}

void SyslogWriter::Write(std::string_view line) {
  std::string record = FormatRecord(priority_, tag_, static_cast<long>(::getpid()), std::time(nullptr), line);
  // Formatting happens before the lock, so only the socket work is serialised between threads.
  std::lock_guard lock(mutex_);
  if (send(record)) return;
  // The retry is the only one; a second failure drops the record.
  if (connect()) (void)send(record);
}

std::string SyslogWriter::FormatRecord(int priority, std::string_view tag, long pid, std::time_t when,
                                       std::string_view line) {
  static const char* const months[] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                       "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};
  struct tm tm {};
  localtime_r(&when, &tm);
  char head[64];
  // With priority 14, tag "quorvel", pid 42, 5 March 09:07:03 and line "disk full", the result is
  // "<14>Mar  5 09:07:03 quorvel[42]: disk full\n"; %2d pads the day with a space.
  std::snprintf(head, sizeof head, "<%d>%s %2d %02d:%02d:%02d ", priority, months[tm.tm_mon % 12], tm.tm_mday,
                tm.tm_hour, tm.tm_min, tm.tm_sec);
  // Appended piece by piece: "[" + std::to_string(pid) draws a false
  // -Wrestrict alarm from GCC 12 at -O3 inside libstdc++.
  std::string record = head;
  record += tag;
  record += '[';
  record += std::to_string(pid);
  record += "]: ";
  record += line;
  // A line that already ends in a line feed gets no second one; an empty line gets one.
  if (line.empty() || line.back() != '\n') record += '\n';
  return record;
}

}  // namespace agent
