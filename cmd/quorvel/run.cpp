#include "quorvel/run.h"

#include <chrono>
#include <thread>

namespace agent {

void Run() {
  // Nothing to drive yet: the process waits for the shutdown watcher.
  for (;;) std::this_thread::sleep_for(std::chrono::hours(24));
}

}  // namespace agent
