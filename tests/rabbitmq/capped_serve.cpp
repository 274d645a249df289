// A program built with the tests: serves two queues on one link connection,
// then caps its own address space a little above what it uses, so that a
// request body larger than the cap cannot be held. Started by the link's
// address-space test; it runs until it is killed.
//
// Usage: capped_serve URL BIG_QUEUE OTHER_QUEUE HEADROOM_MIB
// Each handler answers "held N bytes" with the size of the body it got.
// Standard output says "capped: KB" once the cap holds (KB being the address
// space it was set at), or "cap not enforced" where the system (an emulator)
// ignores it. Log lines go to standard error.

#include <malloc.h>
#include <sys/mman.h>
#include <sys/resource.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <string>
#include <thread>

#include "common/thread.h"
#include "rabbitmq/connection.h"

namespace {

long long vmSizeKb() {
  std::ifstream status("/proc/self/status");
  for (std::string key; status >> key;) {
    long long kb = 0;
    if (key == "VmSize:" && status >> kb) return kb;
  }
  return -1;
}

rabbitmq::Handler sizeReply() {
  return [](const std::string& body) {
    return std::pair{"held " + std::to_string(body.size()) + " bytes", common::Error()};
  };
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 5) {
    std::fprintf(stderr, "usage: capped_serve URL BIG_QUEUE OTHER_QUEUE HEADROOM_MIB\n");
    return 2;
  }
  const std::string url = argv[1];
  const std::string big = argv[2];
  const std::string other = argv[3];
  const long long headroomKb = std::atoll(argv[4]) * 1024;
  // One arena for all threads: a thread's arena of its own grows inside
  // address space it reserved beforehand, where the cap would not see it.
  ::mallopt(M_ARENA_MAX, 1);

  auto [conn, err] = rabbitmq::Dial(url);
  if (err) {
    std::fprintf(stderr, "dial: %s\n", err.Text().c_str());
    return 1;
  }
  std::jthread servingBig([&](std::stop_token stop) { conn->Serve(big, sizeReply(), stop); });
  std::jthread servingOther([&](std::stop_token stop) { conn->Serve(other, sizeReply(), stop); });
  for (const std::string& queue : {big, other}) {
    while (!rabbitmq::QueueHasConsumer(*conn, queue)) {
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
  }
  // The probes' channel watchers end once their channels are closed.
  std::this_thread::sleep_for(std::chrono::seconds(1));

  const long long now = vmSizeKb();
  rlimit cap{};
  cap.rlim_cur = cap.rlim_max = static_cast<rlim_t>((now + headroomKb) * 1024);
  if (now < 0 || ::setrlimit(RLIMIT_AS, &cap) != 0) {
    std::perror("setrlimit");
    return 1;
  }
  // Twice the headroom must now be refused; where it is not, the cap does
  // not hold here and the test has nothing to show.
  const std::size_t probeBytes = static_cast<std::size_t>(headroomKb) * 2 * 1024;
  void* probe = ::mmap(nullptr, probeBytes, PROT_NONE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
  if (probe != MAP_FAILED) {
    ::munmap(probe, probeBytes);
    std::printf("cap not enforced\n");
  } else {
    std::printf("capped: %lld\n", now + headroomKb);
  }
  std::fflush(stdout);
  for (;;) {
    std::this_thread::sleep_for(std::chrono::hours(1));
  }
}
