// The keyed lookup: the one way the statistics database's views are read.
//
// KeyedLookup finds the view, opens a collection of it, positions on the
// entries whose key equals the key text and hands their note IDs, in view
// order and batch by batch, to the caller's per-entry step. It never hands on
// more entries than the key matched, even when the matches need several
// buffers, so no entry of another key reaches the step; a read that returns
// no buffer while matches are still to come fails (LOOKUP_READ_ENTRIES,
// ERR_INVALID_HANDLE) rather than passing for the end of the matches. Whatever happens, the
// buffer in hand is unlocked and freed and the collection is closed before it
// returns. It writes no log line: the caller names the failed step in its own
// context with LogLookupFailure (or stays silent where that is its rule).
#pragma once

#include "platform/platform.h"

enum LookupStep {
  LOOKUP_OK = 0,
  LOOKUP_FIND_VIEW,         // NIFFindView
  LOOKUP_OPEN_COLLECTION,   // NIFOpenCollection
  LOOKUP_FIND_BY_NAME,      // NIFFindByName, other than "no entry has the key"
  LOOKUP_READ_ENTRIES,      // NIFReadEntries
  LOOKUP_ENTRY,             // the caller's per-entry step returned nonzero
  LOOKUP_CLOSE_COLLECTION,  // NIFCloseCollection at the end of a lookup otherwise sound
};

struct LookupOutcome {
  LookupStep failedStep;  // LOOKUP_OK when nothing failed
  STATUS status;          // status of the failed step, else 0
  DWORD matches;          // entries with the key (0 when none has it)
  STATUS closeStatus;     // status of NIFCloseCollection when it was called
};

// The per-entry step: receives one note ID. Setting *stop ends the lookup
// after this entry (not a failure). A nonzero result ends the lookup as a
// failure of LOOKUP_ENTRY with that status; the step reports its own failure.
using LookupEntryStep = STATUS (*)(void* context, NOTEID noteId, BOOL* stop);

// Runs the lookup on the statistics database (gRun.statsDb). Returns the
// status of the failed step (outcome->status), or 0 when the lookup ran to its
// end, was ended early by the step, or the key matched nothing (code 1028 of
// NIFFindByName, outcome->matches 0).
STATUS KeyedLookup(const char* viewName, const char* key, LookupEntryStep step, void* context,
                   LookupOutcome* outcome);

// Writes "Sorvane: ERROR <function>::<call> - <message>" for a failed lookup
// step. Nothing for LOOKUP_OK and LOOKUP_ENTRY (the step has logged itself).
void LogLookupFailure(const char* function, const LookupOutcome& outcome);
