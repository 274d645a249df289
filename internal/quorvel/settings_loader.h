#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "common/error.h"
#include "quorvel/config.h"

// Filling the settings record from the process environment. Each field of
// Config has one variable, named from a prefix and the field's name; every
// variable is required, and a present but empty one satisfies that (its
// conversion then decides).
namespace quorvel {

// The variable of a field: the field's name cut into words (runs of capitals
// ahead of a capitalised word become a word of their own), joined with "_",
// after the prefix and "_", in upper case: ("quorvel", "CoreApiUrl") gives
// "QUORVEL_CORE_API_URL".
std::string VariableName(std::string_view prefix, std::string_view fieldName);

// The integer conversion: an optional sign, then decimal digits, or
// hexadecimal after "0x", octal after "0o" or a leading "0", base 2 after
// "0b" (prefix letters in either case), with single "_" allowed between digits
// and after a prefix; the value must fit 32 bits. The error's text is the
// reason: "not a number" or "out of range".
std::pair<std::int32_t, common::Error> ParseInt32(std::string_view text);

// The list conversion: empty when the value is white space only, otherwise
// the value cut at every "," (pieces neither trimmed nor dropped).
std::vector<std::string> SplitList(std::string_view text);

// Fills the fields of config in field order from the environment variables of
// the prefix. Ends at the first field whose variable is absent ("required key
// %s missing value") or whose value does not convert; the fields before it
// have been stored, the later ones are untouched.
common::Error FillConfig(std::string_view prefix, Config& config);

// The settings loading: reads ".env" and then "quorvel.conf" into the
// environment (the reader's error is dropped), then fills config with the
// prefix "quorvel". Not thread-safe against other users of the environment.
common::Error LoadSettings(Config& config);

}  // namespace quorvel
