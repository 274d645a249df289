#include "cmd/quorvel/command_line.h"

#include <gtest/gtest.h>

namespace {

const std::string usage = "Usage of /opt/quorvel:\n  -v\toutput log to stdout\n";

TEST(CommandLine, Arguments) {
  struct Case {
    std::vector<std::string> args;  // after the invocation name
    bool verbose;
    bool exit;
    int status;
    std::string stderrText;
  } cases[] = {
      {{}, false, false, 0, ""},
      {{"-v"}, true, false, 0, ""},
      {{"--v"}, true, false, 0, ""},
      {{"-v=1"}, true, false, 0, ""},
      {{"-v=false"}, false, false, 0, ""},
      {{"-v", "-v=F"}, false, false, 0, ""},
      {{"--v=True"}, true, false, 0, ""},
      {{"-v=t"}, true, false, 0, ""},
      {{"-v=TRUE"}, true, false, 0, ""},
      {{"-v=0"}, false, false, 0, ""},
      {{"-v=f"}, false, false, 0, ""},
      {{"-v=FALSE"}, false, false, 0, ""},
      {{"-v=False"}, false, false, 0, ""},
      // The next argument is never the value of -v: options end at "false".
      {{"-v", "false", "-x"}, true, false, 0, ""},
      // A word before the options ends them.
      {{"run", "-v"}, false, false, 0, ""},
      {{"--", "-x"}, false, false, 0, ""},
      {{"-", "-x"}, false, false, 0, ""},
      {{"-v", "--", "-x"}, true, false, 0, ""},
      {{"-h"}, false, true, 0, usage},
      {{"-help"}, false, true, 0, usage},
      {{"--help"}, false, true, 0, usage},
      {{"--h=whatever"}, false, true, 0, usage},
      {{"-v", "-h"}, false, true, 0, usage},
      {{"-x"}, false, true, 2, "flag provided but not defined: -x\n" + usage},
      {{"--verbose=1"}, false, true, 2, "flag provided but not defined: -verbose\n" + usage},
      {{"-V"}, false, true, 2, "flag provided but not defined: -V\n" + usage},
      {{"-v=maybe"}, false, true, 2, "invalid boolean value \"maybe\" for -v: parse error\n" + usage},
      {{"-v="}, false, true, 2, "invalid boolean value \"\" for -v: parse error\n" + usage},
      {{"-v=yes", "-h"}, false, true, 2, "invalid boolean value \"yes\" for -v: parse error\n" + usage},
      {{"-v=a\"b"}, false, true, 2, "invalid boolean value \"a\\\"b\" for -v: parse error\n" + usage},
      {{"---v"}, false, true, 2, "bad flag syntax: ---v\n" + usage},
      {{"-=1"}, false, true, 2, "bad flag syntax: -=1\n" + usage},
      {{"--=v"}, false, true, 2, "bad flag syntax: --=v\n" + usage},
      {{"-x", "-h"}, false, true, 2, "flag provided but not defined: -x\n" + usage},
  };
  for (const auto& c : cases) {
    std::vector<std::string> args{"/opt/quorvel"};
    args.insert(args.end(), c.args.begin(), c.args.end());
    std::string name = ::testing::PrintToString(c.args);
    auto got = agent::ParseCommandLine(args);
    EXPECT_EQ(got.Exit, c.exit) << name;
    EXPECT_EQ(got.Stderr, c.stderrText) << name;
    if (c.exit) {
      EXPECT_EQ(got.ExitStatus, c.status) << name;
    } else {
      EXPECT_EQ(got.Verbose, c.verbose) << name;
    }
  }
}

}  // namespace
