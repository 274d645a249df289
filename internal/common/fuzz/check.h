#pragma once

#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>

#include "common/log.h"

// What the fuzz targets share: a failed check prints what differed, quoted so
// that any byte shows, and aborts, which libFuzzer reports as a crash and
// keeps the input of.
namespace fuzzcheck {

[[noreturn]] inline void Fail(std::string_view what, std::string_view got, std::string_view want) {
  std::fprintf(stderr, "%.*s\n  got:  %s\n  want: %s\n", static_cast<int>(what.size()), what.data(),
               common::Quote(got).c_str(), common::Quote(want).c_str());
  std::abort();
}

inline void Expect(bool ok, std::string_view what, std::string_view got = {}, std::string_view want = {}) {
  if (!ok) Fail(what, got, want);
}

}  // namespace fuzzcheck
