// The documents open on the databases: each a private copy of its note with
// the item pool NSFItemInfo hands out blocks of, values read when first
// needed, and kept as they were opened while their stored note changes.
#include <cstdio>
#include <cstring>
#include <map>
#include <string>
#include <vector>

#include "emulator/storage/storage.h"

namespace emu {
namespace {

// A map, whose elements keep their address while others come and go: an open
// document's item pool is filled on first use from the document it points to.
std::map<NOTEHANDLE, OpenNote>& Notes() {
  static std::map<NOTEHANDLE, OpenNote> notes;
  return notes;
}

std::string Describe(const OpenNote& note) {
  char id[32];
  if (note.note.id) {
    std::snprintf(id, sizeof id, "note 0x%X", static_cast<unsigned>(note.note.id));
  } else {
    std::snprintf(id, sizeof id, "new note");
  }
  return std::string(id) + " in " + note.dbPath;
}

void ReleaseNote(OpenNote& note) {
  if (note.pool) MemRelease(note.pool);
  note.pool = 0;
}

constexpr size_t kPoolAlign = 8;

// The pool's item header, ahead of the item's name; its value block (the
// WORD type, then the value) follows, 8-aligned like every block.
struct PoolItemHeader {
  WORD type;
  WORD flags;
  WORD nameLength;
  WORD reserved;
  DWORD valueLength;  // counts the type WORD
  DWORD valueBlock;
};

size_t Align(size_t offset) { return (offset + kPoolAlign - 1) & ~(kPoolAlign - 1); }

// Writes every item's header, name and value at the note's blocks into a
// zeroed pool; a value still deferred stays zeros until it is fetched (what a
// fetch that failed left behind is not its value, nor of its length).
void WritePool(const OpenNote& note, unsigned char* base) {
  for (size_t i = 0; i < note.note.items.size(); ++i) {
    const StoredItem& item = note.note.items[i];
    PoolItemHeader header{item.type, item.flags, static_cast<WORD>(item.name.size()), 0,
                          static_cast<DWORD>(sizeof(WORD) + ValueSize(item)), note.valueBlocks[i]};
    std::memcpy(base + note.itemBlocks[i], &header, sizeof header);
    std::memcpy(base + note.itemBlocks[i] + sizeof header, item.name.data(), item.name.size());
    unsigned char* value = base + note.valueBlocks[i];
    std::memcpy(value, &item.type, sizeof(WORD));
    if (!item.deferred && !item.value.empty())
      std::memcpy(value + sizeof(WORD), item.value.data(), item.value.size());
  }
}

void FillPool(void* context, void* data, size_t) {
  WritePool(*static_cast<const OpenNote*>(context), static_cast<unsigned char*>(data));
}

}  // namespace

uint32_t NextStorageHandle() {
  static uint32_t next = 0;
  if (next == UINT32_MAX) return 0;
  return ++next;
}

OpenNote* FindNote(NOTEHANDLE handle) {
  auto& notes = Notes();
  auto found = notes.find(handle);
  return found == notes.end() ? nullptr : &found->second;
}

// A document is described by the note ID it has when the report is made.
static std::string DescribeHandle(uint32_t handle) {
  const OpenNote* note = FindNote(handle);
  return note ? Describe(*note) : std::string("document");
}

std::string DescribePool(uint32_t pool) {
  for (const auto& [handle, note] : Notes())
    if (note.pool == pool) return "items of document " + std::to_string(handle);
  return "items of a document";
}

NOTEHANDLE AddOpenNote(OpenNote note) {
  NOTEHANDLE handle = NextStorageHandle();
  if (handle == 0) return 0;
  note.handle = handle;
  Notes()[handle] = std::move(note);
  OpenedDescribedBy("document", handle, DescribeHandle);
  return handle;
}

void CloseAllNotes() {
  for (auto& entry : Notes()) {
    ReleaseNote(entry.second);
    Closed("document", entry.first);
  }
  Notes().clear();
}

bool CloseNote(NOTEHANDLE handle) {
  auto& notes = Notes();
  auto found = notes.find(handle);
  if (found == notes.end()) return false;
  ReleaseNote(found->second);
  notes.erase(found);
  Closed("document", handle);
  return true;
}

STATUS FetchDeferredValues(const Store& store, NOTEID id) {
  for (auto& [handle, open] : Notes()) {
    if (open.store.get() != &store || (id != 0 && open.note.id != id)) continue;
    STATUS status = FetchAllValues(&open);
    if (status != NOERROR) return status;
  }
  return NOERROR;
}

std::string DbPathOfNote(NOTEHANDLE note) {
  const OpenNote* open = FindNote(note);
  return open ? open->dbPath : std::string();
}

size_t ValueSize(const StoredItem& item) { return item.deferred ? item.valueSize : item.value.size(); }

STATUS FetchValue(OpenNote* note, size_t index) {
  StoredItem& item = note->note.items[index];
  if (!item.deferred) return NOERROR;
  STATUS status = note->store->ReadItemValue(note->note.id, item.storedPos, &item.value);
  if (status != NOERROR) return status;
  // The pool holds room for the length read with the header.
  if (item.value.size() != item.valueSize) return ERR_DB_DAMAGED;
  item.deferred = false;
  // A pool still to be filled takes the value when it is filled.
  if (!note->poolStale && note->pool) {
    auto* base = static_cast<unsigned char*>(MemPointerIfFilled(note->pool));
    if (base && !item.value.empty())
      std::memcpy(base + note->valueBlocks[index] + sizeof(WORD), item.value.data(), item.value.size());
  }
  return NOERROR;
}

STATUS FetchAllValues(OpenNote* note) {
  for (size_t i = 0; i < note->note.items.size(); ++i) {
    STATUS status = FetchValue(note, i);
    if (status != NOERROR) return status;
  }
  return NOERROR;
}

bool RefreshItemPool(OpenNote* note) {
  if (!note->poolStale && note->pool && MemKnown(note->pool)) return true;
  std::vector<DWORD>& itemBlocks = note->itemBlocks;
  std::vector<DWORD>& valueBlocks = note->valueBlocks;
  itemBlocks.clear();
  valueBlocks.clear();
  itemBlocks.reserve(note->note.items.size());
  valueBlocks.reserve(note->note.items.size());
  size_t size = 0;
  for (const StoredItem& item : note->note.items) {
    size = Align(size);
    itemBlocks.push_back(static_cast<DWORD>(size));
    size = Align(size + sizeof(PoolItemHeader) + item.name.size());
    valueBlocks.push_back(static_cast<DWORD>(size));
    size += sizeof(WORD) + ValueSize(item);
  }
  if (size > 0xFFFFFFF0u - FILEOBJECT_STORED_SIZE) return false;
  // Zeros after the last value: a caller that reads a file-object record
  // from a "$FILE" item of another type (ReadOnDiskRecord cannot know the
  // value's length) reads within the block.
  size = Align(size + FILEOBJECT_STORED_SIZE);
  if (note->pool == 0) {
    // Most pools are only walked for their blocks (a document's size): the
    // contents are made when the pool is first read. The open document
    // outlives its pool, which closing it releases.
    note->pool = MemAllocFilledOnUse(size, DescribePool, FillPool, note);
    if (note->pool == 0) return false;
    note->poolStale = false;
    return true;
  }
  if (MemSize(note->pool) != size && !MemResize(note->pool, size)) return false;
  auto* base = static_cast<unsigned char*>(MemPointer(note->pool));
  if (!base) return false;
  std::memset(base, 0, size);
  WritePool(*note, base);
  note->poolStale = false;
  return true;
}

}  // namespace emu
