// The content of ".env" or of the settings file. Besides staying inside its
// input and within memory (the sanitizers and libFuzzer's limits watch
// those), the reader must give an error and nothing else, or pairs with
// distinct, trimmed keys; and a file whose lines end in "\r\n" reads as the
// same file with "\n".
#include <cstddef>
#include <cstdint>
#include <set>
#include <string>
#include <string_view>

#include "common/fuzz/check.h"
#include "quorvel/dotenv.h"

namespace {

bool isSpace(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f'; }

// The content with "\r\n" line ends, when that cannot change what it says:
// it holds no "\r" yet, and no line reaches the length limit by the added byte.
bool withCrlf(std::string_view content, std::string& out) {
  if (content.find('\r') != std::string_view::npos) return false;
  std::size_t start = 0;
  for (;;) {
    std::size_t lf = content.find('\n', start);
    if (lf == std::string_view::npos) break;
    if (lf - start >= quorvel::maxLineLength) return false;
    out.append(content.substr(start, lf - start));
    out += "\r\n";
    start = lf + 1;
  }
  out.append(content.substr(start));
  return true;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* bytes, std::size_t size) {
  const std::string_view content(reinterpret_cast<const char*>(bytes), size);
  auto [pairs, err] = quorvel::ParseEnv(content);
  if (err) {
    fuzzcheck::Expect(pairs.empty(), "a file that fails still gives pairs", err.Text());
  } else {
    std::set<std::string> keys;
    for (const auto& [key, value] : pairs) {
      fuzzcheck::Expect(keys.insert(key).second, "a key is given twice", key);
      fuzzcheck::Expect(key.empty() || (!isSpace(key.front()) && !isSpace(key.back())),
                        "a key keeps white space at an end", key);
    }
  }

  std::string crlf;
  if (withCrlf(content, crlf)) {
    auto [crlfPairs, crlfErr] = quorvel::ParseEnv(crlf);
    fuzzcheck::Expect(crlfErr.Text() == err.Text(), "\\r\\n line ends change the error", crlfErr.Text(),
                      err.Text());
    fuzzcheck::Expect(crlfPairs == pairs, "\\r\\n line ends change the pairs");
  }
  return 0;
}
