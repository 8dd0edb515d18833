// What the storage operations (ops_database.cpp, ops_note.cpp, ops_item.cpp)
// share among themselves.
#pragma once

#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "emulator/internal.h"

namespace emu {

// An open document: a private copy of the note, and the memory pool that
// NSFItemInfo hands out blocks of.
struct OpenNote {
  NOTEHANDLE handle = 0;
  DBHANDLE db = 0;
  std::string dbPath;
  std::shared_ptr<Store> store;  // kept even when the database handle closes
  StoredNote note;
  DHANDLE pool = 0;
  bool poolStale = true;
  // Offsets in the pool, one per item in note order. The pool keeps room for
  // every value; a value still deferred is copied into it when fetched.
  std::vector<DWORD> itemBlocks;
  std::vector<DWORD> valueBlocks;
};

// Database and document handles come from one counter, so one kind passed
// for the other is an unknown handle, and no handle is given out twice.
uint32_t NextStorageHandle();

OpenNote* FindNote(NOTEHANDLE handle);
// Registers an open document and gives its new handle; 0 when out of handles.
NOTEHANDLE AddOpenNote(OpenNote note);
// Closes one open document; false for an unknown handle.
bool CloseNote(NOTEHANDLE handle);
// Closes every open document (shut-down).
void CloseAllNotes();
// The leak report's description of a document's item pool.
std::string DescribePool(uint32_t pool);

// Brings the document's pool up to date with its items. False when memory
// cannot be had.
bool RefreshItemPool(OpenNote* note);

// Fetches the value of the document's item index from its database when it
// is still deferred (and copies it into the pool when the pool is current).
STATUS FetchValue(OpenNote* note, size_t index);
// Fetches every deferred value of the document.
STATUS FetchAllValues(OpenNote* note);
// The length of an item's value, fetched or not.
size_t ValueSize(const StoredItem& item);
// Before the stored note id of store changes, every document open on it
// fetches the values it has not fetched yet, so that it keeps the note as it
// was when opened; id 0: every document open on store (before its file's
// layout changes).
STATUS FetchDeferredValues(const Store& store, NOTEID id);

// The database file behind a normalised path, resolved inside the data
// directory: ERR_FILE_NOT_FOUND when there is none (or it lies outside).
STATUS ResolveDbFile(const std::string& normalised, std::string* file);
// An open store for a normalised path, shared with every other user of the
// same file in this process.
STATUS StoreForPath(const std::string& normalised, std::shared_ptr<Store>* store);

// Fault rules name databases by their normalised path; a path that does not
// normalise is matched as written.
std::string FaultPath(const char* path);

// Whether an item name equals name[0..length) without regard to letter case.
bool SameItemName(std::string_view itemName, const char* name, size_t length);

}  // namespace emu
