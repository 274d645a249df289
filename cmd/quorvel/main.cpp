/*
 * Entry point: start-up first, then the agent loop, which never returns.
 */
#include "cmd/quorvel/run.h"
#include "cmd/quorvel/startup.h"

int main(int argc, char** argv) {
  agent::Init(argc, argv);
  agent::Run();
}
