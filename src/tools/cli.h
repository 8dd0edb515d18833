// What the command-line programs share on top of CLI11: options are parsed by
// CLI11, while the usage texts, the one-line messages for bad arguments and
// the exit codes stay the programs' own.
#pragma once

#include <CLI/CLI.hpp>

#include <cstdint>
#include <string>
#include <vector>

namespace cli {

// A whole number from min to max in plain decimal digits (no sign, no
// blanks). Anything else is refused with "a number from MIN to MAX is
// expected, not "TEXT"" ("a non-negative integer is expected, ..." when any
// value is taken), which CLI11 puts after the option's name.
CLI::Validator WholeNumber(uint64_t min, uint64_t max);

// Reads a text that WholeNumber accepted.
bool ParseWholeNumber(const std::string& text, uint64_t max, uint64_t* value);

// A text that must not be empty: "a NOUN is expected".
CLI::Validator NonEmpty(const std::string& noun);

// The one-line message for a refusal of CLI11: "--docs needs a value" for an
// option given without its value, "--docs: ..." for a value a validator
// refused, CLI11's own text for anything else.
std::string ErrorText(const CLI::ParseError& error);

// Programs parse with allow_extras, so that the arguments CLI11 leaves
// unclaimed get our own message: "unknown option --colour" for the first of
// them that looks like an option (given as "--colour=red" too), or "" when
// none does.
std::string UnknownOptionText(const std::vector<std::string>& extras);

}  // namespace cli
