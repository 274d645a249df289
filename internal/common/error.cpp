#include "common/error.h"

#include <cstring>

namespace common {

Error Error::Wrap(std::string_view context) const {
  if (!failed_) return *this;
  std::string text(context);
  text += ": ";
  text += text_;
  return Error(std::move(text));
}

Error ErrnoError(int errnum) {
  char buf[256];
  // GNU strerror_r returns the text, which may or may not live in buf.
  const char* text = strerror_r(errnum, buf, sizeof buf);
  return Error(text);
}

Error ErrnoError(std::string_view context, int errnum) {
  return ErrnoError(errnum).Wrap(context);
}

}  // namespace common
