// Linked into the test programs that use the uevent socket: before anything
// else runs, the program re-executes itself under `unshare -n`, so its
// netlink traffic stays inside a private network namespace of its own and
// parallel test programs never see each other's injected events.
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "support/test_support.h"

namespace {

const bool reexecuted = [] {
  if (std::getenv("QUORVEL_TEST_PRIVATE_NETNS") != nullptr) return true;
  setenv("QUORVEL_TEST_PRIVATE_NETNS", "1", 1);
  std::ifstream in("/proc/self/cmdline", std::ios::binary);
  std::string all((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  std::vector<std::string> args;
  for (size_t start = 0; start < all.size();) {
    size_t end = all.find('\0', start);
    if (end == std::string::npos) end = all.size();
    args.emplace_back(all.substr(start, end - start));
    start = end + 1;
  }
  char self[4096];
  ssize_t n = ::readlink("/proc/self/exe", self, sizeof self - 1);
  if (n <= 0) {
    std::perror("readlink /proc/self/exe");
    std::_Exit(1);
  }
  self[n] = '\0';
  // Under an emulator the program is started through it, as every test does.
  auto command = testsupport::ProgramCommand(self);
  std::vector<char*> argv{const_cast<char*>("unshare"), const_cast<char*>("-n"), const_cast<char*>("--")};
  for (auto& word : command) argv.push_back(word.data());
  for (size_t i = 1; i < args.size(); ++i) argv.push_back(args[i].data());
  argv.push_back(nullptr);
  ::execvp("unshare", argv.data());
  std::perror("execvp unshare");
  std::_Exit(1);
}();

}  // namespace
