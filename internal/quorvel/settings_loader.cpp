/*
 * Fills a Config from environment variables. FillConfig walks a fixed table of fields in order,
 * builds each variable's name with VariableName, reads it with getenv and hands the text to that
 * field's store function, which converts it (ParseInt32 for the id, SplitList for the list) and
 * writes the member. LoadSettings first loads two env files into the process environment and then
 * runs FillConfig with the prefix "quorvel".
 */
#include "quorvel/settings_loader.h"

#include <stdlib.h>

#include <cctype>
#include <functional>

#include "common/hex.h"
#include "common/log.h"
#include "quorvel/dotenv.h"

namespace quorvel {
namespace {

bool isCapital(char c) { return c >= 'A' && c <= 'Z'; }

bool isSpace(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f'; }

// The words of a field name, before runs of capitals are split off.
std::vector<std::string_view> rawWords(std::string_view name) {
  std::vector<std::string_view> words;
  std::size_t i = 0;
  while (i < name.size()) {
    std::size_t j = i;
    // A word that starts with a lowercase letter or a digit runs up to the next capital. One that
    // starts with capitals takes all of them plus the lowercase tail, so "HTTPServer" stays one
    // word here, and "CoreApiUrl" gives "Core", "Api" and "Url".
    if (!isCapital(name[i])) {
      while (j < name.size() && !isCapital(name[j])) ++j;
    } else {
      while (j < name.size() && isCapital(name[j])) ++j;
      while (j < name.size() && !isCapital(name[j])) ++j;
    }
    words.push_back(name.substr(i, j - i));
    i = j;
  }
  return words;
}

common::Error conversionError(std::string_view variable, std::string_view field, std::string_view value,
                              std::string_view typeName, const common::Error& reason) {
  std::string text = "assigning ";
  text += variable;
  text += " to ";
  text += field;
  text += ": converting ";
  text += common::Quote(value);
  text += " to type ";
  text += typeName;
  text += ": ";
  text += reason.Text();
  return common::Error(std::move(text));
}

// One settings field: the name its variable is derived from, and a function that converts the
// variable's text, stores it in Config and returns either the conversion error or an empty Error.
struct Field {
  const char* name;
  std::function<common::Error(Config&, std::string_view variable, const std::string& value)> store;
};

const std::vector<Field>& fields() {
  // A function-local static, built on the first call and shared by every later one. Its order is
  // the order in which FillConfig reads the fields and stores them.
  static const std::vector<Field> all = {
      {"ConnectionString",
       [](Config& c, std::string_view, const std::string& v) {
         c.ConnectionString = v;
         return common::Error();
       }},
      {"QuorvelId",
       [](Config& c, std::string_view variable, const std::string& v) {
         auto [id, err] = ParseInt32(v);
         // The error text names the variable, the field, the quoted value and the type, followed
         // by ParseInt32's reason.
         if (err) return conversionError(variable, "QuorvelId", v, "QuorvelId (int32)", err);
         c.QuorvelId = id;
         return common::Error();
       }},
      {"Identifier",
       [](Config& c, std::string_view, const std::string& v) {
         c.Identifier = v;
         return common::Error();
       }},
      {"ActivationCode",
       [](Config& c, std::string_view, const std::string& v) {
         c.ActivationCode = v;
         return common::Error();
       }},
      {"Peripherals",
       [](Config& c, std::string_view, const std::string& v) {
         c.Peripherals = SplitList(v);
         return common::Error();
       }},
      {"Token",
       [](Config& c, std::string_view, const std::string& v) {
         c.Token = v;
         return common::Error();
       }},
      {"CoreApiUrl",
       [](Config& c, std::string_view, const std::string& v) {
         c.CoreApiUrl = v;
         return common::Error();
       }},
  };
  return all;
}

}  // namespace

std::string VariableName(std::string_view prefix, std::string_view fieldName) {
  std::vector<std::string_view> words;
  for (std::string_view w : rawWords(fieldName)) {
    // "HTTPServer" is two words: a run of capitals, then a capitalised word.
    std::size_t capitals = 0;
    while (capitals < w.size() && isCapital(w[capitals])) ++capitals;
    // Only a run of three or more capitals with more characters after it is split, and the last
    // capital goes with the tail. "HTTPServer" (five capitals) gives "HTTP" and "Server". "IDs"
    // (two capitals) stays whole.
    if (capitals >= 3 && capitals < w.size()) {
      words.push_back(w.substr(0, capitals - 1));
      words.push_back(w.substr(capitals - 1));
    } else {
      words.push_back(w);
    }
  }
  // Each word follows the prefix after a "_", and then everything is upper-cased: ("quorvel",
  // "QuorvelId") gives "QUORVEL_QUORVEL_ID".
  std::string out(prefix);
  for (std::string_view w : words) {
    out += '_';
    out += w;
  }
  for (char& c : out) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  return out;
}

std::pair<std::int32_t, common::Error> ParseInt32(std::string_view text) {
  const common::Error notANumber("not a number");
  std::string_view s = text;
  bool negative = false;
  if (!s.empty() && (s.front() == '+' || s.front() == '-')) {
    negative = s.front() == '-';
    s.remove_prefix(1);
  }
  int base = 10;
  bool prefixed = false;
  // A "0" followed by any character other than a prefix letter means octal and drops only the "0".
  // So "017" is 15 and "09" fails on the 9. A lone "0" is too short to get here and stays decimal.
  if (s.size() >= 2 && s[0] == '0') {
    char p = s[1];
    prefixed = true;
    if (p == 'x' || p == 'X') {
      base = 16;
      s.remove_prefix(2);
    } else if (p == 'o' || p == 'O') {
      base = 8;
      s.remove_prefix(2);
    } else if (p == 'b' || p == 'B') {
      base = 2;
      s.remove_prefix(2);
    } else {
      base = 8;
      s.remove_prefix(1);
    }
  }
  // One "_" may follow the prefix, as in "0x_ff". Empty input, a bare sign or a bare "0x" has no
  // digits left and is not a number.
  if (prefixed && !s.empty() && s.front() == '_') s.remove_prefix(1);
  if (s.empty()) return {0, notANumber};

  // Magnitudes beyond 2^31 are only remembered as too large, so that a long
  // run of digits cannot overflow.
  constexpr std::uint64_t limit = std::uint64_t{1} << 31;
  std::uint64_t magnitude = 0;
  bool tooLarge = false;
  bool lastWasDigit = false;
  for (char c : s) {
    if (c == '_') {
      // Each "_" must follow a digit, so a leading or doubled "_" fails.
      if (!lastWasDigit) return {0, notANumber};
      lastWasDigit = false;
      continue;
    }
    // A negative value, or one not below the base, rejects the character: "0b12" fails on the 2.
    int d = common::HexDigitValue(c);
    if (d < 0 || d >= base) return {0, notANumber};
    lastWasDigit = true;
    if (!tooLarge) {
      magnitude = magnitude * static_cast<std::uint64_t>(base) + static_cast<std::uint64_t>(d);
      // Accumulation stops once past 2^31. The stored value then stays below 2^31 * 16 + 16, so
      // the uint64 cannot overflow.
      if (magnitude > limit) tooLarge = true;
    }
  }
  // A trailing "_" fails here.
  if (!lastWasDigit) return {0, notANumber};
  // The negative side allows one more: "-2147483648" gives magnitude 2^31 and is accepted, while
  // "2147483648" is out of range.
  if (tooLarge || magnitude > (negative ? limit : limit - 1)) return {0, common::Error("out of range")};
  // Negated in 64 bits, because 2^31 itself does not fit an int32 before the sign is applied.
  std::int64_t value = negative ? -static_cast<std::int64_t>(magnitude) : static_cast<std::int64_t>(magnitude);
  return {static_cast<std::int32_t>(value), {}};
}

std::vector<std::string> SplitList(std::string_view text) {
  std::vector<std::string> out;
  bool blank = true;
  // An empty value, or one of white space only, gives an empty list. Anything else is cut at every
  // comma, so "a,,b" gives three pieces with an empty middle one and " a, b" keeps its spaces.
  for (char c : text) blank = blank && isSpace(c);
  if (blank) return out;
  std::size_t start = 0;
  for (;;) {
    std::size_t comma = text.find(',', start);
    if (comma == std::string_view::npos) {
      // The text after the last comma, which is empty when the value ends with ",".
      out.emplace_back(text.substr(start));
      return out;
    }
    out.emplace_back(text.substr(start, comma - start));
    start = comma + 1;
  }
}

common::Error FillConfig(std::string_view prefix, Config& config) {
  for (const Field& field : fields()) {
    std::string variable = VariableName(prefix, field.name);
    const char* value = ::getenv(variable.c_str());
    // An absent variable stops the loop, with the fields before it already stored. A present but
    // empty one goes on to its conversion.
    if (value == nullptr) return common::Error("required key " + variable + " missing value");
    if (auto err = field.store(config, variable, value)) return err;
  }
  return {};
}

common::Error LoadSettings(Config& config) {
  (void)LoadEnvFiles({".env", "quorvel.conf"});
  return FillConfig("quorvel", config);
}

}  // namespace quorvel
