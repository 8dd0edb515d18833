// What the fuzz targets share: a scratch area for the servers they build and
// the checks every input must pass. A failed check aborts, which libFuzzer
// reports as a crash together with the input.
#pragma once

#include <string>
#include <vector>

namespace fuzz {

// A fresh directory under $TMPDIR (else /tmp) for this process, made once.
const std::string& ScratchDir();

// Aborts with the message when ok is false.
void Require(bool ok, const std::string& message);

// A message or log text: one line, no control characters.
bool OneLineText(const std::string& text);

// The names directly under dir, sorted.
std::vector<std::string> Entries(const std::string& dir);

}  // namespace fuzz
