// The record loader over the environment: the settings variables' values come
// from the input, in field order, separated by the byte 0x1E; a value that
// the input does not reach leaves its variable absent.
#include <charconv>
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "common/fuzz/check.h"
#include "fuzz_env.h"
#include "quorvel/settings_loader.h"

namespace {

fuzzenv::Variables environment;
const std::vector<std::string>& variables = fuzzenv::settingsVariables;

bool blank(std::string_view text) { return text.find_first_not_of(" \t\n\r\f") == std::string_view::npos; }

// Plain decimal text, as the writers put the id: an optional "-", then digits
// without a leading zero (or the one digit 0).
bool plainDecimal(std::string_view text) {
  std::string_view digits = text.starts_with('-') ? text.substr(1) : text;
  return !digits.empty() && digits.find_first_not_of("0123456789") == std::string_view::npos &&
         (digits.size() == 1 || digits.front() != '0');
}

void checkInteger(const std::string& text) {
  auto [value, err] = quorvel::ParseInt32(text);
  if (!err) {
    auto [again, againErr] = quorvel::ParseInt32(std::to_string(value));
    fuzzcheck::Expect(!againErr && again == value, "an id does not read back from its decimal text", text);
  }
  if (plainDecimal(text)) {
    std::int32_t want = 0;
    auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), want);
    const bool fits = ec == std::errc() && end == text.data() + text.size();
    fuzzcheck::Expect(err.Text() == (fits ? "" : "out of range"), "decimal text converts wrongly", err.Text(), text);
    if (fits) fuzzcheck::Expect(value == want, "decimal text gives another value", std::to_string(value), text);
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* bytes, std::size_t size) {
  const std::string_view data(reinterpret_cast<const char*>(bytes), size);
  std::vector<std::string> values;  // as the environment holds them: cut at a zero byte
  std::size_t start = 0;
  while (values.size() < variables.size() && start <= data.size()) {
    std::size_t sep = std::min(data.find('\x1e', start), data.size());
    std::string_view value = data.substr(start, sep - start);
    values.emplace_back(value.substr(0, value.find('\0')));
    environment.Set(variables[values.size() - 1], value);
    start = sep + 1;
  }
  for (std::size_t i = values.size(); i < variables.size(); ++i) environment.Unset(variables[i]);
  if (values.size() > 1) checkInteger(values[1]);

  quorvel::Config config;
  config.Token = "untouched";
  const common::Error err = quorvel::FillConfig("quorvel", config);

  const bool idFails = values.size() > 1 && quorvel::ParseInt32(values[1]).second;
  if (idFails) {
    fuzzcheck::Expect(err.Text().find("converting") != std::string::npos, "a bad id does not fail the loading",
                      err.Text());
    fuzzcheck::Expect(config.Token == "untouched", "fields after a failed id were filled", config.Token);
  } else {
    // Either all present and converted, or the first absent variable is named.
    const std::string want =
        values.size() == variables.size() ? "" : "required key " + variables[values.size()] + " missing value";
    fuzzcheck::Expect(err.Text() == want, "the loader ends with another error", err.Text(), want);
  }
  if (!values.empty()) {
    fuzzcheck::Expect(config.ConnectionString == values[0], "ConnectionString", config.ConnectionString, values[0]);
  }
  if (err) return 0;
  fuzzcheck::Expect(config.QuorvelId == quorvel::ParseInt32(values[1]).first, "QuorvelId",
                    std::to_string(config.QuorvelId), values[1]);
  fuzzcheck::Expect(config.Identifier == values[2], "Identifier", config.Identifier, values[2]);
  fuzzcheck::Expect(config.ActivationCode == values[3], "ActivationCode", config.ActivationCode, values[3]);
  if (blank(values[4])) {
    fuzzcheck::Expect(config.Peripherals.empty(), "a blank list gives entries", values[4]);
  } else {
    fuzzcheck::Expect(fuzzenv::Join(config.Peripherals, ",") == values[4], "Peripherals",
                      fuzzenv::Join(config.Peripherals, ","), values[4]);
  }
  fuzzcheck::Expect(config.Token == values[5], "Token", config.Token, values[5]);
  fuzzcheck::Expect(config.CoreApiUrl == values[6], "CoreApiUrl", config.CoreApiUrl, values[6]);
  return 0;
}
