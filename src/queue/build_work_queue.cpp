// Fills the work queue from the two mail views of the directory.
#include <cstdio>
#include <cstring>

#include "base/base.h"
#include "queue/work_queue.h"

namespace {

constexpr int PASS_COUNT = 2;
constexpr char PASS_VIEW_NAMES[PASS_COUNT][256] = {"Mail Users", "Mail-In Databases"};
constexpr char MAIL_IN_KEY[] = "Databases";
constexpr size_t KEY_SIZE = 257;
constexpr size_t TEXT_SIZE = 257;
constexpr WORD TEXT_READ_LEN = 256;
constexpr WORD MAIL_FILE_READ_LEN = WORK_ITEM_MAIL_FILE_SIZE - 1;

constexpr DWORD READ_ALL = 0xFFFFFFFF;
constexpr DWORD READ_MASK =
    READ_MASK_NOTEID | READ_MASK_INDENTLEVELS | READ_MASK_INDEXPOSITION;  // 0x4081

constexpr char ITEM_MAIL_SERVER[] = "MailServer";
constexpr char ITEM_MAIL_FILE[] = "MailFile";
constexpr char ITEM_FULL_NAME[] = "FullName";

constexpr char CALL_READ_ENTRIES[] = "NIFReadEntries";
constexpr char CONTEXT_CLOSE_COLLECTION[] = "BuildWorkQueue::NIFCloseCollection";
constexpr char CONTEXT_CLOSE_DIRECTORY[] = "BuildWorkQueue::NSFDbClose";
constexpr char QUEUE_FULL_LINE[] =
    "Sorvane: ERROR Work queue full, unable to add more 10,000 items.";
constexpr char EMPTY_BUFFER_LINE[] = "Sorvane: BuildWorkQueue::NIFReadEntries - Returned empty buffer";
constexpr char QUEUE_EMPTY_LINE[] = "Sorvane: Work queue empty, no mail files homed on server";
constexpr char DIRECTORY_SHORT_LINE[] =
    "Sorvane: Clean-up skipped, the Domino Directory was not read to its end";

void LogStepFailure(const char* step) {
  if (!DebugOn()) return;
  char line[128];
  snprintf(line, sizeof line, "Sorvane: ERROR BuildWorkQueue::%s - %s", step, DIRECTORY_PATH);
  LogMessage(line, NOERROR);
}

// Reads a text item of a directory document (length characters at most); a
// missing item gives the empty text. False when the document cannot be
// judged by it: the item could not be looked up, or a text that is there
// read as empty.
bool ReadDirectoryText(NOTEHANDLE note, const char* name, char* text, WORD length) {
  return ReadTextItem(note, name, text, length, nullptr) != TEXT_ITEM_UNREAD;
}

// Opens one directory document and appends it to the queue when it names a
// mail file of this server. A document that does not qualify is skipped
// silently. A document whose items cannot be read is skipped too, but the
// queue then misses a mail file that may well be homed here, so the run does
// not clean up. On failure *step names the failed call.
STATUS HandleDocument(int pass, NOTEID noteId, WorkItem* item, const char** step) {
  item->noteId = noteId;
  item->mailFileType = pass;
  item->ownerCheck[1] = '\0';

  NOTEHANDLE note = 0;
  STATUS status = NSFNoteOpen(gRun.directoryDb, noteId, 0, &note);
  if (status != NOERROR) {
    *step = "NSFNoteOpen";
    return status;
  }

  char text[TEXT_SIZE] = {};
  bool readable = true;
  bool qualifies = true;
  if (pass == MAIL_FILE_MAIL_IN) {
    // A mail-in database of another server is not ours; the names must match
    // byte for byte.
    readable = ReadDirectoryText(note, ITEM_MAIL_SERVER, text, TEXT_READ_LEN);
    qualifies = readable && strcmp(text, gRun.serverName) == 0;
  }
  if (qualifies) {
    readable = ReadDirectoryText(note, ITEM_MAIL_FILE, item->mailFile, MAIL_FILE_READ_LEN);
    qualifies = readable && item->mailFile[0] != '\0';
  }
  if (qualifies) {
    ItemPresence fullName = LookUpItem(note, ITEM_FULL_NAME, nullptr, nullptr, nullptr);
    readable = fullName != ITEM_UNKNOWN;
    qualifies = fullName == ITEM_PRESENT;
  }
  if (qualifies) {
    // The owner is the first full name; one that is there and read as none
    // would be recorded as the owner and fail the owner check.
    WORD length = 0;
    readable = ReadTextListEntry(note, ITEM_FULL_NAME, 0, text, TEXT_READ_LEN, &length, nullptr) == TEXT_ITEM_READ;
    qualifies = readable;
  }
  if (!readable && gRun.cleanUpSkipped == nullptr) gRun.cleanUpSkipped = DIRECTORY_SHORT_LINE;
  if (qualifies) {
    static_assert(sizeof item->owner == sizeof text);
    memcpy(item->owner, text, sizeof item->owner);

    status = OSDArrayAddElement(gRun.workQueue, &gRun.workQueuePtr, item,
                                static_cast<WORD>(WorkQueueCount() + 1));
    if (status != NOERROR) {
      if (StatusCode(status) == ERR_ARRAY_FULL) LogMessage(QUEUE_FULL_LINE, NOERROR);
      NSFNoteClose(note);
      *step = "OSDArrayAddElement";
      return status;
    }
  }

  status = NSFNoteClose(note);
  if (status != NOERROR) {
    *step = "NSFNoteClose";
    return status;
  }
  return NOERROR;
}

// Walks one entry buffer. Clears SIGNAL_MORE_TO_DO in *signalFlags when an
// entry at the top level of the view ends the entries under the key.
STATUS WalkEntries(int pass, const BYTE* entry, DWORD count, WorkItem* item, WORD* signalFlags,
                   const char** step) {
  for (DWORD e = 0; e < count; ++e) {
    NOTEID noteId = 0;
    WORD indent = 0;
    WORD level = 0;
    memcpy(&noteId, entry, sizeof noteId);
    entry += sizeof noteId;
    memcpy(&indent, entry, sizeof indent);
    entry += sizeof indent;
    memcpy(&level, entry, sizeof level);
    entry += PositionRecordSize(level);

    if (level == 0) {
      *signalFlags = static_cast<WORD>(*signalFlags & ~SIGNAL_MORE_TO_DO);
      return NOERROR;
    }
    if ((noteId & NOTEID_CATEGORY) != 0 || indent != 0) continue;

    STATUS status = HandleDocument(pass, noteId, item, step);
    if (status != NOERROR) return status;
  }
  return NOERROR;
}

// Reads the entries under the key of the collection, buffer by buffer.
STATUS ReadPass(int pass, HCOLLECTION collection, COLLECTIONPOSITION* position, WorkItem* item,
                const char** step) {
  WORD skipNav = NAVIGATE_CURRENT;
  DWORD skipCount = 0;
  WORD signalFlags = 0;
  do {
    DHANDLE buffer = 0;
    DWORD returned = 0;
    signalFlags = 0;
    STATUS status = NIFReadEntries(collection, position, skipNav, skipCount, NAVIGATE_NEXT,
                                   READ_ALL, READ_MASK, &buffer, nullptr, nullptr, &returned,
                                   &signalFlags);
    if (status != NOERROR) {
      *step = CALL_READ_ENTRIES;
      return status;
    }
    if (buffer == 0) {
      if (DebugOn()) LogMessage(EMPTY_BUFFER_LINE, NOERROR);
      LogNothingRead(DIRECTORY_PATH, CALL_READ_ENTRIES);
      // The last read said more entries remain: the queue lacks them, and
      // the clean-up would take their mail files for gone.
      if (skipNav == NAVIGATE_NEXT && gRun.cleanUpSkipped == nullptr) gRun.cleanUpSkipped = DIRECTORY_SHORT_LINE;
      return NOERROR;
    }

    const BYTE* entries = static_cast<const BYTE*>(LockHandle(buffer));
    if (entries == nullptr) {
      FreeHandle(buffer);
      *step = "LockHandle";
      return ERR_INVALID_HANDLE;
    }
    status = WalkEntries(pass, entries, returned, item, &signalFlags, step);
    UnlockHandle(buffer);
    FreeHandle(buffer);
    if (status != NOERROR) return status;

    skipNav = NAVIGATE_NEXT;
    skipCount = 1;
  } while ((signalFlags & SIGNAL_MORE_TO_DO) != 0);
  return NOERROR;
}

// One pass over one view. Releases everything it opened; on failure sets
// *context for the error line, which the caller logs after closing the
// directory.
STATUS ScanView(int pass, WorkItem* item, const char** context) {
  char key[KEY_SIZE];
  snprintf(key, sizeof key, "%s", pass == MAIL_FILE_PERSON ? gRun.serverKey : MAIL_IN_KEY);
  *context = DIRECTORY_PATH;

  NOTEID viewId = 0;
  STATUS status = NIFFindView(gRun.directoryDb, PASS_VIEW_NAMES[pass], NOTE_CLASS_VIEW,
                              DFLAGPAT_VIEWS_AND_FOLDERS, &viewId, 0);
  if (status != NOERROR) {
    LogStepFailure("NIFFindView");
    return status;
  }
  HCOLLECTION collection = 0;
  status = NIFOpenCollection(gRun.directoryDb, gRun.directoryDb, viewId, 0, 0, &collection,
                             nullptr, nullptr, nullptr, nullptr);
  if (status != NOERROR) {
    LogStepFailure("NIFOpenCollection");
    return status;
  }

  // No entry under the key ends this view's pass only; the next view is
  // still read. Without the directory key form of the server name (it could
  // not be formed) this view homes no person here: an empty key names no
  // server.
  COLLECTIONPOSITION position{};
  status = key[0] == '\0' ? ERR_NOT_FOUND
                          : NIFFindByName(collection, key, FIND_CASE_INSENSITIVE, &position, nullptr);
  if (status != NOERROR && StatusCode(status) != ERR_NOT_FOUND) {
    LogStepFailure("NIFFindByName");
    NIFCloseCollection(collection);
    return status;
  }
  if (status == NOERROR) {
    const char* step = nullptr;
    status = ReadPass(pass, collection, &position, item, &step);
    if (status != NOERROR) {
      LogStepFailure(step);
      NIFCloseCollection(collection);
      return status;
    }
  }

  status = NIFCloseCollection(collection);
  if (status != NOERROR) {
    *context = CONTEXT_CLOSE_COLLECTION;
    return status;
  }
  return NOERROR;
}

}  // namespace

STATUS BuildWorkQueue() {
  if (DebugOn()) LogMessage("Sorvane: Opened Domino Directory", NOERROR);

  WorkItem item;
  memset(&item, 0, sizeof item);
  for (int pass = 0; pass < PASS_COUNT; ++pass) {
    const char* context = DIRECTORY_PATH;
    STATUS status = ScanView(pass, &item, &context);
    if (status != NOERROR) {
      NSFDbClose(gRun.directoryDb);
      gRun.directoryDb = 0;
      LogApiError(status, context);
      return status;
    }
  }

  STATUS status = NSFDbClose(gRun.directoryDb);
  gRun.directoryDb = 0;
  if (status != NOERROR) {
    LogApiError(status, CONTEXT_CLOSE_DIRECTORY);
    return status;
  }

  WORD count = WorkQueueCount();
  if (DebugOn()) {
    if (count == 0) LogMessage(QUEUE_EMPTY_LINE, NOERROR);
    char line[64];
    snprintf(line, sizeof line, "Sorvane: Number of databases to process is %lu",
             static_cast<unsigned long>(count));
    LogMessage(line, NOERROR);
    LogMessage("Sorvane: Closed Domino Directory", NOERROR);
  }
  return NOERROR;
}
