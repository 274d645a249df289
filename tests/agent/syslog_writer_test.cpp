/*
 * Tests SyslogWriter against Unix sockets bound in a temporary directory that stand in for the
 * system log. It covers the record format (priority, month-day-time header, tag with pid, then the
 * line with a final newline), one datagram per Write, and the choice of path: a datagram socket on
 * any path is preferred to a stream socket on an earlier one. It also covers Dial failing when
 * nothing answers, and writes after the socket is replaced. LogSocket binds the socket, accepts a
 * stream connection on the first Receive, and returns one recv per call.
 */
#include "cmd/quorvel/syslog_writer.h"

#include <gtest/gtest.h>
#include <poll.h>
#include <stdlib.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstring>
#include <regex>

#include "support/test_support.h"

namespace {

// A Unix socket bound at a path, standing in for the system log.
class LogSocket {
 public:
  // A stream socket listens with a backlog of 4. The writer's connection is accepted later, in
  // Receive.
  LogSocket(const std::string& path, int type) : path_(path), type_(type) {
    fd_ = ::socket(AF_UNIX, type | SOCK_CLOEXEC, 0);
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    std::strncpy(addr.sun_path, path.c_str(), sizeof addr.sun_path - 1);
    EXPECT_EQ(::bind(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0) << path;
    if (type == SOCK_STREAM) ::listen(fd_, 4);
  }
  ~LogSocket() { Close(); }
  // Unlinks the path so a new socket can be bound there, as the restart tests do.
  void Close() {
    if (conn_ >= 0) ::close(conn_);
    if (fd_ >= 0) ::close(fd_);
    conn_ = fd_ = -1;
    ::unlink(path_.c_str());
  }
  // The next record, or "" when none comes within the time.
  std::string Receive(int timeoutMs = 2000) {
    // A stream socket accepts on its first Receive. Each wait takes the full timeout, so one call
    // can wait up to twice timeoutMs.
    if (type_ == SOCK_STREAM && conn_ < 0) {
      if (!readable(fd_, timeoutMs)) return "";
      conn_ = ::accept(fd_, nullptr, nullptr);
    }
    int fd = type_ == SOCK_STREAM ? conn_ : fd_;
    if (!readable(fd, timeoutMs)) return "";
    // One recv returns one datagram, or for a stream whatever bytes have arrived so far.
    char buf[65536];
    ssize_t n = ::recv(fd, buf, sizeof buf, 0);
    return n > 0 ? std::string(buf, static_cast<std::size_t>(n)) : "";
  }

 private:
  static bool readable(int fd, int timeoutMs) {
    pollfd p{fd, POLLIN, 0};
    return ::poll(&p, 1, timeoutMs) == 1;
  }
  std::string path_;
  int type_;
  int fd_ = -1;
  int conn_ = -1;
};

// Builds a regex for a priority-5 record: month abbreviation, space-padded day, time, then
// quorvel[pid]. The line is inserted unescaped, so the lines used here hold no regex specials.
std::string recordFor(const std::string& line) {
  return "<5>[A-Z][a-z]{2} [ 1-3][0-9] [0-9]{2}:[0-9]{2}:[0-9]{2} quorvel\\[" + std::to_string(::getpid()) +
         "\\]: " + line;
}

// Setting TZ to UTC fixes the header. For example, 1699000000 gives "Nov  3 08:26:40", with the
// day padded by a space. An empty line or one with no final newline gets one added, while
// "two\n\n" is kept as it is. Across the year boundary only the month and day change, since the
// header carries no year.
TEST(SyslogRecord, Format) {
  ::setenv("TZ", "UTC", 1);
  ::tzset();
  struct Case {
    std::time_t when;
    std::string line, want;
  } cases[] = {
      {1700000000, "2023/11/14 22:13:20 hello\n", "<5>Nov 14 22:13:20 quorvel[42]: 2023/11/14 22:13:20 hello\n"},
      {1699000000, "no line feed", "<5>Nov  3 08:26:40 quorvel[42]: no line feed\n"},
      {1704067199, "", "<5>Dec 31 23:59:59 quorvel[42]: \n"},
      {1704067200, "two\n\n", "<5>Jan  1 00:00:00 quorvel[42]: two\n\n"},
  };
  // The pid is passed in as 42 rather than taken from the process.
  for (const auto& c : cases) EXPECT_EQ(agent::SyslogWriter::FormatRecord(5, "quorvel", 42, c.when, c.line), c.want);
}

// The second Write, which has no newline, arrives as its own datagram with "\n" added.
TEST(SyslogWriter, SendsOneDatagramPerLine) {
  testsupport::TempDir dir;
  std::string path = (dir.Path() / "log").string();
  LogSocket sock(path, SOCK_DGRAM);
  auto writer = agent::SyslogWriter::Dial("quorvel", 5, {path});
  ASSERT_TRUE(writer);
  writer->Write("2026/01/02 03:04:05 first\n");
  writer->Write("second");
  EXPECT_TRUE(std::regex_match(sock.Receive(), std::regex(recordFor("2026/01/02 03:04:05 first\n"))));
  EXPECT_TRUE(std::regex_match(sock.Receive(), std::regex(recordFor("second\n"))));
}

// Path a holds a stream socket, b is missing, and c holds a datagram socket. Dial takes c despite
// its place, and the stream receives nothing within 200 ms.
TEST(SyslogWriter, DatagramOnEveryPathBeforeStream) {
  testsupport::TempDir dir;
  std::string a = (dir.Path() / "a").string(), b = (dir.Path() / "b").string(), c = (dir.Path() / "c").string();
  LogSocket stream(a, SOCK_STREAM);
  LogSocket dgram(c, SOCK_DGRAM);
  auto writer = agent::SyslogWriter::Dial("quorvel", 5, {a, b, c});
  ASSERT_TRUE(writer);
  writer->Write("x\n");
  EXPECT_TRUE(std::regex_match(dgram.Receive(), std::regex(recordFor("x\n"))));
  EXPECT_EQ(stream.Receive(200), "");
}

// With no datagram socket anywhere, the stream socket on b is used.
TEST(SyslogWriter, StreamWhenNoDatagramSocket) {
  testsupport::TempDir dir;
  std::string a = (dir.Path() / "a").string(), b = (dir.Path() / "b").string();
  LogSocket stream(b, SOCK_STREAM);
  auto writer = agent::SyslogWriter::Dial("quorvel", 5, {a, b});
  ASSERT_TRUE(writer);
  writer->Write("over stream\n");
  EXPECT_TRUE(std::regex_match(stream.Receive(), std::regex(recordFor("over stream\n"))));
}

// A missing path, a regular file and a directory all fail, so Dial yields an empty result.
TEST(SyslogWriter, NothingReachable) {
  testsupport::TempDir dir;
  testsupport::WriteFile(dir.Path() / "plain", "not a socket");
  EXPECT_FALSE(agent::SyslogWriter::Dial("quorvel", 5, {(dir.Path() / "none").string(),
                                                       (dir.Path() / "plain").string(), dir.Path().string()}));
}

// The record written after the replacement reaches the new socket bound at the same path.
TEST(SyslogWriter, ReconnectsOnceAndResends) {
  testsupport::TempDir dir;
  std::string path = (dir.Path() / "log").string();
  auto first = std::make_unique<LogSocket>(path, SOCK_DGRAM);
  auto writer = agent::SyslogWriter::Dial("quorvel", 5, {path});
  ASSERT_TRUE(writer);
  writer->Write("before\n");
  EXPECT_TRUE(std::regex_match(first->Receive(), std::regex(recordFor("before\n"))));

  // The log daemon restarts: the old socket is gone, a new one is bound.
  first.reset();
  LogSocket second(path, SOCK_DGRAM);
  writer->Write("after restart\n");
  EXPECT_TRUE(std::regex_match(second.Receive(), std::regex(recordFor("after restart\n"))));
}

// A line written while no socket is bound is dropped, not queued. The second, empty Receive shows
// "lost" did not follow "delivered".
TEST(SyslogWriter, LineLostWhileTheLogIsDownThenDeliveredAgain) {
  testsupport::TempDir dir;
  std::string path = (dir.Path() / "log").string();
  auto first = std::make_unique<LogSocket>(path, SOCK_DGRAM);
  auto writer = agent::SyslogWriter::Dial("quorvel", 5, {path});
  ASSERT_TRUE(writer);
  first.reset();
  writer->Write("lost\n");
  LogSocket second(path, SOCK_DGRAM);
  writer->Write("delivered\n");
  EXPECT_TRUE(std::regex_match(second.Receive(), std::regex(recordFor("delivered\n"))));
  EXPECT_EQ(second.Receive(200), "");
}

}  // namespace
