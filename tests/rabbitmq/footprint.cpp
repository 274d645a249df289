#include "footprint.h"

#include <dirent.h>

#include <gtest/gtest.h>

#include <chrono>
#include <fstream>
#include <iostream>
#include <string>

#include "support/test_support.h"

namespace testbroker {

namespace {

// Entries of a /proc directory, without "." and ".." and without the
// descriptor that reads it.
int countEntries(const char* path) {
  DIR* dir = ::opendir(path);
  if (dir == nullptr) return -1;
  int n = 0;
  while (const dirent* entry = ::readdir(dir)) {
    const std::string name = entry->d_name;
    if (name == "." || name == ".." || name == std::to_string(::dirfd(dir))) continue;
    ++n;
  }
  ::closedir(dir);
  return n;
}

}  // namespace

Footprint ReadFootprint() {
  Footprint f;
  f.Threads = countEntries("/proc/self/task");
  f.Descriptors = countEntries("/proc/self/fd");
  std::ifstream maps("/proc/self/maps");
  for (std::string line; std::getline(maps, line);) {
    const auto dash = line.find('-');
    const auto blank = line.find(' ');
    if (dash == std::string::npos || blank == std::string::npos || blank < dash) continue;
    const std::uint64_t start = std::stoull(line.substr(0, dash), nullptr, 16);
    const std::uint64_t end = std::stoull(line.substr(dash + 1, blank - dash - 1), nullptr, 16);
    f.VmSizeKb += static_cast<std::int64_t>((end - start) / 1024);
  }
  std::ifstream status("/proc/self/status");
  for (std::string key; status >> key;) {
    std::int64_t kb = 0;
    if (key == "VmRSS:" && status >> kb) f.VmRssKb = kb;
    if (key == "VmHWM:" && status >> kb) f.VmHwmKb = kb;
  }
  return f;
}

void ExpectSteady(const Footprint& steady, const Footprint& now) {
  EXPECT_EQ(now.Threads, steady.Threads) << "steady " << steady << "; now " << now;
  EXPECT_EQ(now.Descriptors, steady.Descriptors) << "steady " << steady << "; now " << now;
  if (plainAllocator) {
    EXPECT_LE(now.VmSizeKb - steady.VmSizeKb, vmSizeToleranceKb) << "steady " << steady << "; now " << now;
  }
}

void ExpectBackAtSteady(const Footprint& steady) {
  Footprint after;
  (void)testsupport::WaitFor(
      [&] {
        after = ReadFootprint();
        return after.Threads == steady.Threads && after.Descriptors == steady.Descriptors;
      },
      std::chrono::seconds(5), std::chrono::milliseconds(50));
  ExpectSteady(steady, after);
  std::cout << "steady: " << steady << "\nafter:  " << after << "\n";
}

std::ostream& operator<<(std::ostream& out, const Footprint& f) {
  return out << "threads " << f.Threads << ", descriptors " << f.Descriptors << ", VmSize " << f.VmSizeKb
             << " kB, VmRSS " << f.VmRssKb << " kB, VmHWM " << f.VmHwmKb << " kB";
}

}  // namespace testbroker
