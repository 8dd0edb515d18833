// The clean-up after a complete pass: Main documents of this server whose
// mail file is in no work item go, with their year documents.
#include <algorithm>
#include <cstdio>
#include <cstring>

#include "base/base.h"
#include "stats/layout.h"
#include "stats/lookup.h"
#include "stats/stats.h"

namespace {

constexpr size_t ITEM_TEXT_BUFFER_SIZE = 512;
constexpr WORD ITEM_TEXT_READ_LENGTH = 500;
constexpr char CLEANUP_FUNCTION[] = "CleanUpDB";
constexpr char DELETE_SUB_DOCS_FUNCTION[] = "DeleteSubDocs";
constexpr char NO_ACCESS_LINE[] = "Sorvane: Not enough access to sorvane.nsf";

void LogNoteFailure(const char* call, NOTEID noteId, STATUS status) {
  char context[128];
  snprintf(context, sizeof(context), "%s %lX", call, static_cast<unsigned long>(noteId));
  LogCallError(status, context);
}

// The deletions made for one stale Main document: a refusal for lack of
// access is reported once for all of them.
struct StaleEntry {
  const char* replicaId;
  bool allDeleted;    // every year document of the entry is gone
  bool accessLogged;  // the access line has been written for this entry
};

// Deletes one document of the stale entry; a failure leaves allDeleted false.
void DeleteEntryDoc(StaleEntry* entry, NOTEID noteId, bool yearDoc) {
  STATUS status = yearDoc ? NSFNoteDelete(gRun.statsDb, noteId, 0) : NSFNoteDeleteExtended(gRun.statsDb, noteId, 0);
  if (status == NOERROR) return;
  entry->allDeleted = false;
  if (StatusCode(status) == ERR_NOACCESS) {
    if (!entry->accessLogged) LogMessage(NO_ACCESS_LINE, NOERROR);
    entry->accessLogged = true;
  } else {
    LogNoteFailure(yearDoc ? "DeleteSubDocs::NSFNoteDelete" : "CleanUpDB::NSFNoteDelete", noteId, status);
  }
}

// One year document listed under the entry's replica ID text. The view finds
// keys whatever their letter case, so a document whose "RepID" differs in
// case belongs to another mail file and stays.
STATUS DeleteSubDoc(void* context, NOTEID noteId, BOOL* /*stop*/) {
  StaleEntry* entry = static_cast<StaleEntry*>(context);
  NOTEHANDLE note = 0;
  STATUS status = NSFNoteOpen(gRun.statsDb, noteId, 0, &note);
  if (status != NOERROR) {
    LogNoteFailure("DeleteSubDocs::NSFNoteOpen", noteId, status);
    entry->allDeleted = false;
    return NOERROR;
  }
  char replicaId[ITEM_TEXT_BUFFER_SIZE];
  bool read = ReadTextItem(note, ITEM_REP_ID, replicaId, ITEM_TEXT_READ_LENGTH, nullptr) == TEXT_ITEM_READ &&
              replicaId[0] != '\0';
  bool ours = read && strcmp(replicaId, entry->replicaId) == 0;
  // The view lists the document under the key, so a "RepID" that reads as
  // missing or empty is a failed read: the document may be the entry's, and
  // the Main document stays until a later run can tell.
  if (!read) entry->allDeleted = false;
  status = NSFNoteClose(note);
  if (status != NOERROR) LogCallFailure(DELETE_SUB_DOCS_FUNCTION, "NSFNoteClose", status);
  if (ours) DeleteEntryDoc(entry, noteId, true);
  return NOERROR;
}

// Deletes every year document whose "RepID" is exactly the entry's replica
// ID text; entry->allDeleted stays true only when each of them went.
void DeleteSubDocs(StaleEntry* entry) {
  LookupOutcome outcome;
  if (KeyedLookup(VIEW_ALL_SUB_DOCS, entry->replicaId, DeleteSubDoc, entry, &outcome) != NOERROR) {
    LogLookupFailure(DELETE_SUB_DOCS_FUNCTION, outcome);
    // A close that fails after the whole list was read leaves no document
    // unvisited; any other failure may.
    if (outcome.failedStep != LOOKUP_CLOSE_COLLECTION) entry->allDeleted = false;
  }
}

// The work queue as the clean-up reads it: the positions of its items
// ordered by replica ID text, and of the items that could not be read this
// run ordered by path, so that each Main document costs a binary search, not
// a walk over the whole queue. Built once; the queue no longer changes.
struct Walk {
  const WorkItem* items;
  WORD count;
  WORD byReplicaId[WORK_QUEUE_CAPACITY];
  WORD readFailedCount;
  WORD readFailedByPath[WORK_QUEUE_CAPACITY];
};

// Orders database paths as the server's form of them; SameDbPath agrees
// with it being 0.
bool PathBefore(const char* a, const char* b) { return CompareDbPaths(a, b) < 0; }

void BuildWalk(Walk* walk) {
  walk->count = WorkQueueCount();
  walk->items = walk->count > 0 ? WorkQueueItem(0) : nullptr;
  walk->readFailedCount = 0;
  for (WORD i = 0; i < walk->count; ++i) {
    walk->byReplicaId[i] = i;
    if (walk->items[i].readFailed == 1) walk->readFailedByPath[walk->readFailedCount++] = i;
  }
  const WorkItem* items = walk->items;
  // Replica ID texts compare exactly, byte for byte: letter case counts.
  std::sort(walk->byReplicaId, walk->byReplicaId + walk->count,
            [items](WORD a, WORD b) { return strcmp(items[a].replicaId, items[b].replicaId) < 0; });
  std::sort(walk->readFailedByPath, walk->readFailedByPath + walk->readFailedCount,
            [items](WORD a, WORD b) { return PathBefore(items[a].mailFile, items[b].mailFile); });
}

bool InWorkQueue(const Walk* walk, const char* replicaId) {
  const WorkItem* items = walk->items;
  const WORD* end = walk->byReplicaId + walk->count;
  const WORD* at = std::lower_bound(walk->byReplicaId, end, replicaId,
                                    [items](WORD i, const char* key) { return strcmp(items[i].replicaId, key) < 0; });
  return at != end && strcmp(items[*at].replicaId, replicaId) == 0;
}

// A mail file that is still homed here but could not be read this run has
// no replica ID to be known by; its statistics are found by its path.
bool ReadFailedThisRun(const Walk* walk, const char* path) {
  const WorkItem* items = walk->items;
  const WORD* end = walk->readFailedByPath + walk->readFailedCount;
  const WORD* at = std::lower_bound(walk->readFailedByPath, end, path,
                                    [items](WORD i, const char* key) { return PathBefore(items[i].mailFile, key); });
  return at != end && SameDbPath(items[*at].mailFile, path);
}

// One Main document of this server: it stays while a work item has its
// replica ID text, while its mail file could not be read this run, or when it
// has no "RepID". A "RepID" or "mfPath" that could not be read may be any of
// these, so the document stays then too, and the failure is logged.
// Otherwise its year documents are deleted first and the Main document only
// once they all are, so that a failure leaves an entry the next run finds
// again.
STATUS CheckMainDoc(void* context, NOTEID noteId, BOOL* /*stop*/) {
  const Walk* walk = static_cast<const Walk*>(context);
  NOTEHANDLE note = 0;
  STATUS status = NSFNoteOpen(gRun.statsDb, noteId, 0, &note);
  if (status != NOERROR) {
    LogNoteFailure("CleanUpDB::NSFNoteOpen", noteId, status);
    return NOERROR;
  }
  ReadFailure failure{nullptr, NOERROR};
  char replicaId[ITEM_TEXT_BUFFER_SIZE];
  bool stale = ReadTextItem(note, ITEM_REP_ID, replicaId, ITEM_TEXT_READ_LENGTH, &failure) == TEXT_ITEM_READ &&
               !InWorkQueue(walk, replicaId);
  if (stale && walk->readFailedCount > 0) {
    char path[ITEM_TEXT_BUFFER_SIZE];
    TextItemRead read = ReadTextItem(note, ITEM_MF_PATH, path, ITEM_TEXT_READ_LENGTH, &failure);
    if (read == TEXT_ITEM_UNREAD || (read == TEXT_ITEM_READ && ReadFailedThisRun(walk, path))) stale = false;
  }
  status = NSFNoteClose(note);
  if (status != NOERROR) LogCallFailure(CLEANUP_FUNCTION, "NSFNoteClose", status);
  if (failure.call != nullptr) {
    char call[64];
    snprintf(call, sizeof call, "%s::%s", CLEANUP_FUNCTION, failure.call);
    LogNoteFailure(call, noteId, failure.status);
  }
  if (!stale) return NOERROR;

  StaleEntry entry{replicaId, true, false};
  DeleteSubDocs(&entry);
  if (entry.allDeleted) DeleteEntryDoc(&entry, noteId, false);
  return NOERROR;
}

}  // namespace

void CleanUpDB() {
  Walk walk;
  BuildWalk(&walk);
  LookupOutcome outcome;
  if (KeyedLookup(VIEW_ALL_MAIN_BY_SERVER, gRun.serverName, CheckMainDoc, &walk, &outcome) == NOERROR) return;
  // A failed search or read only ends the walk; a close that fails after it
  // is then the one failure to report.
  if (outcome.failedStep == LOOKUP_FIND_BY_NAME || outcome.failedStep == LOOKUP_READ_ENTRIES) {
    if (outcome.closeStatus != NOERROR) LogCallFailure(CLEANUP_FUNCTION, "NIFCloseCollection", outcome.closeStatus);
    return;
  }
  LogLookupFailure(CLEANUP_FUNCTION, outcome);
}
