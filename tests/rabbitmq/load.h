#pragma once

// Load on a served queue for the growth tests: requesters, each on a thread
// and a broker connection of its own (Requester), that send one request,
// wait for its reply and send the next, until stopped. A requester that
// loses its connection (the test drops it, or restarts the broker) starts
// over with a new one. The counters may be read at any time.

#include <atomic>
#include <chrono>
#include <functional>
#include <mutex>
#include <set>
#include <stop_token>
#include <string>
#include <thread>
#include <vector>

namespace testbroker {

class Load {
 public:
  struct Options {
    // The broker at 127.0.0.1:port, its virtual host and the served queue.
    int port = 5672;
    std::string vhost = "/";
    std::string queue;
    int requesters = 1;
    // The body of the request whose correlation id is `id`, and the reply
    // the served queue must give to a body.
    std::function<std::string(const std::string& id)> body;
    std::function<std::string(const std::string& body)> reply;
    // How long a requester waits for each reply.
    std::chrono::milliseconds replyLimit{60000};
    // What becomes of a request whose requester got no reply in time or lost
    // its connection before the reply came: false, it counts as Unanswered
    // or LostWithTheBroker and the next one follows; true, it is sent again
    // (counted once in Sent) until a reply comes, and after Stop a request
    // still waiting is tried once more, outside the faults.
    bool sendAgain = false;
  };

  explicit Load(Options options);
  // Stops.
  ~Load();
  Load(const Load&) = delete;
  Load& operator=(const Load&) = delete;

  // Stops the requesters and waits until they have ended.
  void Stop();

  // Local ports of the requesters' connections now open.
  std::set<int> Ports();
  int Sent() const { return sent_; }
  // Replies that came and were the right ones.
  int Answered() const { return answered_; }
  // Replies that came but were not the right ones.
  int Wrong() const { return wrong_; }
  // Requests that got no reply in time (sendAgain false only).
  int Unanswered() const { return unanswered_; }
  // Requests whose requester lost its connection before the reply came: the
  // broker drops non-persistent requests and the requester's own reply queue
  // when it stops (sendAgain false only).
  int LostWithTheBroker() const { return lostWithTheBroker_; }

 private:
  void run(std::stop_token stop, int index);
  // Counts a reply that came to `body`.
  void count(const std::string& body, const std::string& reply);

  const Options options_;
  std::mutex mutex_;  // guards ports_
  std::set<int> ports_;
  std::atomic<int> sent_{0};
  std::atomic<int> answered_{0};
  std::atomic<int> wrong_{0};
  std::atomic<int> unanswered_{0};
  std::atomic<int> lostWithTheBroker_{0};
  std::vector<std::jthread> threads_;  // last: joined before the rest goes
};

}  // namespace testbroker
