#pragma once

// The RabbitMQ node of the tests' own (tests/fixtures/private_broker.sh),
// started by CTest as the private_broker fixture and named by the
// environment variable QUORVEL_PRIVATE_BROKER: for tests that close its
// connections and stop and start it, so that the shared broker's users are
// not disturbed.

#include <filesystem>
#include <optional>
#include <string>
#include <vector>

namespace testbroker {

class PrivateBroker {
 public:
  // Reads QUORVEL_PRIVATE_BROKER; not Available without it.
  PrivateBroker();
  bool Available() const { return port_ > 0; }
  int Port() const { return port_; }
  // rabbitmqctl against the node; true when it succeeded.
  bool Ctl(const std::vector<std::string>& args) const;
  // rabbitmqctl's output without table headers; nothing when it failed.
  std::optional<std::string> Query(const std::vector<std::string>& args) const;
  // An AMQP URI of the node for the user, on the virtual host "/".
  std::string Url(const std::string& user, const std::string& password) const;

 private:
  std::filesystem::path dir_;
  int port_ = 0;
};

}  // namespace testbroker
