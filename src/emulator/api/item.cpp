// Item operations on open documents.
#include <algorithm>
#include <cstring>

#include "emulator/api/api.h"

namespace emu {

constexpr size_t kMaxTextListBytes = 65535;

// The items are about to change: a pool still to be filled is filled with
// them as they are, as the blocks handed out so far describe them.
static void ItemsChanging(OpenNote* note) {
  if (note->pool && !note->poolStale) MemPointer(note->pool);
}

}  // namespace emu

namespace {

using emu::OpenNote;
using emu::StoredItem;

int FindItem(const OpenNote& note, const char* name, size_t length, size_t from = 0) {
  const auto& items = note.note.items;
  for (size_t i = from; i < items.size(); ++i)
    if (!name || emu::SameItemName(items[i].name, name, length)) return static_cast<int>(i);
  return -1;
}

// The first item of the name with its value fetched; null when there is none
// (or its value cannot be read).
const StoredItem* FindNamed(NOTEHANDLE note, const char* name) {
  OpenNote* open = emu::FindNote(note);
  if (!open || !name) return nullptr;
  int i = FindItem(*open, name, std::strlen(name));
  if (i < 0 || emu::FetchValue(open, static_cast<size_t>(i)) != NOERROR) return nullptr;
  return &open->note.items[i];
}

// The text entries of a text or text-list item; false for another type.
bool TextEntries(const StoredItem& item, std::vector<std::string>* entries) {
  if (item.type == TYPE_TEXT) {
    entries->assign(1, item.value);
    return true;
  }
  return item.type == TYPE_TEXT_LIST && emu::DecodeTextList(item.value, entries);
}

// Gives an item's blocks and type to the caller's optional out-arguments.
STATUS Describe(OpenNote* open, int index, BLOCKID* item, WORD* valueType, BLOCKID* value,
                DWORD* valueLen) {
  const StoredItem& stored = open->note.items[index];
  if (item || value) {
    if (!emu::RefreshItemPool(open)) return ERR_NO_MEMORY;
    if (value) {
      STATUS status = emu::FetchValue(open, static_cast<size_t>(index));
      if (status != NOERROR) return status;
    }
    if (item) *item = BLOCKID{open->pool, open->itemBlocks[index]};
    if (value) *value = BLOCKID{open->pool, open->valueBlocks[index]};
  }
  if (valueType) *valueType = stored.type;
  if (valueLen) *valueLen = static_cast<DWORD>(sizeof(WORD) + emu::ValueSize(stored));
  return NOERROR;
}

// Replaces every item of the name by one item at the place of the first.
STATUS SetItem(NOTEHANDLE note, const char* name, WORD type, std::string value) {
  OpenNote* open = emu::FindNote(note);
  if (!open) return ERR_INVALID_HANDLE;
  if (!name || !*name) return ERR_BAD_PARAM;
  size_t length = std::strlen(name);
  auto& items = open->note.items;
  int first = FindItem(*open, name, length);
  StoredItem item{name, type, ITEM_SUMMARY, std::move(value)};
  emu::ItemsChanging(open);
  if (first < 0) {
    items.push_back(std::move(item));
  } else {
    items[first] = std::move(item);
    items.erase(std::remove_if(items.begin() + first + 1, items.end(),
                               [&](const StoredItem& other) {
                                 return emu::SameItemName(other.name, name, length);
                               }),
                items.end());
  }
  open->poolStale = true;
  return NOERROR;
}

bool ValueMatchesType(WORD type, const std::string& value) {
  switch (type) {
    case TYPE_NUMBER:
    case TYPE_TIME:
      return value.size() == 8;
    case TYPE_TEXT_LIST: {
      std::vector<std::string> entries;
      return emu::DecodeTextList(value, &entries);
    }
    case TYPE_OBJECT: {
      if (value.size() < FILEOBJECT_STORED_SIZE) return false;
      const auto* p = reinterpret_cast<const unsigned char*>(value.data());
      size_t nameLength = emu::GetWord(p + 6);
      return FILEOBJECT_STORED_SIZE + nameLength <= value.size();
    }
    default:
      return true;
  }
}

}  // namespace

STATUS NSFItemInfo(NOTEHANDLE note, const char* name, WORD nameLen, BLOCKID* item,
                   WORD* valueType, BLOCKID* value, DWORD* valueLen) {
  EMU_FAULT_STATUS("NSFItemInfo", nullptr, emu::DbPathOfNote(note));
  OpenNote* open = emu::FindNote(note);
  if (!open) return ERR_INVALID_HANDLE;
  int index = FindItem(*open, name, nameLen);
  if (index < 0) return ERR_ITEM_NOT_FOUND;
  return Describe(open, index, item, valueType, value, valueLen);
}

STATUS NSFItemInfoNext(NOTEHANDLE note, BLOCKID prevItem, const char* name, WORD nameLen,
                       BLOCKID* item, WORD* valueType, BLOCKID* value, DWORD* valueLen) {
  EMU_FAULT_STATUS("NSFItemInfoNext", nullptr, emu::DbPathOfNote(note));
  OpenNote* open = emu::FindNote(note);
  if (!open) return ERR_INVALID_HANDLE;
  // A block from before the items last changed names no item any more.
  if (open->poolStale || prevItem.pool != open->pool) return ERR_BAD_PARAM;
  auto at = std::lower_bound(open->itemBlocks.begin(), open->itemBlocks.end(), prevItem.block);
  if (at == open->itemBlocks.end() || *at != prevItem.block) return ERR_BAD_PARAM;
  size_t from = static_cast<size_t>(at - open->itemBlocks.begin()) + 1;
  int index = FindItem(*open, name, nameLen, from);
  if (index < 0) return ERR_ITEM_NOT_FOUND;
  return Describe(open, index, item, valueType, value, valueLen);
}

WORD GetTextItem(NOTEHANDLE note, const char* name, char* buffer, WORD bufferLen) {
  if (buffer) buffer[0] = '\0';
  EMU_FAULT_RESULT("GetTextItem", nullptr, emu::DbPathOfNote(note), WORD, 0);
  const StoredItem* item = FindNamed(note, name);
  // A plain text is copied from where it is, without a list of its entries.
  if (buffer && item && item->type == TYPE_TEXT)
    return static_cast<WORD>(emu::CopyText(item->value, buffer, bufferLen));
  std::vector<std::string> entries;
  if (!buffer || !item || !TextEntries(*item, &entries) || entries.empty()) return 0;
  return static_cast<WORD>(emu::CopyText(entries[0], buffer, bufferLen));
}

WORD GetTextListEntry(NOTEHANDLE note, const char* name, WORD entry, char* buffer,
                      WORD bufferLen) {
  if (buffer) buffer[0] = '\0';
  EMU_FAULT_RESULT("GetTextListEntry", nullptr, emu::DbPathOfNote(note), WORD, 0);
  const StoredItem* item = FindNamed(note, name);
  std::vector<std::string> entries;
  if (!buffer || !item || !TextEntries(*item, &entries) || entry >= entries.size()) return 0;
  return static_cast<WORD>(emu::CopyText(entries[entry], buffer, bufferLen));
}

WORD TextListCount(NOTEHANDLE note, const char* name) {
  EMU_FAULT_RESULT("TextListCount", nullptr, emu::DbPathOfNote(note), WORD, 0);
  const StoredItem* item = FindNamed(note, name);
  std::vector<std::string> entries;
  if (!item || !TextEntries(*item, &entries)) return 0;
  return static_cast<WORD>(entries.size());
}

BOOL GetNumberItem(NOTEHANDLE note, const char* name, double* value) {
  EMU_FAULT_RESULT("GetNumberItem", nullptr, emu::DbPathOfNote(note), BOOL, 0);
  const StoredItem* item = FindNamed(note, name);
  if (!item || item->type != TYPE_NUMBER || item->value.size() != sizeof(double)) return 0;
  if (value) std::memcpy(value, item->value.data(), sizeof(double));
  return 1;
}

BOOL NSFItemGetTime(NOTEHANDLE note, const char* name, TIMEDATE* value) {
  EMU_FAULT_RESULT("NSFItemGetTime", nullptr, emu::DbPathOfNote(note), BOOL, 0);
  const StoredItem* item = FindNamed(note, name);
  if (!item || item->type != TYPE_TIME || item->value.size() != sizeof(TIMEDATE)) return 0;
  if (value) {
    const auto* p = reinterpret_cast<const unsigned char*>(item->value.data());
    value->Innards[0] = emu::GetDword(p);
    value->Innards[1] = emu::GetDword(p + 4);
  }
  return 1;
}

STATUS NSFItemSetText(NOTEHANDLE note, const char* name, const char* text, WORD textLen) {
  EMU_FAULT_STATUS("NSFItemSetText", nullptr, emu::DbPathOfNote(note));
  if (!text) return ERR_BAD_PARAM;
  size_t length = textLen == 0xFFFF ? std::strlen(text) : textLen;
  return SetItem(note, name, TYPE_TEXT, emu::TextValue(std::string(text, length)));
}

STATUS NSFItemSetNumber(NOTEHANDLE note, const char* name, const double* value) {
  EMU_FAULT_STATUS("NSFItemSetNumber", nullptr, emu::DbPathOfNote(note));
  if (!value) return ERR_BAD_PARAM;
  return SetItem(note, name, TYPE_NUMBER, emu::NumberValue(*value));
}

STATUS NSFItemSetTime(NOTEHANDLE note, const char* name, const TIMEDATE* value) {
  EMU_FAULT_STATUS("NSFItemSetTime", nullptr, emu::DbPathOfNote(note));
  if (!value) return ERR_BAD_PARAM;
  return SetItem(note, name, TYPE_TIME, emu::TimeValue(*value));
}

STATUS NSFItemAppend(NOTEHANDLE note, WORD itemFlags, const char* name, WORD nameLen,
                     WORD valueType, const void* value, DWORD valueLen) {
  EMU_FAULT_STATUS("NSFItemAppend", nullptr, emu::DbPathOfNote(note));
  OpenNote* open = emu::FindNote(note);
  if (!open) return ERR_INVALID_HANDLE;
  if (!name || nameLen == 0 || (!value && valueLen > 0)) return ERR_BAD_PARAM;
  if (valueType == TYPE_TEXT_LIST && valueLen > emu::kMaxTextListBytes) return ERR_LIST_TOO_LARGE;
  std::string bytes(static_cast<const char*>(value), valueLen);
  if (!ValueMatchesType(valueType, bytes)) return ERR_BAD_PARAM;
  emu::ItemsChanging(open);
  open->note.items.push_back(StoredItem{std::string(name, nameLen), valueType, itemFlags,
                                        std::move(bytes)});
  open->poolStale = true;
  return NOERROR;
}

STATUS NSFItemDelete(NOTEHANDLE note, const char* name, WORD nameLen) {
  EMU_FAULT_STATUS("NSFItemDelete", nullptr, emu::DbPathOfNote(note));
  OpenNote* open = emu::FindNote(note);
  if (!open) return ERR_INVALID_HANDLE;
  if (!name) return ERR_BAD_PARAM;
  auto& items = open->note.items;
  emu::ItemsChanging(open);
  auto end = std::remove_if(items.begin(), items.end(), [&](const StoredItem& item) {
    return emu::SameItemName(item.name, name, nameLen);
  });
  if (end == items.end()) return ERR_ITEM_NOT_FOUND;
  items.erase(end, items.end());
  open->poolStale = true;
  return NOERROR;
}

STATUS ReadOnDiskRecord(const void** stored, WORD recordType, void* out, WORD count) {
  EMU_FAULT_STATUS("ReadOnDiskRecord", nullptr, "");
  if (!stored || !*stored || !out) return ERR_BAD_PARAM;
  if (recordType != RECORD_FILEOBJECT) return ERR_UNSUPPORTED;
  const auto* p = static_cast<const unsigned char*>(*stored);
  auto* records = static_cast<FILEOBJECT*>(out);
  for (WORD i = 0; i < count; ++i, p += FILEOBJECT_STORED_SIZE) {
    FILEOBJECT& r = records[i];
    r.ObjectType = emu::GetWord(p);
    r.ObjectID = emu::GetDword(p + 2);
    r.FileNameLength = emu::GetWord(p + 6);
    r.HostType = emu::GetWord(p + 8);
    r.CompressionType = emu::GetWord(p + 10);
    r.FileAttributes = emu::GetWord(p + 12);
    r.Flags = emu::GetWord(p + 14);
    r.FileSize = emu::GetDword(p + 16);
    r.FileCreated.Innards[0] = emu::GetDword(p + 20);
    r.FileCreated.Innards[1] = emu::GetDword(p + 24);
    r.FileModified.Innards[0] = emu::GetDword(p + 28);
    r.FileModified.Innards[1] = emu::GetDword(p + 32);
  }
  *stored = p;
  return NOERROR;
}
