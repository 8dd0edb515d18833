// Storage of one database in one SQLite file.
#include "platform/emu/internal.h"

namespace emu {

STATUS Store::Create(const std::string&, const DbFacts&, std::shared_ptr<Store>*) {
  return ERR_UNSUPPORTED;
}
STATUS Store::Open(const std::string&, std::shared_ptr<Store>*) { return ERR_UNSUPPORTED; }

}  // namespace emu
