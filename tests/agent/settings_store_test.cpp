/*
 * Tests loadEnvConfig, which reads ".env" and "quorvel.conf" from the working directory into the
 * shared settings returned by CurrentConfig. It ends the process with status 1 and a timestamped
 * line when loading fails. ReloadTest runs each test in a fresh temporary directory and clears the
 * QUORVEL_ variables before and after, so values left in the environment don't reach another test.
 */
#include "cmd/quorvel/settings_store.h"

#include <gtest/gtest.h>
#include <stdlib.h>

#include "support/test_support.h"

namespace {

const char* const allVariables[] = {"QUORVEL_CONNECTION_STRING", "QUORVEL_QUORVEL_ID",  "QUORVEL_IDENTIFIER",
                                    "QUORVEL_ACTIVATION_CODE",   "QUORVEL_PERIPHERALS", "QUORVEL_TOKEN",
                                    "QUORVEL_CORE_API_URL"};

class ReloadTest : public ::testing::Test {
 protected:
  void SetUp() override {
    for (const char* v : allVariables) ::unsetenv(v);
  }
  void TearDown() override { SetUp(); }
  testsupport::TempDir dir_;
  // Declared after dir_, so the directory exists before the change of directory, and cd_ is undone
  // before dir_ is removed.
  testsupport::ScopedChdir cd_{dir_.Path()};
};

TEST_F(ReloadTest, RefillsTheSharedSettings) {
  testsupport::WriteFile(".env", "QUORVEL_CORE_API_URL=http://api/\n");
  testsupport::WriteFile("quorvel.conf",
                         "QUORVEL_IDENTIFIER=dev\nQUORVEL_ACTIVATION_CODE=AC\nQUORVEL_QUORVEL_ID=12\n"
                         "QUORVEL_CONNECTION_STRING=amqp://h/\nQUORVEL_PERIPHERALS=04b80202\nQUORVEL_TOKEN=t\n");
  agent::loadEnvConfig();
  quorvel::Config want{"amqp://h/", 12, "dev", "AC", {"04b80202"}, "t", "http://api/"};
  EXPECT_EQ(agent::CurrentConfig(), want);

  // Keys missing from the new file keep their earlier values. The id becomes 13, and an empty
  // QUORVEL_PERIPHERALS clears the list.
  testsupport::WriteFile("quorvel.conf", "QUORVEL_QUORVEL_ID=13\nQUORVEL_PERIPHERALS=\n");
  agent::loadEnvConfig();
  want.QuorvelId = 13;
  want.Peripherals.clear();
  EXPECT_EQ(agent::CurrentConfig(), want);
}

TEST_F(ReloadTest, FailedReloadEndsTheProcessWithStatus1) {
  // The "fast" style forks without re-running the program, so the child keeps this test's working
  // directory.
  GTEST_FLAG_SET(death_test_style, "fast");
  // With neither file present, the reported failure is the missing connection string.
  EXPECT_EXIT(agent::loadEnvConfig(), ::testing::ExitedWithCode(1),
              "^[0-9]{4}/[0-9]{2}/[0-9]{2} [0-9]{2}:[0-9]{2}:[0-9]{2} Failed to load environment variable: "
              "required key QUORVEL_CONNECTION_STRING missing value\n$");
  testsupport::WriteFile(".env", "QUORVEL_CORE_API_URL=u\n");
  testsupport::WriteFile("quorvel.conf",
                         "QUORVEL_IDENTIFIER=\nQUORVEL_ACTIVATION_CODE=\nQUORVEL_QUORVEL_ID=\n"
                         "QUORVEL_CONNECTION_STRING=\nQUORVEL_PERIPHERALS=\nQUORVEL_TOKEN=\n");
  // Every value is empty here, and the empty id is what gets reported, as not a number.
  EXPECT_EXIT(agent::loadEnvConfig(), ::testing::ExitedWithCode(1),
              "Failed to load environment variable: .*QUORVEL_QUORVEL_ID.*not a number\n$");
}

}  // namespace
