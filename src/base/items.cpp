// Small item helpers every part of the task uses.
#include <cstring>

#include "base/base.h"

WORD NameLength(const char* name) { return static_cast<WORD>(strlen(name)); }

bool NoteHasItem(NOTEHANDLE note, const char* name) {
  return NSFItemInfo(note, name, NameLength(name), nullptr, nullptr, nullptr, nullptr) == NOERROR;
}

void NoteReadFailure(ReadFailure* failure, const char* call, STATUS status) {
  if (failure == nullptr || failure->call != nullptr) return;
  failure->call = call;
  failure->status = status;
}

TextItemRead ReadTextItem(NOTEHANDLE note, const char* name, char* buffer, WORD bufferLen, ReadFailure* failure) {
  buffer[0] = '\0';
  WORD type = 0;
  DWORD valueLen = 0;
  STATUS status = NSFItemInfo(note, name, NameLength(name), nullptr, &type, nullptr, &valueLen);
  if (StatusCode(status) == ERR_ITEM_NOT_FOUND) return TEXT_ITEM_ABSENT;
  if (status != NOERROR) {
    NoteReadFailure(failure, "NSFItemInfo", status);
    return TEXT_ITEM_UNREAD;
  }
  // The value length counts the type word: a text value longer than it holds
  // at least one character, so a read that gives none has failed.
  if (GetTextItem(note, name, buffer, bufferLen) == 0 && type == TYPE_TEXT && valueLen > sizeof(WORD) &&
      bufferLen > 0) {
    buffer[0] = '\0';
    NoteReadFailure(failure, "GetTextItem", NOERROR);
    return TEXT_ITEM_UNREAD;
  }
  return TEXT_ITEM_READ;
}
