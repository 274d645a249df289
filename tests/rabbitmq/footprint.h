#pragma once

// What this process holds of the system, read from /proc/self: the figures
// that must come back to their steady values after the link has recovered.

#include <cstdint>
#include <ostream>

namespace testbroker {

struct Footprint {
  int Threads = 0;          // entries of /proc/self/task
  int Descriptors = 0;      // open file descriptors
  // The address space, summed from /proc/self/maps: under qemu-user that
  // is the emulated program's, where /proc/self/status tells the emulator's.
  std::int64_t VmSizeKb = 0;
  std::int64_t VmRssKb = 0;
  std::int64_t VmHwmKb = 0;   // peak resident size
};

Footprint ReadFootprint();

std::ostream& operator<<(std::ostream& out, const Footprint& f);

}  // namespace testbroker
