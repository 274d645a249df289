/*
 * Test helpers: guards that change a piece of process-wide state (log writer, default thread stack
 * size, working directory) or create a temporary directory, and undo it in their destructor, plus
 * small file, polling and hex helpers. The guards rely on scope, so a guard made inside a test
 * restores its state when that scope ends, even when a failed assertion returns early.
 */
#include "support/test_support.h"

#include <stdlib.h>

#include <gtest/gtest.h>

#include <fstream>
#include <limits>
#include <sstream>
#include <stdexcept>
#include <string_view>
#include <thread>

#include "common/log.h"
#include "common/thread.h"

namespace testsupport {

KeepThreadStackSize::KeepThreadStackSize() : saved_(common::DefaultThreadStackSize()) {}

KeepThreadStackSize::~KeepThreadStackSize() { (void)common::SetDefaultThreadStackSize(saved_); }

NoNewThreads::NoNewThreads() {
  // All bits set except the low 16: a multiple of 64 KiB that leaves only the top 64 KiB of the
  // address space. kept_, constructed before this body runs, has already saved the old size.
  const std::size_t huge = std::numeric_limits<std::size_t>::max() & ~std::size_t{0xFFFF};
  EXPECT_FALSE(common::SetDefaultThreadStackSize(huge)) << "the stack size that no thread can get";
}

LogCapture::LogCapture() : LogCapture([](std::string_view) { return true; }) {}

LogCapture::LogCapture(std::function<bool(std::string_view line)> keep) {
  // The writer captures this, so the capture must outlive every log call routed to it. The filter
  // runs outside the lock, and the mutex guards lines_ against loggers on several threads.
  common::SetLogWriter([this, keep = std::move(keep)](std::string_view line) {
    if (!keep(line)) return;
    std::lock_guard lock(mutex_);
    lines_.emplace_back(line);
  });
}

// Puts the standard-error writer back, whatever writer was set before this capture.
LogCapture::~LogCapture() { common::SetLogWriter(common::StderrWriter()); }

std::vector<std::string> LogCapture::Lines() const {
  std::lock_guard lock(mutex_);
  return lines_;
}

std::vector<std::string> LogCapture::Messages() const {
  std::vector<std::string> out;
  // The prefix is 20 characters: 10 of date, a space, 8 of time and a space. Shorter lines are
  // kept whole. The line feed stays, so it is part of what Has compares.
  for (const auto& l : Lines()) out.push_back(l.size() >= 20 ? l.substr(20) : l);
  return out;
}

bool LogCapture::Has(const std::string& message) const {
  for (const auto& m : Messages())
    if (m == message) return true;
  return false;
}

void LogCapture::Clear() {
  std::lock_guard lock(mutex_);
  lines_.clear();
}

TempDir::TempDir() {
  std::string tmpl = (std::filesystem::temp_directory_path() / "quorvel-test-XXXXXX").string();
  if (!mkdtemp(tmpl.data())) throw std::runtime_error("mkdtemp failed");
  path_ = tmpl;
}

TempDir::~TempDir() {
  std::error_code ec;
  std::filesystem::remove_all(path_, ec);
}

ScopedChdir::ScopedChdir(const std::filesystem::path& dir) : old_(std::filesystem::current_path()) {
  // Throws when dir cannot be entered; the destructor instead ignores failure so that it never
  // throws.
  std::filesystem::current_path(dir);
}

ScopedChdir::~ScopedChdir() {
  std::error_code ec;
  std::filesystem::current_path(old_, ec);
}

std::vector<std::string> ProgramCommand(const std::filesystem::path& program) {
  // The build gives the emulator's words joined by '|'; empty natively.
  std::vector<std::string> argv;
  std::string_view emulator = QUORVEL_TEST_EMULATOR;
  // "emu|-L|root" gives emu, -L and root, then the program; empty words from "||" or a trailing
  // bar are dropped.
  while (!emulator.empty()) {
    size_t bar = emulator.find('|');
    std::string_view word = emulator.substr(0, bar);
    if (!word.empty()) argv.emplace_back(word);
    if (bar == std::string_view::npos) break;
    emulator.remove_prefix(bar + 1);
  }
  argv.push_back(program.string());
  return argv;
}

std::string ReadFile(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

void WriteFile(const std::filesystem::path& path, const std::string& content) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out << content;
}

bool WaitFor(const std::function<bool()>& pred, std::chrono::milliseconds limit, std::chrono::milliseconds every) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < deadline) {
    if (pred()) return true;
    std::this_thread::sleep_for(every);
  }
  // One last check after the deadline, so a condition met during the final sleep still counts and
  // a zero limit still asks once.
  return pred();
}

std::string Hex(std::string_view bytes) {
  static const char digits[] = "0123456789ABCDEF";
  std::string out;
  for (unsigned char c : bytes) {
    // High nibble first: byte 255 gives "FF" and byte 10 gives "0A".
    out += digits[c >> 4];
    out += digits[c & 15];
  }
  return out;
}

}  // namespace testsupport
