// The clean-up after a complete pass: Main documents of this server whose
// mail file is in no work item go, with their year documents.
#include <cstdio>
#include <cstring>

#include "base/base.h"
#include "stats/layout.h"
#include "stats/lookup.h"
#include "stats/stats.h"

namespace {

constexpr size_t REP_ID_BUFFER_SIZE = 512;
constexpr WORD REP_ID_READ_LENGTH = 500;
constexpr char CLEANUP_FUNCTION[] = "CleanUpDB";
constexpr char NO_ACCESS_LINE[] = "Sorvane: Not enough access to sorvane.nsf";

void LogNoteFailure(const char* call, NOTEID noteId, STATUS status) {
  char context[128];
  snprintf(context, sizeof(context), "%s %lX", call, static_cast<unsigned long>(noteId));
  LogApiError(status, context);
}

bool InWorkQueue(const char* replicaId) {
  for (WORD i = 0; i < WorkQueueCount(); ++i)
    if (strcmp(WorkQueueItem(i)->replicaId, replicaId) == 0) return true;
  return false;
}

STATUS DeleteSubDoc(void* /*context*/, NOTEID noteId, BOOL* /*stop*/) {
  STATUS status = NSFNoteDelete(gRun.statsDb, noteId, 0);
  if (status != NOERROR) LogNoteFailure("DeleteSubDocs::NSFNoteDelete", noteId, status);
  return NOERROR;
}

// Deletes every year document listed under the replica ID text.
void DeleteSubDocs(const char* replicaId) {
  LookupOutcome outcome;
  if (KeyedLookup(VIEW_ALL_SUB_DOCS, replicaId, DeleteSubDoc, nullptr, &outcome) != NOERROR)
    LogLookupFailure("DeleteSubDocs", outcome);
}

// One Main document of this server: it stays while a work item has its
// replica ID text, or when it has none.
STATUS CheckMainDoc(void* /*context*/, NOTEID noteId, BOOL* /*stop*/) {
  NOTEHANDLE note = 0;
  STATUS status = NSFNoteOpen(gRun.statsDb, noteId, 0, &note);
  if (status != NOERROR) {
    LogNoteFailure("CleanUpDB::NSFNoteOpen", noteId, status);
    return NOERROR;
  }
  bool hasRepId = NoteHasItem(note, ITEM_REP_ID);
  char replicaId[REP_ID_BUFFER_SIZE];
  replicaId[0] = '\0';
  if (hasRepId) GetTextItem(note, ITEM_REP_ID, replicaId, REP_ID_READ_LENGTH);
  status = NSFNoteClose(note);
  if (status != NOERROR) LogCallFailure(CLEANUP_FUNCTION, "NSFNoteClose", status);
  if (!hasRepId || InWorkQueue(replicaId)) return NOERROR;

  status = NSFNoteDeleteExtended(gRun.statsDb, noteId, 0);
  if (StatusCode(status) == ERR_NOACCESS)
    LogMessage(NO_ACCESS_LINE, NOERROR);
  else if (status != NOERROR)
    LogNoteFailure("CleanUpDB::NSFNoteDelete", noteId, status);
  DeleteSubDocs(replicaId);
  return NOERROR;
}

}  // namespace

void CleanUpDB() {
  LookupOutcome outcome;
  if (KeyedLookup(VIEW_ALL_MAIN_BY_SERVER, gRun.serverName, CheckMainDoc, nullptr, &outcome) == NOERROR) return;
  // A failed search or read only ends the walk; a close that fails after it
  // is then the one failure to report.
  if (outcome.failedStep == LOOKUP_FIND_BY_NAME || outcome.failedStep == LOOKUP_READ_ENTRIES) {
    if (outcome.closeStatus != NOERROR) LogCallFailure(CLEANUP_FUNCTION, "NIFCloseCollection", outcome.closeStatus);
    return;
  }
  LogLookupFailure(CLEANUP_FUNCTION, outcome);
}
