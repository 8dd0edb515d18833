// The keys of an earlier report that the comparison reads.
#pragma once

#include <string>

namespace report {

// Whether the comparison keeps the value of `key`, for a key inside `depth`
// open objects and arrays (the keys of the top object are at depth 1): a
// WantedKey of ParsePrunedJson, and the filter of nlohmann's parser when that
// reads the file instead.
bool ComparedKey(int depth, const std::string& key);

}  // namespace report
