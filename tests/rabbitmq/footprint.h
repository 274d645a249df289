#pragma once

// What this process holds of the system, read from /proc/self: the figures
// that must come back to their steady values after the link, or the agent
// around it, has recovered.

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

// The sanitizers' allocators map memory as they please (ASan keeps freed
// blocks in quarantine): address space is compared under glibc's only.
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
inline constexpr bool plainAllocator = false;
#else
inline constexpr bool plainAllocator = true;
#endif

// How far the address space may move from its steady value: by what the
// allocator keeps for reuse (glibc trims and regrows its arenas' heaps as
// load comes and goes). A thread left unjoined keeps its whole stack mapped
// (8 MiB by default in the tests), and a dead connection its buffers: either
// is well above this.
inline constexpr std::int64_t vmSizeToleranceKb = 2 * 1024;

// Expects `now` back at `steady`: the same threads and open descriptors
// and, under glibc's allocator, at most vmSizeToleranceKb more address
// space.
void ExpectSteady(const Footprint& steady, const Footprint& now);

// ExpectSteady once what was ending has ended: waits up to 5 s for the
// threads and descriptors to come back (a joined thread may still be listed
// for a moment while the system ends it, under qemu-user for longer; one
// that leaked stays), then expects on the last reading and prints both.
void ExpectBackAtSteady(const Footprint& steady);

}  // namespace testbroker
