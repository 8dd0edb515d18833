// What the platform operations (database.cpp, note.cpp, item.cpp,
// collections.cpp, shutdown.cpp) share among themselves. Built on storage.
#pragma once

#include <memory>
#include <string>

#include "emulator/storage/storage.h"

namespace emu {

// The open database behind a handle, or null.
struct OpenDb {
  std::string path;  // normalised, relative to the data directory
  std::shared_ptr<Store> store;
};
OpenDb* FindDatabase(DBHANDLE db);
// Normalised database path of an open database handle, or "" (what a fault
// rule's db is matched against).
std::string DbPathOfDatabase(DBHANDLE db);

// The database file behind a normalised path, resolved inside the data
// directory: ERR_FILE_NOT_FOUND when there is none (or it lies outside).
STATUS ResolveDbFile(const std::string& normalised, std::string* file);
// An open store for a normalised path, shared with every other user of the
// same file in this process.
STATUS StoreForPath(const std::string& normalised, std::shared_ptr<Store>* store);

// Normalised database path of an open collection, or "".
std::string DbPathOfCollection(HCOLLECTION collection);
// Collections still open on a database (NSFDbClose refuses to close it).
int OpenCollectionsOn(DBHANDLE db);
// Closes the idle read connections the views keep to a database file, so
// that closing the database's last handle closes the file (its connection is
// then the file's last, and its close checkpoints and removes the WAL).
void CloseIdleReaders(const std::string& file);

// Called by PlatformShutdown after the leak report is taken, so that nothing
// stays open: the databases with their documents, and the collections.
void CloseAllNotesAndDatabases();
void CloseAllCollections();

}  // namespace emu
