// A synthetic, realistic server for trying the add-in out.
#include "platform/emu/internal.h"

namespace emu {

std::string WriteSampleServer(const SampleOptions&, const std::string& dataDir) {
  return dataDir + ": the sample server is not available yet";
}

}  // namespace emu
