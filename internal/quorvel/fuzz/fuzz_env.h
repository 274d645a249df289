#pragma once

#include <stdlib.h>

#include <map>
#include <string>
#include <string_view>

// The process environment as the settings fuzz targets set it. glibc's
// setenv keeps every distinct value it was ever given until the process ends,
// which millions of runs would turn into gigabytes; putenv keeps only the
// pointer, to a text held here.
namespace fuzzenv {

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

}  // namespace fuzzenv
