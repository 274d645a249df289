/*
 * Runs the requester threads Load starts. Each thread opens a Requester, sends one request at a
 * time and tallies its reply in the atomic counters, while the local ports of open connections are
 * kept in a set guarded by the mutex. A runtime_error drops the connection; the thread then pauses
 * 200ms and opens another. With sendAgain, an unanswered body goes out again under a fresh
 * correlation id until a reply comes.
 */
#include "load.h"

#include <optional>
#include <stdexcept>

#include "requester.h"

namespace testbroker {

using namespace std::chrono_literals;

Load::Load(Options options) : options_(std::move(options)) {
  for (int i = 0; i < options_.requesters; ++i) {
    threads_.emplace_back([this, i](std::stop_token stop) { run(stop, i); });
  }
}

Load::~Load() { Stop(); }

void Load::Stop() {
  // Stop is requested of every thread first; clearing then destroys each jthread, which joins it,
  // so Stop returns once all have ended.
  for (auto& t : threads_) t.request_stop();
  threads_.clear();
}

std::set<int> Load::Ports() {
  std::lock_guard lock(mutex_);
  return ports_;
}

void Load::count(const std::string& body, const std::string& reply) {
  if (reply == options_.reply(body)) {
    ++answered_;
  } else {
    ++wrong_;
  }
}

void Load::run(std::stop_token stop, int index) {
  int next = 0;
  auto nextId = [&] { return std::to_string(index) + "-" + std::to_string(next++); };
  bool pending = false;  // a request sent and not answered yet
  std::string body;      // its body
  while (!stop.stop_requested()) {
    int port = -1;
    try {
      Requester req(options_.vhost, options_.port);
      port = req.LocalPort();
      {
        std::lock_guard lock(mutex_);
        ports_.insert(port);
      }
      while (!stop.stop_requested()) {
        const std::string id = nextId();
        // A body is made only for a new request; a pending one is resent with its old body, so
        // Sent counts it once.
        if (!pending) body = options_.body(id);
        req.Request(options_.queue, body, id);
        if (!pending) {
          ++sent_;
          pending = true;
        }
        std::optional<Reply> reply = req.ReplyFor(id, options_.replyLimit);
        if (reply) {
          pending = false;
          count(body, reply->Body);
        } else if (!options_.sendAgain) {
          pending = false;
          ++unanswered_;
        }
      }
    } catch (const std::runtime_error&) {
      if (pending && !options_.sendAgain) {
        pending = false;
        ++lostWithTheBroker_;
      }
      std::this_thread::sleep_for(200ms);
    }
    std::lock_guard lock(mutex_);
    // The port is still -1 when the Requester could not be made.
    ports_.erase(port);
  }
  // With sendAgain, a request still pending after stop gets up to 50 more tries on fresh
  // connections.
  for (int attempt = 0; options_.sendAgain && pending && attempt < 50; ++attempt) {
    try {
      Requester req(options_.vhost, options_.port);
      const std::string id = nextId();
      req.Request(options_.queue, body, id);
      if (std::optional<Reply> reply = req.ReplyFor(id, options_.replyLimit)) {
        pending = false;
        count(body, reply->Body);
      }
    } catch (const std::runtime_error&) {
      std::this_thread::sleep_for(200ms);
    }
  }
}

}  // namespace testbroker
