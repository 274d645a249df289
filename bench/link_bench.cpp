// Round trip of "version" requests through Connection::Serve with
// quorvel::Action, against a bare rabbitmq-c echo consumer on the same broker
// in the same run. Requests to the two alternate, so both see the same broker
// load. Prints the median and the 99th percentile of each and their ratios.
//
// Usage: link_bench [requests] [amqp-url]   (defaults: 2000, the loopback broker)

#include <amqp.h>
#include <amqp_tcp_socket.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "common/log.h"
#include "quorvel/main_queue.h"
#include "rabbitmq/connection.h"

using Clock = std::chrono::steady_clock;

namespace {

amqp_bytes_t bytes(const std::string& s) {
  amqp_bytes_t b;
  b.len = s.size();
  b.bytes = const_cast<char*>(s.data());
  return b;
}

std::string str(amqp_bytes_t b) { return b.len ? std::string(static_cast<const char*>(b.bytes), b.len) : ""; }

void check(amqp_rpc_reply_t r, const char* what) {
  if (r.reply_type != AMQP_RESPONSE_NORMAL) throw std::runtime_error(std::string(what) + " failed");
}

amqp_connection_state_t connect() {
  amqp_connection_state_t conn = amqp_new_connection();
  amqp_socket_t* sock = amqp_tcp_socket_new(conn);
  if (amqp_socket_open(sock, "127.0.0.1", 5672) != AMQP_STATUS_OK) throw std::runtime_error("connect failed");
  check(amqp_login(conn, "/", 0, 131072, 10, AMQP_SASL_METHOD_PLAIN, "guest", "guest"), "login");
  amqp_channel_open(conn, 1);
  check(amqp_get_rpc_reply(conn), "channel.open");
  return conn;
}

// The bare consumer: the same envelope as the link (prefetch 1, exclusive,
// manual acknowledgement, text reply with the correlation id), nothing else.
void bareEcho(std::stop_token stop, std::string queue) {
  amqp_connection_state_t conn = connect();
  amqp_queue_declare(conn, 1, bytes(queue), 0, 1, 0, 0, amqp_empty_table);
  check(amqp_get_rpc_reply(conn), "declare");
  amqp_basic_qos(conn, 1, 0, 1, 0);
  check(amqp_get_rpc_reply(conn), "qos");
  amqp_basic_consume(conn, 1, bytes(queue), amqp_empty_bytes, 0, 0, 1, amqp_empty_table);
  check(amqp_get_rpc_reply(conn), "consume");
  const std::string version = quorvel::version;
  while (!stop.stop_requested()) {
    amqp_envelope_t env;
    amqp_maybe_release_buffers(conn);
    timeval tv{0, 100000};
    amqp_rpc_reply_t r = amqp_consume_message(conn, &env, &tv, 0);
    if (r.reply_type != AMQP_RESPONSE_NORMAL) continue;
    std::string body = str(env.message.body);
    std::string reply = body == "version" ? version : "unknown action";
    amqp_basic_properties_t props{};
    props._flags = AMQP_BASIC_CONTENT_TYPE_FLAG | AMQP_BASIC_CORRELATION_ID_FLAG;
    props.content_type = amqp_cstring_bytes("text/plain");
    props.correlation_id = env.message.properties.correlation_id;
    amqp_basic_publish(conn, 1, amqp_empty_bytes, env.message.properties.reply_to, 0, 0, &props, bytes(reply));
    amqp_basic_ack(conn, 1, env.delivery_tag, 0);
    amqp_destroy_envelope(&env);
  }
  amqp_connection_close(conn, AMQP_REPLY_SUCCESS);
  amqp_destroy_connection(conn);
}

class Requester {
 public:
  Requester() : conn_(connect()) {
    amqp_queue_declare_ok_t* ok = amqp_queue_declare(conn_, 1, amqp_empty_bytes, 0, 0, 1, 1, amqp_empty_table);
    check(amqp_get_rpc_reply(conn_), "reply queue");
    replyQueue_ = str(ok->queue);
    amqp_basic_consume(conn_, 1, ok->queue, amqp_empty_bytes, 0, 1, 0, amqp_empty_table);
    check(amqp_get_rpc_reply(conn_), "consume");
  }
  ~Requester() {
    amqp_connection_close(conn_, AMQP_REPLY_SUCCESS);
    amqp_destroy_connection(conn_);
  }
  // One round trip, in microseconds.
  double RoundTrip(const std::string& queue, int id) {
    const std::string corr = std::to_string(id);
    amqp_basic_properties_t props{};
    props._flags = AMQP_BASIC_REPLY_TO_FLAG | AMQP_BASIC_CORRELATION_ID_FLAG;
    props.reply_to = bytes(replyQueue_);
    props.correlation_id = bytes(corr);
    const auto start = Clock::now();
    amqp_basic_publish(conn_, 1, amqp_empty_bytes, bytes(queue), 0, 0, &props, amqp_cstring_bytes("version"));
    for (;;) {
      amqp_envelope_t env;
      amqp_maybe_release_buffers(conn_);
      timeval tv{10, 0};
      amqp_rpc_reply_t r = amqp_consume_message(conn_, &env, &tv, 0);
      if (r.reply_type != AMQP_RESPONSE_NORMAL) throw std::runtime_error("no reply from " + queue);
      const bool mine = str(env.message.properties.correlation_id) == corr;
      const bool right = str(env.message.body) == quorvel::version;
      amqp_destroy_envelope(&env);
      if (!right) throw std::runtime_error("wrong reply from " + queue);
      if (mine) break;
    }
    return std::chrono::duration<double, std::micro>(Clock::now() - start).count();
  }

 private:
  amqp_connection_state_t conn_;
  std::string replyQueue_;
};

double percentile(std::vector<double> v, double p) {
  std::sort(v.begin(), v.end());
  const auto i = static_cast<std::size_t>(p * static_cast<double>(v.size() - 1) + 0.5);
  return v[i];
}

void deleteQueue(const std::string& queue) {
  amqp_connection_state_t conn = connect();
  amqp_queue_delete(conn, 1, bytes(queue), 0, 0);
  amqp_connection_close(conn, AMQP_REPLY_SUCCESS);
  amqp_destroy_connection(conn);
}

}  // namespace

int main(int argc, char** argv) {
  const int requests = argc > 1 ? std::atoi(argv[1]) : 2000;
  const std::string url = argc > 2 ? argv[2] : "amqp://guest:guest@127.0.0.1:5672/";
  // quorvel::Action logs every request; keep its cost, drop the output.
  common::SetLogWriter([](std::string_view) {});
  const std::string pid = std::to_string(::getpid());
  const std::string bareQueue = "bench-bare-" + pid;
  const std::string linkQueue = "bench-link-" + pid;
  try {
    auto [conn, err] = rabbitmq::Dial(url);
    if (err) {
      std::fprintf(stderr, "dial: %s\n", err.Text().c_str());
      return 1;
    }
    std::jthread bare(bareEcho, bareQueue);
    std::jthread link([&](std::stop_token stop) { conn->Serve(linkQueue, quorvel::Action, stop); });
    Requester req;
    // Wait for both consumers, then warm up.
    for (int i = 0; i < 200; ++i) {
      try {
        req.RoundTrip(bareQueue, -1);
        req.RoundTrip(linkQueue, -1);
        break;
      } catch (const std::exception&) {
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
      }
    }
    for (int i = 0; i < 200; ++i) {
      req.RoundTrip(bareQueue, i);
      req.RoundTrip(linkQueue, i);
    }
    std::vector<double> bareTimes, linkTimes;
    for (int i = 0; i < requests; ++i) {
      if (i % 2 == 0) {
        bareTimes.push_back(req.RoundTrip(bareQueue, i));
        linkTimes.push_back(req.RoundTrip(linkQueue, i));
      } else {
        linkTimes.push_back(req.RoundTrip(linkQueue, i));
        bareTimes.push_back(req.RoundTrip(bareQueue, i));
      }
    }
    const double bareMedian = percentile(bareTimes, 0.5), bareP99 = percentile(bareTimes, 0.99);
    const double linkMedian = percentile(linkTimes, 0.5), linkP99 = percentile(linkTimes, 0.99);
    std::printf("requests per consumer: %d\n", requests);
    std::printf("bare rabbitmq-c echo:  median %8.1f us   p99 %8.1f us\n", bareMedian, bareP99);
    std::printf("link (Serve + Action): median %8.1f us   p99 %8.1f us\n", linkMedian, linkP99);
    std::printf("ratio link/bare:       median %8.3f      p99 %8.3f\n", linkMedian / bareMedian, linkP99 / bareP99);
    std::printf("goal, the link adds at most 30 %%: median %s, p99 %s\n",
                linkMedian / bareMedian <= 1.3 ? "met" : "NOT met", linkP99 / bareP99 <= 1.3 ? "met" : "NOT met");
    bare.request_stop();
    link.request_stop();
  } catch (const std::exception& e) {
    std::fprintf(stderr, "link_bench: %s\n", e.what());
    return 1;
  }
  deleteQueue(bareQueue);
  deleteQueue(linkQueue);
  return 0;
}
