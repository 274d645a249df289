/*
 * Reads environment files into ordered key/value pairs and can export them into the process
 * environment. ParseEnv takes the content one line at a time: stripComment removes the comment,
 * the line is split into a key and a value, and parseKey and parseValue clean each part. Values
 * are expanded against `values`, which holds only the lines already parsed. `positions` records
 * where each key first appeared so that a repeated key can overwrite in place. LoadEnvFiles
 * applies a file only after all of it has parsed.
 */
#include "quorvel/dotenv.h"

#include <fcntl.h>
#include <stdlib.h>
#include <unistd.h>

#include <cerrno>
#include <map>

namespace quorvel {
namespace {

// Vertical tab is not counted as white space here, and trimBlanks trims spaces only.
bool isSpace(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f'; }

// A lower-case letter or any other character ends a name, so "$ab" has an empty name.
bool isNameChar(char c) { return (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_'; }

std::string_view trimSpace(std::string_view s) {
  while (!s.empty() && isSpace(s.front())) s.remove_prefix(1);
  while (!s.empty() && isSpace(s.back())) s.remove_suffix(1);
  return s;
}

std::string_view trimBlanks(std::string_view s) {
  while (!s.empty() && s.front() == ' ') s.remove_prefix(1);
  while (!s.empty() && s.back() == ' ') s.remove_suffix(1);
  return s;
}

std::size_t countOf(std::string_view s, char c) {
  std::size_t n = 0;
  for (char x : s) n += x == c;
  return n;
}

// Drops the comment of a line. The line is cut at every "#"; a piece with
// exactly one double or one single quote opens or closes a quote. A piece is
// kept when it closes the quote, when a quote is open, or when it is the first
// one kept; the kept pieces are joined again with "#".
std::string stripComment(std::string_view line) {
  // A line containing no "#" is copied unchanged, without being split into pieces.
  if (line.find('#') == std::string_view::npos) return std::string(line);
  std::string out;
  bool quoteOpen = false;
  bool anyKept = false;
  std::size_t start = 0;
  for (;;) {
    std::size_t hash = line.find('#', start);
    std::string_view piece =
        line.substr(start, hash == std::string_view::npos ? std::string_view::npos : hash - start);
    bool keep = false;
    // Example: A="x#y" # note is cut into A="x, y" and " note". The first piece opens the quote
    // and is kept; the second closes it and is kept; the third finds no quote open and is dropped,
    // giving A="x#y" with one trailing space.
    if (countOf(piece, '"') == 1 || countOf(piece, '\'') == 1) {
      quoteOpen = !quoteOpen;
      keep = !quoteOpen;
    }
    if (!keep && (quoteOpen || !anyKept)) keep = true;
    if (keep) {
      if (anyKept) out += '#';
      out.append(piece);
      anyKept = true;
    }
    if (hash == std::string_view::npos) break;
    start = hash + 1;
  }
  return out;
}

std::string_view parseKey(std::string_view raw) {
  std::string_view key = raw;
  while (!key.empty() && isSpace(key.front())) key.remove_prefix(1);
  constexpr std::string_view exportWord = "export";
  // "export" is dropped only when white space follows it, so "exportFOO" keeps the word. " export
  // FOO " gives "FOO".
  if (key.size() > exportWord.size() && key.substr(0, exportWord.size()) == exportWord &&
      isSpace(key[exportWord.size()])) {
    key.remove_prefix(exportWord.size());
  }
  return trimSpace(key);
}

// Replaces $NAME, ${NAME}, $(NAME and their backslashed forms, left to right.
// A reference is "$" with an optional "\" before it and an optional "(", an
// optional "{", an optional name of A-Z, 0-9 and "_" and an optional "}"
// after it. Each line may refer to the one before many times, so a few lines
// can ask for gigabytes: expansion stops as soon as the value would grow past
// the longest line, and the file fails with an error naming the key.
std::pair<std::string, common::Error> expand(std::string_view key, std::string_view value,
                                             const std::map<std::string, std::string, std::less<>>& earlier) {
  std::string out;
  out.reserve(value.size());
  bool tooLong = false;
  auto put = [&](std::string_view text) {
    // Subtracting instead of adding cannot overflow, and out never grows past maxLineLength, so
    // the subtraction never wraps. After the first refusal every later put is ignored and the loop
    // stops.
    if (text.size() > maxLineLength - out.size()) {
      tooLong = true;
      return;
    }
    out.append(text);
  };
  std::size_t i = 0;
  const std::size_t n = value.size();
  while (i < n && !tooLong) {
    bool escaped = false;
    std::size_t dollar;
    // A backslash before "$" is dropped and the whole reference is copied as written: \${A} gives
    // ${A}.
    if (value[i] == '\\' && i + 1 < n && value[i + 1] == '$') {
      escaped = true;
      dollar = i + 1;
    } else if (value[i] == '$') {
      dollar = i;
    } else {
      put(value.substr(i, 1));
      ++i;
      continue;
    }
    std::size_t end = dollar + 1;
    // No ")" is ever consumed. In $(A)x, the name A is replaced and ")x" is then copied literally
    // on the following passes.
    if (end < n && value[end] == '(') ++end;
    if (end < n && value[end] == '{') ++end;
    std::size_t nameStart = end;
    while (end < n && isNameChar(value[end])) ++end;
    std::string_view name = value.substr(nameStart, end - nameStart);
    if (end < n && value[end] == '}') ++end;
    if (escaped) {
      put(value.substr(dollar, end - dollar));
    } else if (!name.empty()) {
      auto it = earlier.find(name);
      // A name that no earlier line defined expands to nothing.
      if (it != earlier.end()) put(it->second);
    } else {
      // Here i equals dollar, so a bare "$" is copied together with any "(", "{" or "}" taken with
      // it; "$ x" keeps its "$".
      put(value.substr(i, end - i));
    }
    i = end;
  }
  if (tooLong) {
    return {"", common::Error("value of " + std::string(key) + " grows past " + std::to_string(maxLineLength) +
                              " bytes when expanded")};
  }
  return {std::move(out), {}};
}

// Resolves the backslash escapes of a double-quoted value (quotes removed).
std::string unescapeDoubleQuoted(std::string_view inner) {
  std::string out;
  out.reserve(inner.size());
  for (std::size_t i = 0; i < inner.size(); ++i) {
    char c = inner[i];
    // A lone backslash at the very end is kept as it is.
    if (c != '\\' || i + 1 == inner.size()) {
      out += c;
      continue;
    }
    char next = inner[++i];
    switch (next) {
      case 'n': out += '\n'; break;
      case 'r': out += '\r'; break;
      // \$ is kept as a backslash and a dollar so that expand later emits a literal "$" instead of
      // expanding it.
      case '$': out += "\\$"; break;
      default: out += next; break;
    }
  }
  return out;
}

std::pair<std::string, common::Error> parseValue(std::string_view key, std::string_view raw,
                                                 const std::map<std::string, std::string, std::less<>>& earlier) {
  std::string_view value = trimBlanks(raw);
  // A value of at most one character skips both quote handling and expansion, so a lone '"' or "$"
  // stays as written.
  if (value.size() <= 1) return {std::string(value), {}};
  // Single-quoted values are fully literal. Quotes that do not match, such as "abc', fall through
  // to expand with the quotes kept.
  if (value.front() == '\'' && value.back() == '\'') {
    return {std::string(value.substr(1, value.size() - 2)), {}};
  }
  if (value.front() == '"' && value.back() == '"') {
    return expand(key, unescapeDoubleQuoted(value.substr(1, value.size() - 2)), earlier);
  }
  return expand(key, value, earlier);
}

common::Error readWhole(const std::string& fileName, std::string& content) {
  int fd = ::open(fileName.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return common::ErrnoError("open " + fileName, errno);
  char buf[65536];
  // Interrupted reads are retried, and the descriptor is closed on every return path.
  for (;;) {
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n > 0) {
      content.append(buf, static_cast<std::size_t>(n));
    } else if (n == 0) {
      break;
    } else if (errno != EINTR) {
      int e = errno;
      ::close(fd);
      return common::ErrnoError("read " + fileName, e);
    }
  }
  ::close(fd);
  return {};
}

bool environmentAccepts(const std::string& key) {
  return !key.empty() && key.find('=') == std::string::npos && key.find('\0') == std::string::npos;
}

}  // namespace

std::pair<EnvPairs, common::Error> ParseEnv(std::string_view content) {
  EnvPairs pairs;
  std::map<std::string, std::string, std::less<>> values;
  std::map<std::string, std::size_t, std::less<>> positions;
  std::size_t start = 0;
  while (start < content.size()) {
    std::size_t lf = content.find('\n', start);
    std::size_t end = lf == std::string_view::npos ? content.size() : lf;
    std::string_view line = content.substr(start, end - start);
    // When no "\n" remains, start moves past the end and the loop stops, so a trailing "\n" does
    // not produce an extra empty line.
    start = end + 1;
    // The length is checked before the "\r" is removed, so 65,535 bytes followed by "\r" fail the
    // file.
    if (line.size() > maxLineLength) return {{}, common::Error("line longer than 65535 bytes")};
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);

    std::string_view lead = line;
    while (!lead.empty() && isSpace(lead.front())) lead.remove_prefix(1);
    // Whole-line comments are recognised on the raw line, before stripComment runs.
    if (lead.empty() || lead.front() == '#') continue;

    std::string text = stripComment(line);
    std::size_t eq = text.find('=');
    std::size_t colon = text.find(':');
    std::size_t sep = eq;
    // "A:B=C" splits at the ":" into key A and value "B=C"; "A=B:C" splits at the "=".
    if (colon != std::string::npos && (eq == std::string::npos || colon < eq)) sep = colon;
    if (sep == std::string::npos) return {{}, common::Error("Can't separate key from value")};

    std::string_view whole = text;
    std::string key(parseKey(whole.substr(0, sep)));
    // `values` does not yet hold this line's result, so "A=x" followed by "A=$A-y" gives "x-y".
    auto [value, err] = parseValue(key, whole.substr(sep + 1), values);
    if (err) return {{}, err};

    auto pos = positions.find(key);
    if (pos == positions.end()) {
      // The first appearance fixes a key's position in pairs; a repeat only replaces the value at
      // that position.
      positions.emplace(key, pairs.size());
      pairs.emplace_back(key, value);
    } else {
      pairs[pos->second].second = value;
    }
    values.insert_or_assign(std::move(key), std::move(value));
  }
  return {std::move(pairs), {}};
}

std::pair<EnvPairs, common::Error> ReadEnvFile(const std::string& fileName) {
  std::string content;
  if (auto err = readWhole(fileName, content)) return {{}, err};
  return ParseEnv(content);
}

common::Error LoadEnvFiles(const std::vector<std::string>& fileNames) {
  for (const auto& fileName : fileNames) {
    auto [pairs, err] = ReadEnvFile(fileName);
    if (err) return err;
    for (const auto& [key, value] : pairs) {
      // Only a key the environment would refuse is skipped; every other pair replaces the
      // variable's current value.
      if (!environmentAccepts(key)) continue;
      ::setenv(key.c_str(), value.c_str(), 1);
    }
  }
  return {};
}

}  // namespace quorvel
