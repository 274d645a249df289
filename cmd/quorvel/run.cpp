#include "cmd/quorvel/run.h"

#include <stop_token>

#include "cmd/quorvel/agent.h"
#include "cmd/quorvel/shutdown.h"

namespace agent {

void Run() {
  auto agent = Agent::Open();
  if (!agent) ExitProcess(1);
  // The agent lives until the process ends: this frame is never left, and
  // the process ends without running destructors.
  AddShutdownStep([&agent = *agent] { agent.Close(); });
  agent->Run(std::stop_token{});
  ExitProcess(0);  // not reached: the loop runs until a signal ends the process
}

}  // namespace agent
