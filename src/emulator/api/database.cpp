// Database operations: paths, handles and the facts of a database.
#include <climits>
#include <cstdlib>
#include <cstring>
#include <map>
#include <sys/stat.h>

#include "emulator/api/api.h"

namespace emu {
namespace {

std::map<DBHANDLE, OpenDb>& Databases() {
  static std::map<DBHANDLE, OpenDb> databases;
  return databases;
}

// Stores by resolved file name, shared while any handle or document uses one.
std::map<std::string, std::weak_ptr<Store>>& StoreCache() {
  static std::map<std::string, std::weak_ptr<Store>> cache;
  return cache;
}

// A server opened to be read only keeps every store it opened until it shuts
// down, each holding its first read transaction (Store::HoldReads): a tool
// that reads a database through several handles, views and documents sees
// it as it was when it first read it, whatever a pass commits meanwhile.
std::vector<std::shared_ptr<Store>>& HeldStores() {
  static std::vector<std::shared_ptr<Store>> held;
  return held;
}

bool RealPath(const std::string& path, std::string* out) {
  char buffer[PATH_MAX];
  if (!::realpath(path.c_str(), buffer)) return false;
  *out = buffer;
  return true;
}

// The real path of a normalised path (no empty, "." or ".." part) under root,
// itself a real path: root/normalised itself when no part of it is a link,
// found with one lstat a part instead of realpath's walk from "/"; otherwise
// realpath's answer. False when a part does not exist.
bool RealPathBelow(const std::string& root, const std::string& normalised, std::string* out) {
  std::string path = root;
  size_t start = 0;
  while (start <= normalised.size()) {
    size_t end = normalised.find('/', start);
    if (end == std::string::npos) end = normalised.size();
    path += '/';
    path.append(normalised, start, end - start);
    struct stat st;
    if (::lstat(path.c_str(), &st) != 0) return false;
    if (S_ISLNK(st.st_mode)) return RealPath(root + "/" + normalised, out);
    start = end + 1;
  }
  *out = std::move(path);
  return true;
}

}  // namespace

STATUS ResolveDbFile(const std::string& normalised, std::string* file) {
  const ServerState& server = Server();
  if (!server.open || IsServerOwnPath(normalised)) return ERR_FILE_NOT_FOUND;
  // Every database operation by path comes here: the data directory is
  // resolved again only when its name or the directory behind it changed.
  static std::string resolvedDir, root;
  static dev_t rootDevice = 0;
  static ino_t rootInode = 0;
  struct stat dir;
  if (::stat(server.dataDir.c_str(), &dir) != 0) return ERR_FILE_NOT_FOUND;
  if (root.empty() || resolvedDir != server.dataDir || dir.st_dev != rootDevice || dir.st_ino != rootInode) {
    root.clear();
    if (!RealPath(server.dataDir, &root)) return ERR_FILE_NOT_FOUND;
    resolvedDir = server.dataDir;
    rootDevice = dir.st_dev;
    rootInode = dir.st_ino;
  }
  std::string resolved;
  if (!RealPathBelow(root, normalised, &resolved)) return ERR_FILE_NOT_FOUND;
  if (resolved.size() <= root.size() + 1 || resolved.compare(0, root.size(), root) != 0 ||
      resolved[root.size()] != '/' || IsServerOwnPath(resolved.substr(root.size() + 1)))
    return ERR_FILE_NOT_FOUND;
  struct stat st;
  if (::stat(resolved.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) return ERR_FILE_NOT_FOUND;
  *file = resolved;
  return NOERROR;
}

namespace {

// The directory and the statistics database decide what a pass deletes and
// writes, and are small beside the mail files: they are checked whole when
// a process first opens them, so that a damaged one fails its open instead
// of reading, say, as a directory that homes no mail file.
bool CheckedWhole(const DbFacts& facts) {
  return facts.design == "directory" || facts.design == "statistics";
}

}  // namespace

STATUS StoreForPath(const std::string& normalised, std::shared_ptr<Store>* store) {
  std::string file;
  STATUS status = ResolveDbFile(normalised, &file);
  if (status != NOERROR) return status;
  auto& cache = StoreCache();
  auto found = cache.find(file);
  if (found != cache.end()) {
    if (auto shared = found->second.lock()) {
      *store = std::move(shared);
      return NOERROR;
    }
    cache.erase(found);
  }
  std::shared_ptr<Store> opened;
  status = Store::Open(file, &opened, Server().mode);
  if (status != NOERROR) return status;
  if (CheckedWhole(opened->Facts())) {
    status = opened->CheckIntegrity();
    if (status != NOERROR) return status;
  }
  if (Server().mode == OpenMode::kReadOnly) {
    opened->HoldReads();
    HeldStores().push_back(opened);
  }
  cache[file] = opened;
  *store = std::move(opened);
  return NOERROR;
}

OpenDb* FindDatabase(DBHANDLE db) {
  auto& databases = Databases();
  auto found = databases.find(db);
  return found == databases.end() ? nullptr : &found->second;
}

std::string DbPathOfDatabase(DBHANDLE db) {
  const OpenDb* open = FindDatabase(db);
  return open ? open->path : std::string();
}

// Opens the database at path and registers a handle for it.
STATUS OpenDatabaseHandle(const char* path, DBHANDLE* db) {
  if (!path || !db) return ERR_BAD_PARAM;
  *db = 0;
  std::string normalised;
  if (!NormaliseDbPath(path, &normalised)) return ERR_FILE_NOT_FOUND;
  std::shared_ptr<Store> store;
  STATUS status = StoreForPath(normalised, &store);
  if (status != NOERROR) return status;
  DBHANDLE handle = NextStorageHandle();
  if (handle == 0) return ERR_NO_MEMORY;
  // A new handle reads what other connections have committed.
  store->ReadAfresh();
  Databases()[handle] = OpenDb{normalised, std::move(store)};
  Opened("database", handle, normalised);
  *db = handle;
  return NOERROR;
}

STATUS CloseDatabaseHandle(DBHANDLE db) {
  auto& databases = Databases();
  auto found = databases.find(db);
  if (found == databases.end()) return ERR_INVALID_HANDLE;
  // A collection reads through the handle; documents keep their own store.
  if (OpenCollectionsOn(db) > 0) return ERR_BAD_PARAM;
  const std::string file = found->second.store->File();
  CloseIdleReaders(file);
  found->second.store->EndRead();
  databases.erase(found);
  // The entry of a store that closed with the handle goes too: its weak
  // reference would keep the store's memory (made with it in one block) for
  // the rest of the run, a few hundred bytes for every mail file of a pass.
  auto cached = StoreCache().find(file);
  if (cached != StoreCache().end() && cached->second.expired()) StoreCache().erase(cached);
  Closed("database", db);
  return NOERROR;
}

// The store behind a path argument.
STATUS StoreForPathArg(const char* path, std::shared_ptr<Store>* store) {
  if (!path) return ERR_BAD_PARAM;
  std::string normalised;
  if (!NormaliseDbPath(path, &normalised)) return ERR_FILE_NOT_FOUND;
  return StoreForPath(normalised, store);
}

void CloseAllNotesAndDatabases() {
  CloseAllNotes();
  for (const auto& entry : Databases()) Closed("database", entry.first);
  Databases().clear();
  HeldStores().clear();
  StoreCache().clear();
}

}  // namespace emu


using emu::DbPathOfDatabase;
using emu::FaultPath;

STATUS OpenDatabase(const char* path, DBHANDLE* db) {
  EMU_FAULT_STATUS("OpenDatabase", nullptr, FaultPath(path));
  return emu::OpenDatabaseHandle(path, db);
}

STATUS OpenDatabaseEx(const char* path, WORD, DHANDLE, const TIMEDATE*, DBHANDLE* db,
                      TIMEDATE* dataModified, TIMEDATE* nonDataModified) {
  EMU_FAULT_STATUS("OpenDatabaseEx", nullptr, FaultPath(path));
  if (dataModified) *dataModified = TIMEDATE{};
  if (nonDataModified) *nonDataModified = TIMEDATE{};
  return emu::OpenDatabaseHandle(path, db);
}

STATUS NSFDbClose(DBHANDLE db) {
  EMU_FAULT_DEFERRED(injected, "NSFDbClose", nullptr, DbPathOfDatabase(db));
  STATUS status = emu::CloseDatabaseHandle(db);
  return status != NOERROR ? status : injected;
}

STATUS NSFDbReplicaInfoGet(DBHANDLE db, DBREPLICAINFO* info) {
  EMU_FAULT_STATUS("NSFDbReplicaInfoGet", nullptr, DbPathOfDatabase(db));
  const emu::OpenDb* open = emu::FindDatabase(db);
  if (!open) return ERR_INVALID_HANDLE;
  if (!info) return ERR_BAD_PARAM;
  const emu::DbFacts& facts = open->store->Facts();
  *info = DBREPLICAINFO{};
  info->ID.Innards[0] = facts.replicaId[0];
  info->ID.Innards[1] = facts.replicaId[1];
  info->Flags = facts.replicaFlags;
  return NOERROR;
}

STATUS NSFDbQuotaGet(const char* path, DBQUOTAINFO* quota) {
  EMU_FAULT_STATUS("NSFDbQuotaGet", nullptr, FaultPath(path));
  if (!quota) return ERR_BAD_PARAM;
  std::shared_ptr<emu::Store> store;
  STATUS status = emu::StoreForPathArg(path, &store);
  if (status != NOERROR) return status;
  *quota = store->Facts().quota;
  return NOERROR;
}

STATUS NSFDbInfoGet(DBHANDLE db, char* buffer) {
  EMU_FAULT_STATUS("NSFDbInfoGet", nullptr, DbPathOfDatabase(db));
  const emu::OpenDb* open = emu::FindDatabase(db);
  if (!open) return ERR_INVALID_HANDLE;
  if (!buffer) return ERR_BAD_PARAM;
  const emu::DbFacts& facts = open->store->Facts();
  // Categories and class are not kept: they stay empty.
  emu::CopyText(facts.title + "\n\n\n" + facts.inheritsFrom, buffer, NSF_INFO_SIZE - 1);
  return NOERROR;
}

void ParseDbInfo(const char* buffer, WORD what, char* out, WORD outLen) {
  if (!out) return;
  out[0] = '\0';
  if (emu::FaultsArmed() && emu::FaultHit("ParseDbInfo", nullptr, "")) return;
  if (!buffer) return;
  std::string info(buffer, strnlen(buffer, NSF_INFO_SIZE));
  size_t start = 0;
  for (WORD field = 0; field < what; ++field) {
    size_t next = info.find('\n', start);
    if (next == std::string::npos) return;
    start = next + 1;
  }
  size_t end = info.find('\n', start);
  emu::CopyText(info.substr(start, end == std::string::npos ? std::string::npos : end - start), out,
            outLen);
}

STATUS NSFDbGetOptions(DBHANDLE db, DWORD* options) {
  EMU_FAULT_STATUS("NSFDbGetOptions", nullptr, DbPathOfDatabase(db));
  const emu::OpenDb* open = emu::FindDatabase(db);
  if (!open) return ERR_INVALID_HANDLE;
  if (!options) return ERR_BAD_PARAM;
  const emu::DbFacts& facts = open->store->Facts();
  *options = facts.options | (facts.ftIndexed ? DBOPTION_FT_INDEX : 0);
  return NOERROR;
}

STATUS NSFDbFTSizeGet(const char* path, DWORD* size) {
  EMU_FAULT_STATUS("NSFDbFTSizeGet", nullptr, FaultPath(path));
  if (!size) return ERR_BAD_PARAM;
  std::shared_ptr<emu::Store> store;
  STATUS status = emu::StoreForPathArg(path, &store);
  if (status != NOERROR) return status;
  const emu::DbFacts& facts = store->Facts();
  *size = facts.ftIndexed ? facts.ftSize : 0;
  return NOERROR;
}

STATUS NSFDbGetNoteInfo(DBHANDLE db, NOTEID noteId, ORIGINATORID* originator, TIMEDATE* modified,
                        WORD* noteClass) {
  EMU_FAULT_STATUS("NSFDbGetNoteInfo", nullptr, DbPathOfDatabase(db));
  const emu::OpenDb* open = emu::FindDatabase(db);
  if (!open) return ERR_INVALID_HANDLE;
  emu::StoredNote note;
  STATUS status = open->store->ReadNoteInfo(noteId, &note);
  if (status != NOERROR) return status;
  if (originator) *originator = note.originator;
  if (modified) *modified = note.modified;
  if (noteClass) *noteClass = note.noteClass;
  return NOERROR;
}

STATUS NSFDbGetObjectSize(DBHANDLE db, DWORD objectId, WORD, DWORD* size, WORD* objectClass,
                          WORD* privileges) {
  EMU_FAULT_STATUS("NSFDbGetObjectSize", nullptr, DbPathOfDatabase(db));
  const emu::OpenDb* open = emu::FindDatabase(db);
  if (!open) return ERR_INVALID_HANDLE;
  emu::StoredObject object;
  STATUS status = open->store->GetObject(objectId, &object);
  if (status != NOERROR) return status;
  if (size) *size = object.size;
  if (objectClass) *objectClass = NOTE_CLASS_DOCUMENT;
  if (privileges) *privileges = 0;
  return NOERROR;
}
