#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <sstream>
#include <string>
#include <string_view>
#include <type_traits>

#include "common/error.h"

// The one process-wide logger. It has no levels. Every line starts with the
// local date and time, "YYYY/MM/DD HH:MM:SS ", and ends with a line feed; it is
// put together and handed to the current writer whole, under the logger's own
// lock, so lines of different threads never interleave. All functions here
// are thread-safe.
namespace common {

// Receives one complete line (prefix and final line feed included). Failures
// are the writer's own affair: a line that cannot be written is lost.
using LogWriter = std::function<void(std::string_view line)>;

// Replaces the target of the log. The default target is standard error.
void SetLogWriter(LogWriter writer);
// Writers for the two standard streams (one write(2) per line).
LogWriter StderrWriter();
LogWriter StdoutWriter();

// Logs a message as it stands; the line feed is added only when the message
// does not already end in one (the format form).
void LogMessage(std::string_view message);

// The format form: printf-style; a line feed is added only when the text
// does not already end in one.
void Logf(const char* format, ...) __attribute__((format(printf, 1, 2)));

namespace detail {
inline void appendPiece(std::string& out, std::string_view s) { out += s; }
inline void appendPiece(std::string& out, const char* s) { out += s; }
inline void appendPiece(std::string& out, const std::string& s) { out += s; }
inline void appendPiece(std::string& out, const Error& e) { out += e.Text(); }
inline void appendPiece(std::string& out, bool b) { out += b ? "true" : "false"; }
template <class T>
  requires std::is_arithmetic_v<T>
void appendPiece(std::string& out, T v) {
  out += std::to_string(v);
}
}  // namespace detail

// The line form: the pieces' texts joined by single blanks, then a line feed.
// An Error stands as its text.
template <class... Pieces>
void Log(const Pieces&... pieces) {
  std::string message;
  bool first = true;
  ((message += first ? "" : " ", first = false, detail::appendPiece(message, pieces)), ...);
  message += '\n';
  LogMessage(message);
}

// "YYYY/MM/DD HH:MM:SS " for the given Unix time, in local time.
std::string LogPrefix(std::int64_t unixSeconds);

// A text as a double-quoted literal with backslash escapes (the "%q" of the
// system's log and error texts): \a \b \f \n \r \t \v \\ \", \xNN for bytes
// that are not valid UTF-8 or are control characters, \uNNNN for other
// unprintable code points: the C1 controls, the line and paragraph
// separators and Unicode's format characters (the bidirectional embeddings,
// overrides and isolates, the zero-width characters, the byte order mark and
// the like), and \UNNNNNNNN for the format characters beyond U+FFFF (the
// tag characters and others). Hex digits are lower case.
std::string Quote(std::string_view text);

// A text from outside made safe for one log line: Quote's escapes, so no
// byte of it can end the line or pass for something else (a backslash shows
// as \\), but without the surrounding quotes and with `"` left as it is; a
// printable text stays as it is. The escaped text is cut at `limit` bytes,
// never inside a character or an escape, so that a text of escaped bytes
// takes no more room than a printable one; a text not shown whole ends in
// "... (N bytes)" with its whole length.
std::string EscapeForLog(std::string_view text, std::size_t limit);

}  // namespace common
