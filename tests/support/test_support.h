#pragma once

#include <chrono>
#include <cstddef>
#include <filesystem>
#include <functional>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

namespace testsupport {

// Captures every log line while it lives; restores standard error after.
class LogCapture {
 public:
  LogCapture();
  // Keeps only the lines (prefix and line feed included) that `keep` accepts:
  // for tests under load, whose every request would otherwise pile up a
  // line in this process's memory.
  explicit LogCapture(std::function<bool(std::string_view line)> keep);
  ~LogCapture();
  LogCapture(const LogCapture&) = delete;
  LogCapture& operator=(const LogCapture&) = delete;

  // The lines logged so far, each whole (prefix and line feed included).
  std::vector<std::string> Lines() const;
  // The lines without their "YYYY/MM/DD HH:MM:SS " prefix.
  std::vector<std::string> Messages() const;
  // Whether some message (prefix removed) equals the text.
  bool Has(const std::string& message) const;
  void Clear();

 private:
  mutable std::mutex mutex_;
  std::vector<std::string> lines_;
};

// A fresh directory under the system's temporary folder, removed with the object.
class TempDir {
 public:
  TempDir();
  ~TempDir();
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;
  const std::filesystem::path& Path() const { return path_; }

 private:
  std::filesystem::path path_;
};

// Changes the working directory while it lives.
class ScopedChdir {
 public:
  explicit ScopedChdir(const std::filesystem::path& dir);
  ~ScopedChdir();

 private:
  std::filesystem::path old_;
};

// Puts the process's default thread stack size back as it was when this was
// made, once it goes.
class KeepThreadStackSize {
 public:
  KeepThreadStackSize();
  ~KeepThreadStackSize();
  KeepThreadStackSize(const KeepThreadStackSize&) = delete;
  KeepThreadStackSize& operator=(const KeepThreadStackSize&) = delete;

 private:
  std::size_t saved_;
};

// While it lives, every thread that the process starts fails to start, as
// once the appliance has run out of address space for stacks: the default
// stack is all but the last 64 KiB of the address space, which no process,
// 32-bit or 64-bit, can map. A failure to set that size fails the test.
class NoNewThreads {
 public:
  NoNewThreads();

 private:
  KeepThreadStackSize kept_;
};

// The argument list that starts a program built by this project (the agent,
// a fixture program): the program itself, or, in a cross-build, the emulator
// that runs it followed by the program. Use it wherever a test starts such a
// program, so the test also runs when the build is for the appliance.
std::vector<std::string> ProgramCommand(const std::filesystem::path& program);

std::string ReadFile(const std::filesystem::path& path);
void WriteFile(const std::filesystem::path& path, const std::string& content);

// Asks `pred` every `every` until it holds or `limit` has passed, then gives
// its last answer: for what another thread or process brings about in its
// own time.
bool WaitFor(const std::function<bool()>& pred, std::chrono::milliseconds limit,
             std::chrono::milliseconds every = std::chrono::milliseconds(20));

// The bytes as upper-case hexadecimal, two digits a byte: "1B40" for ESC @.
std::string Hex(std::string_view bytes);

}  // namespace testsupport
