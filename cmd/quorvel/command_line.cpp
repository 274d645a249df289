#include "cmd/quorvel/command_line.h"

#include "common/log.h"

namespace agent {
namespace {

// The truth values that -v accepts after "=".
bool parseBool(const std::string& text, bool& value) {
  for (const char* t : {"1", "t", "T", "TRUE", "true", "True"}) {
    if (text == t) return value = true, true;
  }
  for (const char* f : {"0", "f", "F", "FALSE", "false", "False"}) {
    if (text == f) return value = false, true;
  }
  return false;
}

CommandLine failure(const std::string& program, const std::string& message) {
  CommandLine result;
  result.Exit = true;
  result.ExitStatus = 2;
  result.Stderr = message + "\n" + UsageText(program);
  return result;
}

}  // namespace

std::string UsageText(const std::string& program) {
  return "Usage of " + program + ":\n  -v\toutput log to stdout\n";
}

CommandLine ParseCommandLine(const std::vector<std::string>& args) {
  const std::string program = args.empty() ? "quorvel" : args[0];
  CommandLine result;
  for (std::size_t i = 1; i < args.size(); ++i) {
    const std::string& arg = args[i];
    if (arg.size() < 2 || arg[0] != '-') break;
    std::size_t dashes = 1;
    if (arg[1] == '-') {
      if (arg.size() == 2) break;  // "--" ends the options and is dropped
      dashes = 2;
    }
    std::string name = arg.substr(dashes);
    if (name.empty() || name[0] == '-' || name[0] == '=') return failure(program, "bad flag syntax: " + arg);

    bool hasValue = false;
    std::string value;
    if (auto eq = name.find('='); eq != std::string::npos) {
      hasValue = true;
      value = name.substr(eq + 1);
      name.resize(eq);
    }

    if (name == "v") {
      bool verbose = true;
      if (hasValue && !parseBool(value, verbose)) {
        return failure(program, "invalid boolean value " + common::Quote(value) + " for -v: parse error");
      }
      result.Verbose = verbose;
    } else if (name == "h" || name == "help") {
      CommandLine usage;
      usage.Exit = true;
      usage.ExitStatus = 0;
      usage.Stderr = UsageText(program);
      return usage;
    } else {
      return failure(program, "flag provided but not defined: -" + name);
    }
  }
  return result;
}

}  // namespace agent
