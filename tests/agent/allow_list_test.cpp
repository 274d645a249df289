#include "cmd/quorvel/allow_list.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <string>

#include "support/test_support.h"

namespace agent {
namespace {

namespace fs = std::filesystem;

struct AllowCase {
  const char* name;
  const char* file;  // nullptr: no file
  const char* vidPid;
  bool allowed;
};

class AllowListTest : public ::testing::TestWithParam<AllowCase> {};

TEST_P(AllowListTest, Admits) {
  testsupport::TempDir dir;
  testsupport::ScopedChdir cd(dir.Path());
  if (GetParam().file) testsupport::WriteFile(dir.Path() / "allowed_peripherals.txt", GetParam().file);
  EXPECT_EQ(isAllowedVidPid(GetParam().vidPid), GetParam().allowed);
}

INSTANTIATE_TEST_SUITE_P(
    Files, AllowListTest,
    ::testing::Values(AllowCase{"no_file_admits_all", nullptr, "1a2b:3c4d", true},
                      AllowCase{"listed", "0dd4:0186\n1a2b:3c4d\n", "1a2b:3c4d", true},
                      AllowCase{"not_listed", "0dd4:0186\n", "1a2b:3c4d", false},
                      AllowCase{"empty_file_admits_none", "", "1a2b:3c4d", false},
                      AllowCase{"case_sensitive", "1A2B:3C4D\n", "1a2b:3c4d", false},
                      AllowCase{"inside_longer_word", "x1a2b:3c4d5 # printer\n", "1a2b:3c4d", true},
                      AllowCase{"in_a_comment", "# 1a2b:3c4d was here", "1a2b:3c4d", true}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(AllowList, ADirectoryInPlaceOfTheFileAdmitsAll) {
  testsupport::TempDir dir;
  testsupport::ScopedChdir cd(dir.Path());
  fs::create_directory(dir.Path() / "allowed_peripherals.txt");
  EXPECT_TRUE(isAllowedVidPid("1a2b:3c4d"));
}

TEST(AllowList, IsReadAnewAtEveryTest) {
  testsupport::TempDir dir;
  testsupport::ScopedChdir cd(dir.Path());
  testsupport::WriteFile(dir.Path() / "allowed_peripherals.txt", "0dd4:0186\n");
  EXPECT_FALSE(isAllowedVidPid("1a2b:3c4d"));
  testsupport::WriteFile(dir.Path() / "allowed_peripherals.txt", "0dd4:0186\n1a2b:3c4d\n");
  EXPECT_TRUE(isAllowedVidPid("1a2b:3c4d"));
}

}  // namespace
}  // namespace agent
