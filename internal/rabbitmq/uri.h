#pragma once

// The broker URI of the link. Internal to the rabbitmq module.

#include <string>
#include <utility>

#include "common/error.h"

namespace rabbitmq {

// The parsed connection URI. The password never leaves this record: error
// texts name the host and port only.
struct Endpoint {
  std::string host;
  int port = 5672;
  bool tls = false;
  std::string user = "guest";
  std::string password = "guest";
  std::string vhost = "/";
};

// Reads an "amqp://" or "amqps://" URI as rabbitmq-c does (scheme, login,
// host, port and their defaults), with the virtual host taken from the
// percent-decoded rest of the path, "/" when that is empty. The error texts
// hold no part of the URI.
std::pair<Endpoint, common::Error> parseUrl(const std::string& url);

}  // namespace rabbitmq
