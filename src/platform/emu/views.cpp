// View definitions, built-in designs and the view index.
#include "platform/emu/internal.h"

namespace emu {

// Returns an empty string for an accepted definition, otherwise the message to show. Only the JSON
// type is tested, so {} passes while [] and null are refused.
std::string ViewDefCheck(const nlohmann::ordered_json& definition) {
  if (!definition.is_object()) return "a view definition must be an object";
  return "";
}

std::vector<nlohmann::ordered_json> BuiltinViews(const std::string&) { return {}; }

STATUS PutView(Store&, const nlohmann::ordered_json&) { return NOERROR; }

STATUS OnNoteWritten(Store&, const StoredNote&) { return NOERROR; }
STATUS OnNoteDeleted(Store&, NOTEID) { return NOERROR; }
STATUS CreateViewTables(Store&) { return NOERROR; }

}  // namespace emu
