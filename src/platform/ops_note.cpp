/*
 * Answers each note operation with a fixed result and writes no out-argument, so callers must
 * check the result before using one.
 */
#include "platform/emu/internal.h"

namespace emu {
std::string DbPathOfNote(NOTEHANDLE) { return ""; }
}  // namespace emu

STATUS NSFNoteOpen(DBHANDLE, NOTEID, WORD, NOTEHANDLE*) { return ERR_UNSUPPORTED; }
STATUS NSFNoteOpenExt(DBHANDLE, NOTEID, DWORD, NOTEHANDLE*) { return ERR_UNSUPPORTED; }
STATUS NSFNoteCreate(DBHANDLE, NOTEHANDLE*) { return ERR_UNSUPPORTED; }
STATUS NSFNoteUpdate(NOTEHANDLE, WORD) { return ERR_UNSUPPORTED; }
// No call above gives out a handle, so whatever comes in counts as not open.
STATUS NSFNoteClose(NOTEHANDLE) { return ERR_INVALID_HANDLE; }
STATUS NSFNoteDelete(DBHANDLE, NOTEID, WORD) { return ERR_UNSUPPORTED; }
STATUS NSFNoteDeleteExtended(DBHANDLE, NOTEID, DWORD) { return ERR_UNSUPPORTED; }
// Zero also tells the caller that the BLOCKID was not filled.
BOOL NoteHasObjects(NOTEHANDLE, BLOCKID*) { return 0; }
STATUS OpenProfile(DBHANDLE, const char*, WORD, const char*, WORD, BOOL, NOTEHANDLE*) { return ERR_UNSUPPORTED; }
STATUS FindDesignNote(DBHANDLE, const char*, WORD, NOTEID*) { return ERR_UNSUPPORTED; }
