// Small item helpers every part of the task uses.
#include <cstring>

#include "base/base.h"

WORD NameLength(const char* name) { return static_cast<WORD>(strlen(name)); }

bool NoteHasItem(NOTEHANDLE note, const char* name) {
  return NSFItemInfo(note, name, NameLength(name), nullptr, nullptr, nullptr, nullptr) == NOERROR;
}
