#include "quorvel/run.h"
#include "quorvel/startup.h"

int main(int argc, char** argv) {
  agent::Init(argc, argv);
  agent::Run();
}
