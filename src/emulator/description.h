// What the sample server shares with the description code.
#pragma once

#include <string>

#include "emulator/internal.h"

namespace emu {

// LoadServerFromJson for a description already parsed.
std::string LoadServerFromDescription(const nlohmann::ordered_json& description,
                                      const std::string& dataDir);

}  // namespace emu
