// View operations: finding views, collections and reading their entries.
#include "platform/emu/internal.h"

STATUS NIFFindView(DBHANDLE, const char*, WORD, const char*, NOTEID*, DWORD) {
  return ERR_NOT_FOUND;
}

STATUS NIFOpenCollection(DBHANDLE, DBHANDLE, NOTEID, WORD, DHANDLE, HCOLLECTION*, NOTEHANDLE*,
                         void*, DHANDLE*, DHANDLE*) {
  return ERR_NOT_FOUND;
}

STATUS NIFFindByName(HCOLLECTION, const char*, WORD, COLLECTIONPOSITION*, DWORD*) {
  return ERR_NOT_FOUND;
}

STATUS NIFReadEntries(HCOLLECTION, COLLECTIONPOSITION*, WORD, DWORD, WORD, DWORD, DWORD,
                      DHANDLE* buffer, WORD*, DWORD*, DWORD* returned, WORD* signalFlags) {
  if (buffer) *buffer = 0;
  if (returned) *returned = 0;
  if (signalFlags) *signalFlags = 0;
  return NOERROR;
}

STATUS NIFCloseCollection(HCOLLECTION) { return ERR_INVALID_HANDLE; }

namespace emu {
std::string DbPathOfCollection(HCOLLECTION) { return ""; }
int OpenCollectionsOn(DBHANDLE) { return 0; }
void CloseAllCollections() {}
}  // namespace emu
