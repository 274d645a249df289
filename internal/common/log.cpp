#include "common/log.h"

#include <unistd.h>

#include <algorithm>
#include <cstdarg>
#include <cstdio>
#include <ctime>
#include <mutex>
#include <vector>

#include "common/hex.h"

namespace common {
namespace {

std::mutex& logMutex() {
  static std::mutex m;
  return m;
}

LogWriter& currentWriter() {
  static LogWriter w = StderrWriter();
  return w;
}

void writeAll(int fd, std::string_view line) {
  // One write per line; a short or failed write loses the rest of the line.
  ssize_t n = ::write(fd, line.data(), line.size());
  (void)n;
}

}  // namespace

void SetLogWriter(LogWriter writer) {
  std::lock_guard lock(logMutex());
  currentWriter() = std::move(writer);
}

LogWriter StderrWriter() {
  return [](std::string_view line) { writeAll(STDERR_FILENO, line); };
}

LogWriter StdoutWriter() {
  return [](std::string_view line) { writeAll(STDOUT_FILENO, line); };
}

std::string LogPrefix(std::int64_t unixSeconds) {
  time_t t = static_cast<time_t>(unixSeconds);
  struct tm tm {};
  localtime_r(&t, &tm);
  char buf[64];
  std::snprintf(buf, sizeof buf, "%04d/%02d/%02d %02d:%02d:%02d ", tm.tm_year + 1900, tm.tm_mon + 1,
                tm.tm_mday, tm.tm_hour, tm.tm_min, tm.tm_sec);
  return buf;
}

void LogMessage(std::string_view message) {
  std::string line = LogPrefix(static_cast<std::int64_t>(std::time(nullptr)));
  line += message;
  if (line.empty() || line.back() != '\n') line += '\n';
  std::lock_guard lock(logMutex());
  if (currentWriter()) currentWriter()(line);
}

void Logf(const char* format, ...) {
  va_list args;
  va_start(args, format);
  va_list copy;
  va_copy(copy, args);
  int n = std::vsnprintf(nullptr, 0, format, copy);
  va_end(copy);
  std::string message;
  if (n > 0) {
    std::vector<char> buf(static_cast<size_t>(n) + 1);
    std::vsnprintf(buf.data(), buf.size(), format, args);
    message.assign(buf.data(), static_cast<size_t>(n));
  }
  va_end(args);
  LogMessage(message);
}

namespace {

// Length of the valid UTF-8 sequence at s[i], or 0 when it is not one;
// cp receives the code point.
size_t decodeUtf8(std::string_view s, size_t i, char32_t& cp) {
  auto b = static_cast<unsigned char>(s[i]);
  size_t len;
  char32_t min;
  if (b < 0x80) {
    cp = b;
    return 1;
  } else if ((b & 0xE0) == 0xC0) {
    len = 2, cp = b & 0x1F, min = 0x80;
  } else if ((b & 0xF0) == 0xE0) {
    len = 3, cp = b & 0x0F, min = 0x800;
  } else if ((b & 0xF8) == 0xF0) {
    len = 4, cp = b & 0x07, min = 0x10000;
  } else {
    return 0;
  }
  if (i + len > s.size()) return 0;
  for (size_t k = 1; k < len; ++k) {
    auto c = static_cast<unsigned char>(s[i + k]);
    if ((c & 0xC0) != 0x80) return 0;
    cp = (cp << 6) | (c & 0x3F);
  }
  if (cp < min || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) return 0;
  return len;
}

// Unicode's format characters (general category Cf), as sorted ranges: the
// invisible marks that change how the text around them shows, such as the
// bidirectional embeddings, overrides and isolates, the zero-width characters,
// the soft hyphen, the byte order mark and the tag characters. Raw in a log
// line or an error text, they could make it show other than what it holds.
struct CodePointRange {
  char32_t first, last;
};
constexpr CodePointRange formatCharacters[] = {
    {0x00AD, 0x00AD},   {0x0600, 0x0605},   {0x061C, 0x061C},   {0x06DD, 0x06DD},
    {0x070F, 0x070F},   {0x0890, 0x0891},   {0x08E2, 0x08E2},   {0x180E, 0x180E},
    {0x200B, 0x200F},   {0x202A, 0x202E},   {0x2060, 0x2064},   {0x2066, 0x206F},
    {0xFEFF, 0xFEFF},   {0xFFF9, 0xFFFB},   {0x110BD, 0x110BD}, {0x110CD, 0x110CD},
    {0x13430, 0x1343F}, {0x1BCA0, 0x1BCA3}, {0x1D173, 0x1D17A}, {0xE0001, 0xE0001},
    {0xE0020, 0xE007F},
};

constexpr bool sortedAndApart(const CodePointRange* begin, const CodePointRange* end) {
  for (const CodePointRange* r = begin; r != end; ++r) {
    if (r->first > r->last || (r + 1 != end && r->last >= (r + 1)->first)) return false;
  }
  return true;
}
static_assert(sortedAndApart(std::begin(formatCharacters), std::end(formatCharacters)));

bool isFormatCharacter(char32_t cp) {
  const CodePointRange* after =
      std::upper_bound(std::begin(formatCharacters), std::end(formatCharacters), cp,
                       [](char32_t c, const CodePointRange& r) { return c < r.first; });
  return after != std::begin(formatCharacters) && cp <= (after - 1)->last;
}

}  // namespace

namespace {

// Appends `text` with Quote's escapes, the double quote escaped only when
// asked, stopping before the first character whose escaped form would take
// what it appended past `limit` bytes; a character or an escape is appended
// whole or not at all. Returns how many bytes of `text` it showed.
size_t appendEscaped(std::string& out, std::string_view text, bool escapeQuote, size_t limit) {
  const size_t start = out.size();
  size_t i = 0;
  while (i < text.size()) {
    const size_t before = out.size();
    char32_t cp = 0;
    size_t len = decodeUtf8(text, i, cp);
    if (len == 0) {
      out += "\\x";
      AppendHexByte(out, static_cast<unsigned char>(text[i]));
      len = 1;
    } else {
      switch (cp) {
        case '\a': out += "\\a"; break;
        case '\b': out += "\\b"; break;
        case '\f': out += "\\f"; break;
        case '\n': out += "\\n"; break;
        case '\r': out += "\\r"; break;
        case '\t': out += "\\t"; break;
        case '\v': out += "\\v"; break;
        case '\\': out += "\\\\"; break;
        default:
          if (cp == '"' && escapeQuote) {
            out += "\\\"";
          } else if (cp < 0x20 || cp == 0x7F) {
            out += "\\x";
            AppendHexByte(out, static_cast<unsigned char>(cp));
          } else if ((cp >= 0x80 && cp < 0xA0) || cp == 0x2028 || cp == 0x2029 ||
                     isFormatCharacter(cp)) {
            // A \u escape holds four hex digits; the tag characters and the
            // other format characters beyond U+FFFF take the \U form.
            char buf[12];
            if (cp > 0xFFFF) {
              std::snprintf(buf, sizeof buf, "\\U%08x", static_cast<unsigned>(cp));
            } else {
              std::snprintf(buf, sizeof buf, "\\u%04x", static_cast<unsigned>(cp));
            }
            out += buf;
          } else {
            out.append(text.substr(i, len));
          }
      }
    }
    if (out.size() - start > limit) {
      out.resize(before);
      break;
    }
    i += len;
  }
  return i;
}

}  // namespace

std::string Quote(std::string_view text) {
  std::string out = "\"";
  appendEscaped(out, text, true, std::string_view::npos);
  out += '"';
  return out;
}

std::string EscapeForLog(std::string_view text, size_t limit) {
  std::string out;
  if (appendEscaped(out, text, false, limit) < text.size()) {
    out += "... (" + std::to_string(text.size()) + " bytes)";
  }
  return out;
}

}  // namespace common
