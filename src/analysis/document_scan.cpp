// The document scan of one mail file: the documents of the scanned views,
// sized, dated and sorted into the year buckets.
#include <cstdio>
#include <cstring>
#include <initializer_list>

#include "analysis/analysis.h"
#include "base/base.h"

namespace {

constexpr DWORD SCAN_OPEN_FLAGS = 0x03000000;
constexpr DWORD READ_ALL_ENTRIES = 0xFFFFFFFF;  // as many as one buffer holds

constexpr char ITEM_FORM_NAME[] = "Form";
constexpr char ITEM_DELIVERED_DATE[] = "DeliveredDate";
constexpr char ITEM_POSTED_DATE[] = "PostedDate";
constexpr char CTX_ITEM_GET_TIME[] = "GetNoteDate::NSFItemGetTime";
constexpr char CTX_NOTE_INFO[] = "GetNoteDate::NSFDbGetNoteInfo";
constexpr char CTX_DATE_ITEM_INFO[] = "GetNoteDate::NSFItemInfo";
constexpr char CTX_ITEM_INFO[] = "NSFItemInfo";
constexpr char CTX_ITEM_INFO_NEXT[] = "NSFItemInfoNext";

// The lengths the form and the date text are read with; a read stores that
// many characters and then a NUL, so each buffer has one byte more.
constexpr WORD FORM_READ_LENGTH = 500;
constexpr WORD DATE_TEXT_LENGTH = 80;
constexpr size_t FORM_BUFFER_SIZE = FORM_READ_LENGTH + 1;
constexpr size_t DATE_TEXT_SIZE = DATE_TEXT_LENGTH + 1;
// A path, " - Note: " and eight hexadecimal digits.
constexpr size_t NOTE_CONTEXT_SIZE = WORK_ITEM_MAIL_FILE_SIZE + 32;

// What one scan of a mail file carries from document to document.
struct Scan {
  DBHANDLE db;
  const char* path;
  MailFileProfile* profile;
  DWORD* oldDocCount;
  DWORD* objectDocCount;
  char form[FORM_BUFFER_SIZE];
  char dateText[DATE_TEXT_SIZE];
  TIME fields;  // GM is the document date, year its first field
  char noteContext[NOTE_CONTEXT_SIZE];
  size_t notePrefixLength;  // of "<path> - Note: ", written once per scan
  bool readFailed;  // a view read failed: what was counted is only a part
};

// "Sorvane: ERROR ProcessElement::<call> - <path> - Note: <id>" when debug,
// then the error line with the note context.
void LogNoteFailure(Scan* scan, const char* call, STATUS status) {
  if (DebugOn()) LogLine("Sorvane: ERROR ProcessElement::%s - %s", call, scan->noteContext);
  LogApiError(status, scan->noteContext);
}

void CountDocument(Scan* scan, NOTEHANDLE note, int32_t kind) {
  DWORD size = 0;
  if (NoteSize(note, &size) != NOERROR && DebugOn())
    LogLine("Sorvane: ERROR ProcessElement::NoteSize - %s", scan->noteContext);
  // A date equal to the cut-off is not old.
  bool old = CompareTimeDates(&gRun.oldDocCutoff, &scan->fields.GM) > 0;
  if (old) {
    ++*scan->oldDocCount;
    scan->profile->oldDocSize += static_cast<double>(size);
  }
  CollateYear(&scan->fields, kind, size);
  ++scan->profile->docCount;
  BLOCKID firstObject{};
  if (NoteHasObjects(note, &firstObject) != 0) {
    ++*scan->objectDocCount;
    CollateAttachments(&scan->fields, kind, note, scan->profile, scan->db, old);
  }
}

// Dates the open document into scan->fields; false when it has no date to be
// filed under, after the lines that say why.
bool DateDocument(Scan* scan, NOTEID noteId, NOTEHANDLE note) {
  TIMEDATE date;
  ReadFailure failure{nullptr, NOERROR};
  GetNoteDate(scan->db, noteId, note, &date, &failure);
  if (failure.call != nullptr) {
    // GetNoteDate's line names the call; this one names the document.
    LogReadFailure(scan->noteContext, failure);
    return false;
  }
  STATUS status = ConvertTIMEDATEToText(nullptr, nullptr, &date, scan->dateText, DATE_TEXT_LENGTH, nullptr);
  if (status != NOERROR) {
    LogNoteFailure(scan, "ConvertTIMEDATEToText", status);
    return false;
  }
  scan->fields.GM = date;
  // Without its calendar fields the document has no year to be filed under;
  // the fields would still hold the previous document's.
  status = TimeDateToFields(&scan->fields);
  if (status != NOERROR) {
    LogNoteFailure(scan, "TimeDateToFields", status);
    return false;
  }
  return true;
}

// The note context "<path> - Note: <note ID in upper-case hexadecimal>": the
// path part is written once per scan, the note ID here for every document.
void SetNoteContext(Scan* scan, NOTEID noteId) {
  char digits[2 * sizeof(NOTEID)];
  size_t count = 0;
  do {
    digits[count++] = "0123456789ABCDEF"[noteId & 0xF];
    noteId >>= 4;
  } while (noteId != 0);
  char* out = scan->noteContext + scan->notePrefixLength;
  size_t room = sizeof scan->noteContext - scan->notePrefixLength - 1;
  size_t written = 0;
  for (; written < count && written < room; ++written) out[written] = digits[count - 1 - written];
  out[written] = '\0';
}

void ProcessDocument(Scan* scan, const ScanViewSpec* row, NOTEID noteId) {
  SetNoteContext(scan, noteId);
  NOTEHANDLE note = 0;
  STATUS status = NSFNoteOpenExt(scan->db, noteId, SCAN_OPEN_FLAGS, &note);
  if (status != NOERROR) {
    LogNoteFailure(scan, "NSFNoteOpen", status);
    return;
  }
  if (NoteHasItem(note, ITEM_FORM_NAME)) {
    GetTextItem(note, ITEM_FORM_NAME, scan->form, FORM_READ_LENGTH);
    if (DateDocument(scan, noteId, note)) {
      for (int32_t i = 0; i < row->formCount; ++i)
        if (strcmp(scan->form, row->forms[i]) == 0) CountDocument(scan, note, row->kind);
    }
  }
  status = NSFNoteClose(note);
  if (status != NOERROR) LogNoteFailure(scan, "NSFNoteClose", status);
}

// A stop request met after a document: nothing of this mail file is written.
void StopScan(Scan* scan, DHANDLE buffer, HCOLLECTION collection) {
  ObeyStop();
  UnlockHandle(buffer);
  FreeHandle(buffer);
  NIFCloseCollection(collection);
  NSFDbClose(scan->db);
  EmptyArray(gRun.mailBuckets, &gRun.mailBucketsPtr);
  EmptyArray(gRun.calBuckets, &gRun.calBucketsPtr);
  ReleaseProfile(scan->profile);
}

// A view that cannot be found, opened or closed ends the processing.
STATUS FailView(Scan* scan, const char* call, STATUS status) {
  if (DebugOn()) LogLine("Sorvane: ERROR ProcessElement::%s - %s", call, scan->path);
  LogApiError(status, scan->path);
  NSFDbClose(scan->db);
  ReleaseProfile(scan->profile);
  return status;
}

void LogViewReadFailure(Scan* scan, const ScanViewSpec* row, STATUS status) {
  if (DebugOn()) LogLine("Sorvane: ERROR ProcessElement::NIFReadEntries - %s - %s", scan->path, row->viewName);
  LogApiError(status, scan->path);
  scan->readFailed = true;
}

// A scan that could not read every entry counts like one that did not run:
// its part-counts would replace the mail file's totals with too little. The
// results phase writes no year documents for it (profile->scanRan stays 0).
void DiscardCounts(Scan* scan) {
  scan->profile->docCount = 0;
  scan->profile->oldDocSize = 0;
  scan->profile->attachmentTotal = 0;
  *scan->oldDocCount = 0;
  *scan->objectDocCount = 0;
}

// Reads the view's entries batch by batch and processes each document. False
// after a stop request (the stop path has run).
bool ReadView(Scan* scan, const ScanViewSpec* row, HCOLLECTION collection) {
  COLLECTIONPOSITION position;
  memset(&position, 0, sizeof position);  // before the first entry
  WORD signal = 0;
  do {
    DHANDLE buffer = 0;
    DWORD returned = 0;
    signal = 0;
    // Each read skips one entry from where the last one stopped.
    STATUS status = NIFReadEntries(collection, &position, NAVIGATE_NEXT, 1, NAVIGATE_NEXT, READ_ALL_ENTRIES,
                                   READ_MASK_NOTEID, &buffer, nullptr, nullptr, &returned, &signal);
    if (status != NOERROR) {
      LogViewReadFailure(scan, row, status);
      return true;
    }
    if (buffer == 0) return true;
    const NOTEID* ids = static_cast<const NOTEID*>(LockHandle(buffer));
    if (ids == nullptr) {
      FreeHandle(buffer);
      LogViewReadFailure(scan, row, ERR_INVALID_HANDLE);
      return true;
    }
    for (DWORD i = 0; i < returned; ++i) {
      ProcessDocument(scan, row, ids[i]);
      if (ShouldTerminate() != 0) {
        StopScan(scan, buffer, collection);
        return false;
      }
    }
    UnlockHandle(buffer);
    FreeHandle(buffer);
  } while ((signal & SIGNAL_MORE_TO_DO) != 0);
  return true;
}

}  // namespace

void GetNoteDate(DBHANDLE db, NOTEID noteId, NOTEHANDLE note, TIMEDATE* date, ReadFailure* failure) {
  SetTimeDateConstant(TIMEDATE_MINIMUM, date);
  for (const char* name : {ITEM_DELIVERED_DATE, ITEM_POSTED_DATE}) {
    WORD type = 0;
    STATUS status = NSFItemInfo(note, name, NameLength(name), nullptr, &type, nullptr, nullptr);
    if (StatusCode(status) == ERR_ITEM_NOT_FOUND) continue;
    if (status != NOERROR) {
      LogApiError(status, CTX_DATE_ITEM_INFO);
      NoteReadFailure(failure, CTX_DATE_ITEM_INFO, status);
      return;
    }
    TIMEDATE read;
    if (NSFItemGetTime(note, name, &read) != 0) {
      *date = read;
      return;
    }
    LogNothingRead(CTX_ITEM_GET_TIME, nullptr);
    // A later source would file the document under another year for good.
    if (type == TYPE_TIME) {
      NoteReadFailure(failure, CTX_ITEM_GET_TIME, NOERROR);
      return;
    }
  }
  ORIGINATORID originator;
  TIMEDATE modified;
  WORD noteClass = 0;
  STATUS status = NSFDbGetNoteInfo(db, noteId, &originator, &modified, &noteClass);
  if (status != NOERROR) {
    LogApiError(status, CTX_NOTE_INFO);
    return;
  }
  *date = originator.Note;  // the creation time
}

STATUS NoteSize(NOTEHANDLE note, DWORD* size) {
  *size = 0;
  BLOCKID item{};
  DWORD valueLen = 0;
  STATUS status = NSFItemInfo(note, nullptr, 0, &item, nullptr, nullptr, &valueLen);
  if (status != NOERROR) {
    LogApiError(status, CTX_ITEM_INFO);
    return status;
  }
  // Value lengths count the value's type word.
  *size += valueLen - sizeof(WORD);
  for (;;) {
    status = NSFItemInfoNext(note, item, nullptr, 0, &item, nullptr, nullptr, &valueLen);
    if (StatusCode(status) == ERR_ITEM_NOT_FOUND) return NOERROR;
    if (status != NOERROR) {
      LogApiError(status, CTX_ITEM_INFO_NEXT);
      return NOERROR;
    }
    *size += valueLen - sizeof(WORD);
  }
}

bool ScanDocuments(DBHANDLE db, WorkItem* item, MailFileProfile* profile, DWORD* oldDocCount, DWORD* objectDocCount,
                   STATUS* result) {
  *result = NOERROR;
  Scan scan;
  memset(&scan, 0, sizeof scan);
  scan.db = db;
  scan.path = item->mailFile;
  scan.profile = profile;
  scan.oldDocCount = oldDocCount;
  scan.objectDocCount = objectDocCount;
  int prefix = snprintf(scan.noteContext, sizeof scan.noteContext, "%s - Note: ", scan.path);
  scan.notePrefixLength = prefix < 0 ? 0 : static_cast<size_t>(prefix);
  if (scan.notePrefixLength >= sizeof scan.noteContext)
    scan.notePrefixLength = sizeof scan.noteContext - 1;

  for (int32_t r = 0; r < gScanViewCount; ++r) {
    const ScanViewSpec* row = &gScanViews[r];
    NOTEID viewId = 0;
    STATUS status = NIFFindView(db, row->viewName, NOTE_CLASS_VIEW, DFLAGPAT_VIEWS_AND_FOLDERS, &viewId, 0);
    if (status != NOERROR) {
      *result = FailView(&scan, "NIFFindView", status);
      return false;
    }
    HCOLLECTION collection = 0;
    status = NIFOpenCollection(db, db, viewId, 0, 0, &collection, nullptr, nullptr, nullptr, nullptr);
    if (status != NOERROR) {
      *result = FailView(&scan, "NIFOpenCollection", status);
      return false;
    }
    if (!ReadView(&scan, row, collection)) return false;
    status = NIFCloseCollection(collection);
    if (status != NOERROR) {
      *result = FailView(&scan, "NIFCloseCollection", status);
      return false;
    }
  }
  if (scan.readFailed) {
    DiscardCounts(&scan);
    return true;
  }
  profile->scanRan = 1;
  return true;
}
