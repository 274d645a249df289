#include "quorvel/main_queue.h"

#include <gtest/gtest.h>

#include "support/test_support.h"

namespace {

TEST(MainQueueTest, QueueNameIsTheIdFollowedByMain) {
  const std::vector<std::pair<quorvel::QuorvelId, std::string>> cases = {
      {42, "42-main"}, {0, "0-main"}, {-1, "-1-main"}, {2147483647, "2147483647-main"}, {-2147483647 - 1, "-2147483648-main"}};
  for (const auto& [id, name] : cases) {
    quorvel::Config config;
    config.QuorvelId = id;
    EXPECT_EQ(quorvel::GetQueue(config), name);
  }
}

TEST(MainQueueTest, ActionAnswersVersionAndLogsEveryRequest) {
  EXPECT_EQ(quorvel::version, "v0.2.0\n");
  EXPECT_EQ(quorvel::version.size(), 7u);
  struct Case {
    std::string request, reply, logged;
  };
  const std::string kib(1024, 'k');
  std::string escapedKib;  // 512 line feeds as the log shows them: 1,024 bytes
  for (int i = 0; i < 512; ++i) escapedKib += "\\n";
  std::string escapedBinary;  // 256 bytes 0xFF as the log shows them: 1,024 bytes
  for (int i = 0; i < 256; ++i) escapedBinary += "\\xff";
  const std::vector<Case> cases = {
      {"version", "v0.2.0\n", "version"},
      {"Version", "unknown action", "Version"},
      {"version\n", "unknown action", "version\\n"},
      {" version", "unknown action", " version"},
      {"", "unknown action", ""},
      {std::string("version\0", 8), "unknown action", "version\\x00"},
      // A line feed cannot forge a line of the agent's own.
      {"x\n2000/01/01 00:00:00 Shutting down Quorvel...", "unknown action",
       "x\\n2000/01/01 00:00:00 Shutting down Quorvel..."},
      {"\x1b[2J\r\t\\", "unknown action", "\\x1b[2J\\r\\t\\\\"},
      {kib, "unknown action", kib},
      {kib + "+", "unknown action", kib + "... (1025 bytes)"},
      {std::string(2 << 20, '\n'), "unknown action", escapedKib + "... (2097152 bytes)"},
      {std::string(1024, '\xff'), "unknown action", escapedBinary + "... (1024 bytes)"},
  };
  for (const auto& c : cases) {
    testsupport::LogCapture log;
    auto [text, err] = quorvel::Action(c.request);
    EXPECT_EQ(text, c.reply) << c.request.substr(0, 64);
    EXPECT_FALSE(err);
    ASSERT_EQ(log.Messages().size(), 1u) << c.request.substr(0, 64);
    EXPECT_EQ(log.Messages()[0], c.logged + "\n") << c.request.substr(0, 64);
  }
}

}  // namespace
