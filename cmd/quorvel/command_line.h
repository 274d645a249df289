#pragma once

#include <string>
#include <vector>

// The agent's command line: the one option -v ("output log to stdout").
namespace agent {

// What the command line asks for. When Exit is set, the process writes
// Stderr on standard error and ends with ExitStatus (0 for the usage text, 2
// for an error) before anything else happens.
struct CommandLine {
  bool Verbose = false;
  bool Exit = false;
  int ExitStatus = 0;
  std::string Stderr;
};

// The usage text, two lines, for the program's invocation name.
std::string UsageText(const std::string& program);

// Reads the arguments (args[0] is the invocation name) in order. An option is
// written with one or two dashes and optionally "=value"; -v takes no
// separate value, only "=1", "=t", "=true" and the like. -h and -help ask for
// the usage text. Options end at the first argument that is not an option,
// at "-" and at "--"; whatever follows is ignored. A pure function.
CommandLine ParseCommandLine(const std::vector<std::string>& args);

}  // namespace agent
