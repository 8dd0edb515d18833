// Year documents: one per mail file, kind and year, found by replica ID text
// and "InfoDate" in the kind's view.
#include <cstdio>
#include <vector>

#include "base/base.h"
#include "stats/doc_write.h"
#include "stats/layout.h"
#include "stats/lookup.h"
#include "stats/stats.h"

namespace {

constexpr char SEARCH_FUNCTION[] = "SearchForSubDoc";
constexpr char CREATE_FUNCTION[] = "CreateSubDoc";

struct YearKind {
  int32_t kind;
  const char* view;
  const char* form;
  const char* label;  // in the debug lines
};
constexpr YearKind YEAR_KINDS[] = {
    {BUCKET_KIND_MAIL, VIEW_ALL_MAIL_STATS, FORM_MAIL_STATS, "(Mail)"},
    {BUCKET_KIND_CALENDAR, VIEW_ALL_CAL_STATS, FORM_CAL_STATS, "(Cal)"},
};

// The row of a bucket kind; the calendar's for any kind but mail.
const YearKind& KindOf(int32_t kind) {
  for (const YearKind& row : YEAR_KINDS)
    if (row.kind == kind) return row;
  return YEAR_KINDS[1];
}

// Collects the note IDs the lookup hands on, in view order.
STATUS CollectYearDoc(void* context, NOTEID noteId, BOOL*) {
  ListedYearDocs* listed = static_cast<ListedYearDocs*>(context);
  listed->docs.push_back(ListedYearDoc{noteId, false, false, 0});
  return NOERROR;
}

// Opens a listed document and learns its year: a number item "InfoDate". A
// document without the item, or whose "InfoDate" is of another type, has no
// year and never matches. A number item that cannot be read may well be the
// bucket's year: taking it for another year would create a second document
// of the year, which every later run would leave beside the first, so that
// fails the search.
STATUS ReadListedYear(ListedYearDoc* doc) {
  NOTEHANDLE note = 0;
  STATUS status = NSFNoteOpen(gRun.statsDb, doc->noteId, 0, &note);
  if (status != NOERROR) {
    LogCallFailure(SEARCH_FUNCTION, "NSFNoteOpen", status);
    return status;
  }
  ReadFailure failure{nullptr, NOERROR};
  double infoDate = 0;
  if (GetNumberItem(note, ITEM_INFO_DATE, &infoDate) != 0) {
    doc->hasYear = true;
    doc->year = infoDate;
  } else {
    // A lookup that failed is recorded: whether it is a number stays unknown.
    WORD type = 0;
    if (LookUpItem(note, ITEM_INFO_DATE, &type, nullptr, &failure) == ITEM_PRESENT && type == TYPE_NUMBER)
      NoteReadFailure(&failure, "GetNumberItem", ERR_ITEM_TYPE);
  }
  status = NSFNoteClose(note);
  if (status != NOERROR) {
    LogCallFailure(SEARCH_FUNCTION, "NSFNoteClose", status);
    return status;
  }
  if (failure.call != nullptr) {
    LogCallFailure(SEARCH_FUNCTION, failure.call, failure.status);
    return failure.status;
  }
  doc->read = true;
  return NOERROR;
}

STATUS WriteBucketItems(DocWrite* w, const YearBucket* bucket, WorkItem* item) {
  STATUS s;
  if ((s = WriteTime(w, ITEM_ITEM_STATS_DATE, &gRun.runTimestamp)) != NOERROR) return s;
  if ((s = WriteText(w, ITEM_REP_ID, item->replicaId)) != NOERROR) return s;
  if ((s = WriteText(w, ITEM_MF_SERVER, gRun.serverName)) != NOERROR) return s;
  if ((s = WriteNumber(w, ITEM_INFO_DATE, static_cast<double>(bucket->year))) != NOERROR) return s;
  if ((s = WriteNumber(w, ITEM_ITM_TOTAL, static_cast<double>(bucket->docCount))) != NOERROR) return s;
  if ((s = WriteText(w, ITEM_MF_OWNER, item->owner)) != NOERROR) return s;
  char name[ITEM_NAME_BUFFER_SIZE];
  for (unsigned long k = 1; k <= SIZE_CLASS_COUNT; ++k) {
    snprintf(name, sizeof(name), ITEM_ATT_COUNT_FORMAT, k);
    if ((s = WriteNumber(w, name, static_cast<double>(bucket->attCount[k - 1]))) != NOERROR) return s;
  }
  for (unsigned long k = 1; k <= SIZE_CLASS_COUNT; ++k) {
    snprintf(name, sizeof(name), ITEM_ATT_SIZE_FORMAT, k);
    if ((s = WriteNumber(w, name, bucket->attSize[k - 1])) != NOERROR) return s;
  }
  if ((s = WriteNumber(w, ITEM_ATT_TOTAL, bucket->attachmentTotal)) != NOERROR) return s;
  return WriteNumber(w, ITEM_NOTE_TOTAL_SIZE, bucket->totalSize);
}

}  // namespace

STATUS SearchForSubDoc(ListedYearDocs* listed, const char* viewName, const char* replicaId, int32_t year,
                       NOTEID* yearId, int32_t* found) {
  if (!listed->listed) {
    LookupOutcome outcome;
    STATUS status = KeyedLookup(viewName, replicaId, CollectYearDoc, listed, &outcome);
    if (status != NOERROR) {
      LogLookupFailure(SEARCH_FUNCTION, outcome);
      listed->docs.clear();
      return status;
    }
    listed->listed = true;
  }
  // The documents in view order, each opened the first time a bucket's
  // search reaches it: a search opens no document past its match.
  const double wanted = static_cast<double>(year);
  for (ListedYearDoc& doc : listed->docs) {
    if (!doc.read) {
      STATUS status = ReadListedYear(&doc);
      if (status != NOERROR) return status;
    }
    if (doc.hasYear && doc.year == wanted) {
      *yearId = doc.noteId;
      *found = 1;
      return NOERROR;
    }
  }
  return NOERROR;
}

STATUS CreateSubDoc(const YearBucket* bucket, WorkItem* item, int32_t kind, NOTEID* yearId, int32_t found) {
  bool exists = found != 0 && yearId != nullptr;
  DocWrite write{0, nullptr};
  STATUS status = StartWrite(&write, CREATE_FUNCTION, exists, exists ? *yearId : 0);
  if (status != NOERROR) return status;
  if (!exists) status = WriteText(&write, ITEM_FORM, KindOf(kind).form);
  if (status == NOERROR) status = WriteBucketItems(&write, bucket, item);
  return FinishWrite(&write, CREATE_FUNCTION, status);
}

STATUS WriteYearDocs(WorkItem* item) {
  for (const YearKind& kind : YEAR_KINDS) {
    // A bucket's write leaves every listed document's year as it was (a
    // found one is written with the year it matched), so the list read for
    // the first bucket of the kind serves every later one.
    ListedYearDocs listed;
    for (WORD i = 0; i < YearBucketCount(kind.kind); ++i) {
      const YearBucket* bucket = YearBucketAt(kind.kind, i);
      NOTEID yearId = 0;
      int32_t found = 0;
      STATUS status = SearchForSubDoc(&listed, kind.view, item->replicaId, bucket->year, &yearId, &found);
      if (status != NOERROR) {
        if (DebugOn())
          LogLine("Sorvane: ERROR ProcessElement::SearchForSubDoc %s - %s", kind.label, item->mailFile);
        return status;
      }
      status = CreateSubDoc(bucket, item, kind.kind, &yearId, found);
      if (status != NOERROR) {
        if (DebugOn()) LogLine("Sorvane: ERROR ProcessElement::CreateSubDoc %s - %s", kind.label, item->mailFile);
        return status;
      }
    }
  }
  return NOERROR;
}
