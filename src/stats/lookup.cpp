#include "stats/lookup.h"

#include "base/base.h"

namespace {

constexpr WORD KEY_MATCH_FLAGS = FIND_CASE_INSENSITIVE;

STATUS Fail(LookupOutcome* outcome, LookupStep step, STATUS status) {
  outcome->failedStep = step;
  outcome->status = status;
  return status;
}

// Reads the matching entries batch by batch into the step. Returns the
// failed status (outcome filled) or 0; the collection stays open.
STATUS ReadMatches(HCOLLECTION collection, COLLECTIONPOSITION* position, LookupEntryStep step,
                   void* context, LookupOutcome* outcome) {
  DWORD outstanding = outcome->matches;
  bool firstRead = true;
  while (outstanding > 0) {
    DHANDLE buffer = 0;
    DWORD returned = 0;
    WORD signal = 0;
    // The first read starts on the first match; later ones step past the
    // last entry read. Asking only for what is still outstanding keeps the
    // read from running on into the entries of the next key.
    STATUS status = NIFReadEntries(collection, position, firstRead ? NAVIGATE_CURRENT : NAVIGATE_NEXT,
                                   firstRead ? 0 : 1, NAVIGATE_NEXT, outstanding, READ_MASK_NOTEID,
                                   &buffer, nullptr, nullptr, &returned, &signal);
    if (status != NOERROR) return Fail(outcome, LOOKUP_READ_ENTRIES, status);
    // The search counted entries that are still to come: a read that brings
    // none has failed, and taking it for the end would make the caller miss
    // them (a second document for one key, a stale entry half deleted).
    if (buffer == 0) return Fail(outcome, LOOKUP_READ_ENTRIES, ERR_INVALID_HANDLE);
    const NOTEID* ids = static_cast<const NOTEID*>(LockHandle(buffer));
    if (ids == nullptr) {
      FreeHandle(buffer);
      return Fail(outcome, LOOKUP_READ_ENTRIES, ERR_INVALID_HANDLE);
    }
    DWORD count = returned < outstanding ? returned : outstanding;
    BOOL stop = 0;
    STATUS stepStatus = NOERROR;
    for (DWORD i = 0; i < count && stop == 0; ++i) {
      --outstanding;
      stepStatus = step(context, ids[i], &stop);
      if (stepStatus != NOERROR) break;
    }
    UnlockHandle(buffer);
    FreeHandle(buffer);
    if (stepStatus != NOERROR) return Fail(outcome, LOOKUP_ENTRY, stepStatus);
    if (stop != 0 || (signal & SIGNAL_MORE_TO_DO) == 0) return NOERROR;
    firstRead = false;
  }
  return NOERROR;
}

// Name of the platform call behind a failed step; null for LOOKUP_OK and
// LOOKUP_ENTRY.
const char* LookupStepCall(LookupStep step) {
  switch (step) {
    case LOOKUP_FIND_VIEW: return "NIFFindView";
    case LOOKUP_OPEN_COLLECTION: return "NIFOpenCollection";
    case LOOKUP_FIND_BY_NAME: return "NIFFindByName";
    case LOOKUP_READ_ENTRIES: return "NIFReadEntries";
    case LOOKUP_CLOSE_COLLECTION: return "NIFCloseCollection";
    case LOOKUP_OK:
    case LOOKUP_ENTRY: break;
  }
  return nullptr;
}

}  // namespace

STATUS KeyedLookup(const char* viewName, const char* key, LookupEntryStep step, void* context,
                   LookupOutcome* outcome) {
  *outcome = LookupOutcome{LOOKUP_OK, NOERROR, 0, NOERROR};
  NOTEID viewId = 0;
  STATUS status = NIFFindView(gRun.statsDb, viewName, NOTE_CLASS_VIEW, DFLAGPAT_VIEWS_AND_FOLDERS, &viewId, 0);
  if (status != NOERROR) return Fail(outcome, LOOKUP_FIND_VIEW, status);
  HCOLLECTION collection = 0;
  status = NIFOpenCollection(gRun.statsDb, gRun.statsDb, viewId, 0, 0, &collection, nullptr, nullptr,
                             nullptr, nullptr);
  if (status != NOERROR) return Fail(outcome, LOOKUP_OPEN_COLLECTION, status);

  COLLECTIONPOSITION position{};
  DWORD matches = 0;
  status = NIFFindByName(collection, key, KEY_MATCH_FLAGS, &position, &matches);
  if (status == NOERROR) {
    outcome->matches = matches;
    status = ReadMatches(collection, &position, step, context, outcome);
  } else if (StatusCode(status) == ERR_NOT_FOUND) {
    status = NOERROR;  // no entry has the key: not a failure
  } else {
    Fail(outcome, LOOKUP_FIND_BY_NAME, status);
  }

  outcome->closeStatus = NIFCloseCollection(collection);
  // A close failure after an earlier failure is not reported: the earlier one is.
  if (status == NOERROR && outcome->closeStatus != NOERROR)
    return Fail(outcome, LOOKUP_CLOSE_COLLECTION, outcome->closeStatus);
  return status;
}

void LogLookupFailure(const char* function, const LookupOutcome& outcome) {
  const char* call = LookupStepCall(outcome.failedStep);
  if (call != nullptr) LogCallFailure(function, call, outcome.status);
}
