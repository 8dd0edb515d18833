// Small item helpers every part of the task uses.
#include <cstring>

#include "base/base.h"

namespace {

// A text list value, as a document stores it: its WORD type, the entry
// count, one WORD length per entry, then the texts.
constexpr DWORD LIST_COUNT_OFFSET = sizeof(WORD);
constexpr DWORD LIST_LENGTHS_OFFSET = 2 * sizeof(WORD);

WORD ValueWord(const BYTE* value, DWORD offset) {
  WORD word = 0;
  memcpy(&word, value + offset, sizeof word);
  return word;
}

// The entry count of a stored text or text-list item and the length of one
// of its entries (0 past the end), from the stored value itself; an item of
// another type has no entries. False when the value could not be had,
// recorded in *failure.
bool StoredTextEntry(NOTEHANDLE note, const char* name, WORD entry, WORD* count, WORD* length,
                     ReadFailure* failure) {
  *count = 0;
  *length = 0;
  WORD type = 0;
  BLOCKID value{};
  DWORD valueLen = 0;
  STATUS status = NSFItemInfo(note, name, NameLength(name), nullptr, &type, &value, &valueLen);
  if (status != NOERROR) {
    NoteReadFailure(failure, "NSFItemInfo", status);
    return false;
  }
  if (type == TYPE_TEXT) {
    *count = 1;
    if (entry == 0 && valueLen > sizeof(WORD)) *length = static_cast<WORD>(valueLen - sizeof(WORD));
    return true;
  }
  if (type != TYPE_TEXT_LIST) return true;
  void* pool = LockHandle(value.pool);
  if (pool == nullptr) {
    NoteReadFailure(failure, "LockHandle", NOERROR);
    return false;
  }
  const BYTE* stored = static_cast<const BYTE*>(pool) + value.block;
  if (valueLen >= LIST_LENGTHS_OFFSET) {
    WORD entries = ValueWord(stored, LIST_COUNT_OFFSET);
    // Only lengths that lie inside the value are taken.
    if (LIST_LENGTHS_OFFSET + DWORD{entries} * sizeof(WORD) <= valueLen) {
      *count = entries;
      if (entry < entries) *length = ValueWord(stored, LIST_LENGTHS_OFFSET + DWORD{entry} * sizeof(WORD));
    }
  }
  UnlockHandle(value.pool);
  return true;
}

// A read that gave no characters: a failure when the stored entry has some.
bool ReadGaveNothing(NOTEHANDLE note, const char* name, WORD entry, const char* call, ReadFailure* failure) {
  WORD count = 0;
  WORD length = 0;
  if (!StoredTextEntry(note, name, entry, &count, &length, failure)) return true;
  if (length == 0) return false;
  NoteReadFailure(failure, call, NOERROR);
  return true;
}

}  // namespace

WORD NameLength(const char* name) { return static_cast<WORD>(strlen(name)); }

bool NoteHasItem(NOTEHANDLE note, const char* name) {
  return NSFItemInfo(note, name, NameLength(name), nullptr, nullptr, nullptr, nullptr) == NOERROR;
}

void NoteReadFailure(ReadFailure* failure, const char* call, STATUS status) {
  if (failure == nullptr || failure->call != nullptr) return;
  failure->call = call;
  failure->status = status;
}

STATUS PassOnReadFailure(const ReadFailure& read, ReadFailure* failure) {
  NoteReadFailure(failure, read.call, read.status);
  return read.status != NOERROR ? read.status : ERR_NOTHING_READ;
}

ItemPresence LookUpItem(NOTEHANDLE note, const char* name, WORD* type, DWORD* valueLen, ReadFailure* failure) {
  STATUS status = NSFItemInfo(note, name, NameLength(name), nullptr, type, nullptr, valueLen);
  if (status == NOERROR) return ITEM_PRESENT;
  if (StatusCode(status) == ERR_ITEM_NOT_FOUND) return ITEM_ABSENT;
  NoteReadFailure(failure, "NSFItemInfo", status);
  return ITEM_UNKNOWN;
}

TextItemRead ReadTextItem(NOTEHANDLE note, const char* name, char* buffer, WORD bufferLen, ReadFailure* failure) {
  buffer[0] = '\0';
  WORD type = 0;
  DWORD valueLen = 0;
  ItemPresence presence = LookUpItem(note, name, &type, &valueLen, failure);
  if (presence == ITEM_ABSENT) return TEXT_ITEM_ABSENT;
  if (presence == ITEM_UNKNOWN) return TEXT_ITEM_UNREAD;
  if (GetTextItem(note, name, buffer, bufferLen) != 0 || bufferLen == 0) return TEXT_ITEM_READ;
  buffer[0] = '\0';
  // The value length counts the type word: a text value longer than it holds
  // at least one character, so a read that gives none has failed. A text
  // list gives its first entry, whose stored length tells.
  if (type == TYPE_TEXT) {
    if (valueLen <= sizeof(WORD)) return TEXT_ITEM_READ;
    NoteReadFailure(failure, "GetTextItem", NOERROR);
    return TEXT_ITEM_UNREAD;
  }
  if (type == TYPE_TEXT_LIST && ReadGaveNothing(note, name, 0, "GetTextItem", failure)) return TEXT_ITEM_UNREAD;
  return TEXT_ITEM_READ;
}

TextItemRead ReadTextListEntry(NOTEHANDLE note, const char* name, WORD entry, char* buffer, WORD bufferLen,
                               WORD* length, ReadFailure* failure) {
  buffer[0] = '\0';
  *length = GetTextListEntry(note, name, entry, buffer, bufferLen);
  if (*length > bufferLen) *length = bufferLen;
  if (*length != 0 || bufferLen == 0) return TEXT_ITEM_READ;
  buffer[0] = '\0';
  return ReadGaveNothing(note, name, entry, "GetTextListEntry", failure) ? TEXT_ITEM_UNREAD : TEXT_ITEM_READ;
}

bool ReadTextListCount(NOTEHANDLE note, const char* name, WORD* count, ReadFailure* failure) {
  *count = TextListCount(note, name);
  if (*count != 0) return true;
  WORD length = 0;
  WORD stored = 0;
  if (!StoredTextEntry(note, name, 0, &stored, &length, failure)) return false;
  if (stored == 0) return true;
  NoteReadFailure(failure, "TextListCount", NOERROR);
  return false;
}

TextItemRead ReadTimeItem(NOTEHANDLE note, const char* name, TIMEDATE* value, ReadFailure* failure) {
  WORD type = 0;
  ItemPresence presence = LookUpItem(note, name, &type, nullptr, failure);
  if (presence == ITEM_ABSENT) return TEXT_ITEM_ABSENT;
  if (presence == ITEM_UNKNOWN) return TEXT_ITEM_UNREAD;
  TIMEDATE read;
  if (NSFItemGetTime(note, name, &read) != 0) {
    *value = read;
    return TEXT_ITEM_READ;
  }
  // An item of another type holds no time: there is none to read.
  if (type != TYPE_TIME) return TEXT_ITEM_ABSENT;
  NoteReadFailure(failure, "NSFItemGetTime", NOERROR);
  return TEXT_ITEM_UNREAD;
}
