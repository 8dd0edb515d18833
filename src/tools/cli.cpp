/*
 * Builds the argument checks and error texts that command-line programs plug into CLI11. The
 * validators return an empty text to accept a value and a message to refuse it; the number
 * validator relies on the strict decimal parser, which programs can call again for the value
 * itself.
 */
#include "tools/cli.h"

#include <cerrno>
#include <cstdlib>

namespace cli {

namespace {

// The longest decimal text of a 64-bit value.
constexpr size_t kMaxDigits = 20;

}  // namespace

bool ParseWholeNumber(const std::string& text, uint64_t max, uint64_t* value) {
  // The length limit also refuses zero-padded texts of more than 20 characters.
  if (text.empty() || text.size() > kMaxDigits) return false;
  for (char c : text)
    if (c < '0' || c > '9') return false;
  // strtoull reports overflow through errno and never clears it. Twenty digits can still overflow:
  // 99999999999999999999 sets ERANGE and is refused below.
  errno = 0;
  char* end = nullptr;
  unsigned long long parsed = std::strtoull(text.c_str(), &end, 10);
  if (errno != 0 || *end != '\0' || parsed > max) return false;
  *value = parsed;
  return true;
}

CLI::Validator WholeNumber(uint64_t min, uint64_t max) {
  std::string expected = max == UINT64_MAX
                             ? "a non-negative integer is expected"
                             : "a number from " + std::to_string(min) + " to " + std::to_string(max) +
                                   " is expected";
  return CLI::Validator(
      [min, max, expected](std::string& text) {
        uint64_t value = 0;
        if (ParseWholeNumber(text, max, &value) && value >= min) return std::string();
        return expected + ", not \"" + text + "\"";
      },
      "N");
}

CLI::Validator NonEmpty(const std::string& noun) {
  return CLI::Validator(
      [noun](std::string& text) { return text.empty() ? "a " + noun + " is expected" : std::string(); },
      "TEXT");
}

std::string ErrorText(const CLI::ParseError& error) {
  std::string text = error.what();
  // CLI11 reports an option without its value as "NAME: 1 required TYPE
  // missing".
  if (dynamic_cast<const CLI::ArgumentMismatch*>(&error) != nullptr) {
    // "--docs: 1 required TEXT missing" has its colon at 6, so the result is "--docs needs a
    // value".
    size_t colon = text.find(": ");
    if (colon != std::string::npos && text.find(" required ", colon) != std::string::npos &&
        text.ends_with(" missing"))
      return text.substr(0, colon) + " needs a value";
  }
  return text;
}

std::string UnknownOptionText(const std::vector<std::string>& extras) {
  // A lone "-" does not count as an option.
  for (const std::string& extra : extras)
    if (extra.size() > 1 && extra[0] == '-') return "unknown option " + extra.substr(0, extra.find('='));
  return "";
}

}  // namespace cli
