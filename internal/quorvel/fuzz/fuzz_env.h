#pragma once

#include <stdlib.h>

#include <map>
#include <string>
#include <string_view>
#include <vector>

// What the settings fuzz targets share: the process environment as they set
// it (glibc's setenv keeps every distinct value it was ever given until the
// process ends, which millions of runs would turn into gigabytes; putenv
// keeps only the pointer, to a text held here), and the list of peripheral
// keys as one text.
namespace fuzzenv {

// The settings record's variables, in its field order.
inline const std::vector<std::string> settingsVariables = {
    "QUORVEL_CONNECTION_STRING", "QUORVEL_QUORVEL_ID", "QUORVEL_IDENTIFIER",   "QUORVEL_ACTIVATION_CODE",
    "QUORVEL_PERIPHERALS",       "QUORVEL_TOKEN",      "QUORVEL_CORE_API_URL"};

class Variables {
 public:
  // Sets the variable; like setenv, the environment holds the value up to its
  // first zero byte.
  void Set(const std::string& name, std::string_view value) {
    std::string& entry = entries_[name];
    ::unsetenv(name.c_str());
    entry = name + "=";
    entry.append(value);
    ::putenv(entry.data());
  }
  void Unset(const std::string& name) {
    ::unsetenv(name.c_str());
    entries_.erase(name);
  }

 private:
  std::map<std::string, std::string> entries_;
};

// The entries with `separator` between them.
inline std::string Join(const std::vector<std::string>& entries, std::string_view separator) {
  std::string out;
  for (std::size_t i = 0; i < entries.size(); ++i) {
    if (i > 0) out += separator;
    out += entries[i];
  }
  return out;
}

}  // namespace fuzzenv
