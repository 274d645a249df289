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
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"version", "v0.2.0\n"},
      {"Version", "unknown action"},
      {"version\n", "unknown action"},
      {" version", "unknown action"},
      {"", "unknown action"},
      {std::string("version\0", 8), "unknown action"},
  };
  for (const auto& [request, reply] : cases) {
    testsupport::LogCapture log;
    auto [text, err] = quorvel::Action(request);
    EXPECT_EQ(text, reply) << request;
    EXPECT_FALSE(err);
    ASSERT_EQ(log.Messages().size(), 1u) << request;
    EXPECT_EQ(log.Messages()[0], request + "\n");
  }
}

}  // namespace
