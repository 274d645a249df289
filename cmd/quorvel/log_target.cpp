#include "cmd/quorvel/log_target.h"

#include <memory>

#include "cmd/quorvel/syslog_writer.h"
#include "common/log.h"

namespace agent {
namespace {

// The tag and priority of every system-log record: facility 0, severity 5.
const char* const syslogTag = "quorvel";
constexpr int syslogPriority = 5;

}  // namespace

LogTarget chooseLogTarget(bool verboseOutput, const std::vector<std::string>& syslogPaths) {
  // The connection is kept for the life of the process, also when -v sends
  // the lines to standard output instead.
  static std::shared_ptr<SyslogWriter>* logwriter = new std::shared_ptr<SyslogWriter>;
  std::shared_ptr<SyslogWriter> writer = SyslogWriter::Dial(syslogTag, syslogPriority, syslogPaths);
  if (!writer) {
    common::SetLogWriter(common::StderrWriter());
    return LogTarget::StandardError;
  }
  *logwriter = writer;
  if (verboseOutput) {
    common::SetLogWriter(common::StdoutWriter());
    return LogTarget::StandardOutput;
  }
  common::SetLogWriter([writer](std::string_view line) { writer->Write(line); });
  return LogTarget::SystemLog;
}

}  // namespace agent
