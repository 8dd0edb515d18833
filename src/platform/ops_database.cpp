/*
 * Answers the database calls with fixed results and keeps no state: opening and querying return
 * ERR_UNSUPPORTED, closing returns ERR_INVALID_HANDLE, and a handle lookup gives null. Those
 * failures leave output parameters untouched, so a caller must test the status before reading
 * them.
 */
#include "platform/emu/internal.h"

namespace emu {
bool NormaliseDbPath(const std::string&, std::string*) { return false; }
OpenDb* FindDatabase(DBHANDLE) { return nullptr; }
void CloseAllNotesAndDatabases() {}
}  // namespace emu

STATUS OpenDatabase(const char*, DBHANDLE*) { return ERR_UNSUPPORTED; }
STATUS OpenDatabaseEx(const char*, WORD, DHANDLE, const TIMEDATE*, DBHANDLE*, TIMEDATE*,
                      TIMEDATE*) { return ERR_UNSUPPORTED; }
STATUS NSFDbClose(DBHANDLE) { return ERR_INVALID_HANDLE; }
STATUS NSFDbReplicaInfoGet(DBHANDLE, DBREPLICAINFO*) { return ERR_UNSUPPORTED; }
STATUS NSFDbQuotaGet(const char*, DBQUOTAINFO*) { return ERR_UNSUPPORTED; }
STATUS NSFDbInfoGet(DBHANDLE, char*) { return ERR_UNSUPPORTED; }
// Writes the terminator only when the buffer has room for it; a null buffer or zero length is left
// alone.
void ParseDbInfo(const char*, WORD, char* out, WORD outLen) { if (out && outLen) out[0] = 0; }
STATUS NSFDbGetOptions(DBHANDLE, DWORD*) { return ERR_UNSUPPORTED; }
STATUS NSFDbFTSizeGet(const char*, DWORD*) { return ERR_UNSUPPORTED; }
STATUS NSFDbGetNoteInfo(DBHANDLE, NOTEID, ORIGINATORID*, TIMEDATE*, WORD*) { return ERR_UNSUPPORTED; }
STATUS NSFDbGetObjectSize(DBHANDLE, DWORD, WORD, DWORD*, WORD*, WORD*) { return ERR_UNSUPPORTED; }
