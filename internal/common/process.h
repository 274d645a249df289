#pragma once

#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "common/error.h"

// Running outside programs. A program is started with an argument array
// (posix_spawn; a name without a slash is found through PATH as execvp would
// find it), standard input from /dev/null and standard error to /dev/null;
// its standard output is captured when asked, else it goes to /dev/null. The
// call blocks until the program ends; there is no time limit. Thread-safe.
namespace common {

struct ProcessResult {
  // The exit status when the program exited; -1 when a signal ended it.
  int exitStatus = -1;
  // The signal that ended it, or 0.
  int signal = 0;
  // Standard output, whole, when it was captured.
  std::string output;

  bool Succeeded() const { return signal == 0 && exitStatus == 0; }
};

// The error is set when the program could not be started. A program that
// started and failed returns an empty error: look at the result.
std::pair<ProcessResult, Error> RunProcess(const std::vector<std::string>& argv, bool captureOutput);

// The error text of an ended program: "exit status N" for an exit status
// N other than 0, "signal: " and the system's description of the signal
// (strsignal) for a program a signal ended, as "signal: Killed"; empty for a
// success.
std::string DescribeExit(const ProcessResult& result);

// Quotes a text for a POSIX shell so that it is always one literal word:
// 'text' with each ' written as '\''.
std::string ShellQuote(std::string_view text);

}  // namespace common
