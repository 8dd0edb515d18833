// Document operations: open, create, save, close and delete notes, profile
// documents and design notes.
#include <cstdio>
#include <cstring>
#include <map>

#include "emulator/api/api.h"

namespace {

// Registers an open document for a note read from (or about to go to) db.
STATUS OpenNoteHandle(DBHANDLE db, const emu::OpenDb& open, emu::StoredNote note,
                      NOTEHANDLE* handle) {
  emu::OpenNote entry;
  entry.db = db;
  entry.dbPath = open.path;
  entry.store = open.store;
  entry.note = std::move(note);
  NOTEHANDLE h = emu::AddOpenNote(std::move(entry));
  if (h == 0) return ERR_NO_MEMORY;
  *handle = h;
  return NOERROR;
}

STATUS OpenStoredNote(DBHANDLE db, NOTEID noteId, NOTEHANDLE* note) {
  if (!note) return ERR_BAD_PARAM;
  *note = 0;
  const emu::OpenDb* open = emu::FindDatabase(db);
  if (!open) return ERR_INVALID_HANDLE;
  emu::StoredNote stored;
  STATUS status = open->store->ReadNoteHeaders(noteId, &stored);
  if (status != NOERROR) return status;
  return OpenNoteHandle(db, *open, std::move(stored), note);
}

STATUS DeleteStoredNote(DBHANDLE db, NOTEID noteId) {
  const emu::OpenDb* open = emu::FindDatabase(db);
  if (!open) return ERR_INVALID_HANDLE;
  if (!open->store->Facts().allowDelete) return ERR_NOACCESS;
  return open->store->DeleteNote(noteId);
}

}  // namespace

STATUS NSFNoteOpen(DBHANDLE db, NOTEID noteId, WORD, NOTEHANDLE* note) {
  EMU_FAULT_STATUS("NSFNoteOpen", nullptr, emu::DbPathOfDatabase(db));
  return OpenStoredNote(db, noteId, note);
}

STATUS NSFNoteOpenExt(DBHANDLE db, NOTEID noteId, DWORD, NOTEHANDLE* note) {
  EMU_FAULT_STATUS("NSFNoteOpen", "NSFNoteOpenExt", emu::DbPathOfDatabase(db));
  return OpenStoredNote(db, noteId, note);
}

STATUS NSFNoteCreate(DBHANDLE db, NOTEHANDLE* note) {
  EMU_FAULT_STATUS("NSFNoteCreate", nullptr, emu::DbPathOfDatabase(db));
  if (!note) return ERR_BAD_PARAM;
  *note = 0;
  const emu::OpenDb* open = emu::FindDatabase(db);
  if (!open) return ERR_INVALID_HANDLE;
  return OpenNoteHandle(db, *open, emu::StoredNote{}, note);
}

STATUS NSFNoteUpdate(NOTEHANDLE note, WORD) {
  EMU_FAULT_STATUS("NSFNoteUpdate", nullptr, emu::DbPathOfNote(note));
  emu::OpenNote* open = emu::FindNote(note);
  if (!open) return ERR_INVALID_HANDLE;
  // The write goes from a copy, so a failed update leaves the open document
  // as it was (a new one still without a note ID).
  STATUS fetched = emu::FetchAllValues(open);
  if (fetched != NOERROR) return fetched;
  emu::StoredNote copy = open->note;
  TIMEDATE now;
  CurrentTimeDate(&now);
  if (copy.originator.Note.Innards[0] == 0 && copy.originator.Note.Innards[1] == 0)
    copy.originator.Note = now;
  if (copy.originator.File.Innards[0] == 0 && copy.originator.File.Innards[1] == 0) {
    const emu::DbFacts& facts = open->store->Facts();
    copy.originator.File.Innards[0] = facts.replicaId[0];
    copy.originator.File.Innards[1] = facts.replicaId[1];
  }
  copy.originator.Sequence += 1;
  copy.originator.SequenceTime = now;
  STATUS status = open->store->WriteNote(&copy);
  if (status != NOERROR) return status;
  open->note = std::move(copy);
  return NOERROR;
}

STATUS NSFNoteClose(NOTEHANDLE note) {
  EMU_FAULT_DEFERRED(injected, "NSFNoteClose", nullptr, emu::DbPathOfNote(note));
  if (!emu::CloseNote(note)) return ERR_INVALID_HANDLE;
  return injected;
}

STATUS NSFNoteDelete(DBHANDLE db, NOTEID noteId, WORD) {
  EMU_FAULT_STATUS("NSFNoteDelete", nullptr, emu::DbPathOfDatabase(db));
  return DeleteStoredNote(db, noteId);
}

STATUS NSFNoteDeleteExtended(DBHANDLE db, NOTEID noteId, DWORD) {
  EMU_FAULT_STATUS("NSFNoteDelete", "NSFNoteDeleteExtended", emu::DbPathOfDatabase(db));
  return DeleteStoredNote(db, noteId);
}

BOOL NoteHasObjects(NOTEHANDLE note, BLOCKID* firstObjectItem) {
  EMU_FAULT_RESULT("NoteHasObjects", nullptr, emu::DbPathOfNote(note), BOOL, 0);
  emu::OpenNote* open = emu::FindNote(note);
  if (!open) return 0;
  const auto& items = open->note.items;
  for (size_t i = 0; i < items.size(); ++i) {
    if (items[i].type != TYPE_OBJECT || !emu::SameItemName(items[i].name, "$FILE", 5)) continue;
    if (firstObjectItem) {
      if (!emu::RefreshItemPool(open)) return 0;
      *firstObjectItem = BLOCKID{open->pool, open->itemBlocks[i]};
    }
    return 1;
  }
  return 0;
}

STATUS OpenProfile(DBHANDLE db, const char* name, WORD nameLen, const char*, WORD,
                   BOOL copyProfile, NOTEHANDLE* note) {
  // Only database-wide profiles are kept: a user name is not part of the key.
  EMU_FAULT_STATUS("OpenProfile", nullptr, emu::DbPathOfDatabase(db));
  if (!note || !name) return ERR_BAD_PARAM;
  *note = 0;
  const emu::OpenDb* open = emu::FindDatabase(db);
  if (!open) return ERR_INVALID_HANDLE;
  std::string key = emu::LowerAscii(std::string(name, strnlen(name, nameLen)));
  if (key.empty()) return ERR_BAD_PARAM;
  NOTEID id = 0;
  STATUS status = open->store->FindProfile(key, &id);
  if (status == NOERROR) return OpenStoredNote(db, id, note);
  if (status != ERR_NOT_FOUND) return status;
  if (!copyProfile) return ERR_NOTE_NOT_FOUND;
  emu::StoredNote fresh;
  fresh.profileName = key;
  return OpenNoteHandle(db, *open, std::move(fresh), note);
}

STATUS FindDesignNote(DBHANDLE db, const char* name, WORD noteClass, NOTEID* noteId) {
  EMU_FAULT_STATUS("FindDesignNote", nullptr, emu::DbPathOfDatabase(db));
  if (!name) return ERR_BAD_PARAM;
  const emu::OpenDb* open = emu::FindDatabase(db);
  if (!open) return ERR_INVALID_HANDLE;
  NOTEID id = 0;
  STATUS status = open->store->FindDesignNote(noteClass, name, &id);
  if (status == NOERROR && noteId) *noteId = id;
  return status;
}
