// A quick reader of a JSON file of which only a few keys are wanted.
#pragma once

#include <cstdint>
#include <nlohmann/json.hpp>
#include <string>

namespace report {

// Whether the value of `key` is wanted, for a key of an object inside
// `depth` open objects and arrays (the keys of the top object are at depth 1).
using WantedKey = bool (*)(int depth, const std::string& key);

// Reads the JSON document of `fd` (read from where it stands, at most
// `maxBytes`) into *json, the values of unwanted keys checked but not kept,
// as nlohmann's parser with a callback that drops those keys would give it.
// Returns false, with *json unspecified, for anything that parser might not
// accept the same way: no JSON, a read error, more than maxBytes, a byte
// order mark, values nested deeper than a report's under a wanted key.
// The caller then reads the file with that parser, which names the fault.
bool ParsePrunedJson(int fd, uint64_t maxBytes, WantedKey wanted, nlohmann::json* json);

}  // namespace report
