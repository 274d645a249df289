#pragma once

#include <string>
#include <utility>

#include "common/error.h"

// The broker URI as the client connection reads it. Internal to the module;
// its own file so that it can be exercised alone.
namespace rabbitmq {

// The parsed connection URI. The password never leaves this record.
struct Endpoint {
  std::string host;
  int port = 5672;
  bool tls = false;
  std::string user = "guest";
  std::string password = "guest";
  std::string vhost = "/";
};

// Reads an "amqp://" or "amqps://" URI. The error texts are those that
// ClientConnection::Open returns; they never quote the URI, which may carry
// the password.
std::pair<Endpoint, common::Error> parseUrl(const std::string& url);

}  // namespace rabbitmq
