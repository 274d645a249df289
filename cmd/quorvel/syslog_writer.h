#pragma once

#include <ctime>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

// The connection to the local system log. Records are written by hand
// because the C library's syslog() cannot send facility 0: each one is
// "<PRI>Mmm dd hh:mm:ss TAG[PID]: LINE", with a closing line feed only when
// the line lacks one, and no host name.
namespace agent {

class SyslogWriter {
 public:
  // "/dev/log", "/var/run/syslog", "/var/run/log".
  static std::vector<std::string> DefaultPaths();

  // Connects by datagram to each path in order, then by stream to each path
  // in order; the first that connects is used. Null when none does. Tests
  // give their own paths; the agent always uses DefaultPaths().
  static std::unique_ptr<SyslogWriter> Dial(std::string tag, int priority,
                                            std::vector<std::string> paths = DefaultPaths());

  ~SyslogWriter();
  SyslogWriter(const SyslogWriter&) = delete;
  SyslogWriter& operator=(const SyslogWriter&) = delete;

  // Sends one record for a log line. When the send fails, connects again
  // (the same attempts as Dial) and sends once more; after a second failure
  // the line is lost. Thread-safe; blocks while the log socket is full.
  void Write(std::string_view line);

  // The record for a line logged at the given time (local time).
  static std::string FormatRecord(int priority, std::string_view tag, long pid, std::time_t when,
                                  std::string_view line);

 private:
  SyslogWriter(std::string tag, int priority, std::vector<std::string> paths);
  bool connect();
  bool send(std::string_view record);

  std::mutex mutex_;
  std::string tag_;
  int priority_;
  std::vector<std::string> paths_;
  int fd_ = -1;
  bool stream_ = false;
};

}  // namespace agent
