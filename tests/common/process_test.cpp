#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>

#include "common/process.h"
#include "support/test_support.h"

namespace {

TEST(RunProcess, CapturesOutputAndStatus) {
  auto [res, err] = common::RunProcess({"bash", "-c", "printf 'a\\0b'; exit 3"}, true);
  ASSERT_FALSE(err) << err.Text();
  EXPECT_EQ(res.output, std::string("a\0b", 3));
  EXPECT_EQ(res.exitStatus, 3);
  EXPECT_FALSE(res.Succeeded());
  EXPECT_EQ(common::DescribeExit(res), "exit status 3");
}

TEST(RunProcess, MissingProgramIsAnError) {
  auto [res, err] = common::RunProcess({"no-such-program-quorvel"}, true);
  EXPECT_TRUE(err);
}

// Sets PATH for one test and puts the old value back.
class ScopedPath {
 public:
  explicit ScopedPath(const std::string& value) {
    if (const char* old = ::getenv("PATH")) {
      old_ = old;
      had_ = true;
    }
    ::setenv("PATH", value.c_str(), 1);
  }
  ~ScopedPath() {
    if (had_) {
      ::setenv("PATH", old_.c_str(), 1);
    } else {
      ::unsetenv("PATH");
    }
  }

 private:
  std::string old_;
  bool had_ = false;
};

// A bare program name is looked up in PATH the way execvp does: the first
// executable regular file wins, a file without execute permission or a
// directory of that name is skipped and, when nothing runnable is found,
// gives "permission denied" rather than "not found".
TEST(RunProcess, LooksUpBareNamesInPath) {
  testsupport::TempDir dir;
  auto plain = dir.Path() / "plain";
  auto runnable = dir.Path() / "runnable";
  auto folder = dir.Path() / "folder";
  std::filesystem::create_directories(plain);
  std::filesystem::create_directories(runnable);
  std::filesystem::create_directories(folder / "tool");  // a directory is no program
  testsupport::WriteFile(plain / "tool", "#!/bin/sh\necho plain\n");
  std::filesystem::permissions(plain / "tool", std::filesystem::perms(0644));
  testsupport::WriteFile(runnable / "tool", "#!/bin/sh\necho runnable\n");
  std::filesystem::permissions(runnable / "tool", std::filesystem::perms(0755));

  struct Case {
    std::string path;
    bool wantErr;
    std::string wantErrText;
    std::string wantOutput;
  };
  const std::string missing = (dir.Path() / "missing").string();
  const std::vector<Case> cases = {
      {runnable.string(), false, "", "runnable\n"},
      {plain.string() + ":" + runnable.string(), false, "", "runnable\n"},
      {folder.string() + ":" + missing + ":" + runnable.string(), false, "", "runnable\n"},
      {plain.string(), true, "exec: \"tool\": Permission denied", ""},
      {missing + ":" + folder.string(), true, "exec: \"tool\": Permission denied", ""},
      {missing + "::" + missing, true, "exec: \"tool\": No such file or directory", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.path);
    ScopedPath path(c.path);
    auto [res, err] = common::RunProcess({"tool"}, true);
    EXPECT_EQ(bool(err), c.wantErr) << err.Text();
    if (c.wantErr) {
      EXPECT_EQ(err.Text(), c.wantErrText);
    } else {
      EXPECT_TRUE(res.Succeeded());
      EXPECT_EQ(res.output, c.wantOutput);
    }
  }
}

TEST(RunProcess, NameWithSlashIsNotLookedUp) {
  testsupport::TempDir dir;
  testsupport::WriteFile(dir.Path() / "tool", "#!/bin/sh\necho direct\n");
  std::filesystem::permissions(dir.Path() / "tool", std::filesystem::perms(0755));
  ScopedPath path("/nonexistent");
  auto [res, err] = common::RunProcess({(dir.Path() / "tool").string()}, true);
  ASSERT_FALSE(err) << err.Text();
  EXPECT_EQ(res.output, "direct\n");

  auto [res2, err2] = common::RunProcess({(dir.Path() / "absent").string()}, true);
  EXPECT_TRUE(err2);
}

// On the 32-bit appliance a program file of 2 GiB or more is still found:
// the lookup's stat uses 64-bit offsets (a 32-bit stat fails with EOVERFLOW).
TEST(RunProcess, FindsAProgramFileOverTwoGiB) {
  testsupport::TempDir dir;
  auto tool = dir.Path() / "bigtool";
  testsupport::WriteFile(tool, "#!/bin/sh\necho big\nexit 0\n");
  std::filesystem::resize_file(tool, std::uintmax_t{3} << 30);  // sparse: no disk used
  std::filesystem::permissions(tool, std::filesystem::perms(0755));
  ScopedPath path(dir.Path().string());
  auto [res, err] = common::RunProcess({"bigtool"}, true);
  ASSERT_FALSE(err) << err.Text();
  EXPECT_EQ(res.output, "big\n");
}

TEST(RunProcess, StdinIsNullDevice) {
  auto [res, err] = common::RunProcess({"cat"}, true);
  ASSERT_FALSE(err);
  EXPECT_TRUE(res.Succeeded());
  EXPECT_EQ(res.output, "");
}

TEST(ShellQuote, HostileTextStaysOneWord) {
  testsupport::TempDir dir;
  auto marker = dir.Path() / "x";
  for (std::string hostile : {std::string("1a2b;touch ") + marker.string(), std::string("$(touch ") + marker.string() + ")",
                              std::string("'; touch ") + marker.string() + "; '", std::string("`touch ") + marker.string() + "`"}) {
    auto [res, err] = common::RunProcess({"bash", "-c", "printf %s " + common::ShellQuote(hostile)}, true);
    ASSERT_FALSE(err);
    EXPECT_EQ(res.output, hostile);
    EXPECT_FALSE(std::filesystem::exists(marker)) << hostile;
  }
}

}  // namespace
