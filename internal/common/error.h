#pragma once

#include <string>
#include <string_view>
#include <utility>

namespace common {

// The result convention of every module: an operation returns its result
// together with an Error. A default-constructed Error means success; a failed
// one carries a text, which may be empty when a library gave none. Nothing
// throws across a module boundary.
class Error {
 public:
  Error() = default;
  explicit Error(std::string text) : failed_(true), text_(std::move(text)) {}

  // True when this is a failure.
  explicit operator bool() const { return failed_; }
  bool Failed() const { return failed_; }

  // The text as it reaches the log: empty for success.
  const std::string& Text() const { return text_; }

  // The same failure with "context: " in front of its text; success stays success.
  Error Wrap(std::string_view context) const;

  friend bool operator==(const Error&, const Error&) = default;

 private:
  bool failed_ = false;
  std::string text_;
};

// The error of a failed system call, with the system's own text (strerror).
Error ErrnoError(int errnum);
Error ErrnoError(std::string_view context, int errnum);

}  // namespace common
