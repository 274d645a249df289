#pragma once

#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "apispec/http.h"

// A sender that keeps every request it is given and answers each with the
// same reply.
struct FakeDoer : apispec::HttpRequestDoer {
  std::vector<apispec::Request> sent;
  int status = 200;
  std::string body = "{}";

  std::pair<std::unique_ptr<apispec::Response>, common::Error> Do(apispec::Request& req) override {
    sent.push_back(req);
    auto resp = std::make_unique<apispec::Response>();
    resp->StatusCode = status;
    resp->Body = std::make_unique<apispec::StringBody>(body);
    return {std::move(resp), common::Error()};
  }
};

// An option that installs the sender.
inline apispec::ClientOption WithDoer(std::shared_ptr<apispec::HttpRequestDoer> doer) {
  return [doer](apispec::Client& c) {
    c.Client = doer;
    return common::Error();
  };
}
