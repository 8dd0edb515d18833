// The Main document of a mail file: found by replica ID text in "$AllMain",
// created or rewritten from the profile and the work item.
#include <cstring>

#include "base/base.h"
#include "stats/doc_write.h"
#include "stats/layout.h"
#include "stats/lookup.h"
#include "stats/stats.h"

namespace {

struct MainSearch {
  NOTEID* mainId;
  int32_t* found;
};

// Only the first entry listed under the key is the Main document.
STATUS TakeFirstMainEntry(void* context, NOTEID noteId, BOOL* stop) {
  MainSearch* search = static_cast<MainSearch*>(context);
  *search->mainId = noteId;
  *search->found = 1;
  *stop = 1;
  return NOERROR;
}

constexpr char FUNCTION[] = "CreateMainDoc";

// The list items are deleted so that the appends below leave exactly one of
// each. A document that lacks one already is as the delete would leave it:
// failing on that would keep the document from ever being updated again.
STATUS DeleteItem(DocWrite* write, const char* name) {
  STATUS status = NSFItemDelete(write->note, name, NameLength(name));
  if (StatusCode(status) == ERR_ITEM_NOT_FOUND) status = NOERROR;
  return WriteStep(write, "NSFItemDelete", status);
}

// Appends the list as one text-list item and releases it, whatever the append
// returned. A profile that holds no list gets a list without entries.
STATUS AppendList(DocWrite* write, const char* name, TextListHold* list) {
  static const WORD kEmptyList = 0;  // an entry count of 0 and nothing after it
  const void* value = &kEmptyList;
  DWORD size = sizeof(kEmptyList);
  if (list->handle != 0 && list->pointer != nullptr) {
    value = list->pointer;
    size = list->size;
  }
  STATUS status = NSFItemAppend(write->note, LIST_ITEM_FLAGS, name, NameLength(name),
                                TYPE_TEXT_LIST, value, size);
  ReleaseTextList(list);
  return WriteStep(write, "NSFItemAppend", status);
}

// Every item of the Main document after "FORM", in the document's order.
STATUS WriteMainItems(DocWrite* w, MailFileProfile* profile, WorkItem* item, DWORD oldDocCount,
                      bool exists) {
  STATUS s;
  if ((s = WriteText(w, ITEM_MF_OWNER, item->owner)) != NOERROR) return s;
  if ((s = WriteText(w, ITEM_MF_PATH, item->mailFile)) != NOERROR) return s;
  if ((s = WriteText(w, ITEM_MF_SERVER, gRun.serverName)) != NOERROR) return s;
  if ((s = WriteText(w, ITEM_MF_TEMPLATE_NAME, profile->templateName)) != NOERROR) return s;
  if ((s = WriteText(w, ITEM_MF_OWNER_CHECK, item->ownerCheck)) != NOERROR) return s;
  if ((s = WriteText(w, ITEM_MF_REPLICATION, profile->replicationOn != 0 ? FLAG_YES : FLAG_NO)) != NOERROR)
    return s;
  if ((s = WriteText(w, ITEM_MF_TYPE, item->mailFileType != 0 ? FLAG_YES : FLAG_ZERO)) != NOERROR) return s;
  if ((s = WriteText(w, ITEM_MF_FT_INDEX, profile->ftIndexed == 1 ? FLAG_YES : FLAG_NO)) != NOERROR) return s;
  if ((s = WriteNumber(w, ITEM_FT_SIZE, static_cast<double>(profile->ftSize))) != NOERROR) return s;

  if ((s = WriteText(w, ITEM_OOO_STATE, profile->oooState == 1 ? FLAG_YES : FLAG_NO)) != NOERROR) return s;
  if ((s = WriteText(w, ITEM_OOO_SUB, profile->oooSubject)) != NOERROR) return s;
  if ((s = WriteText(w, ITEM_OOO_BODY, profile->oooBody)) != NOERROR) return s;
  if ((s = WriteTime(w, ITEM_OOO_LEAVE, &profile->oooLeave)) != NOERROR) return s;
  if ((s = WriteTime(w, ITEM_OOO_RETURN, &profile->oooReturn)) != NOERROR) return s;
  if ((s = WriteText(w, ITEM_INET_IGNORE, profile->inetIgnore == 1 ? FLAG_YES : FLAG_NO)) != NOERROR) return s;
  if ((s = WriteText(w, ITEM_ALT_SUBJECT, profile->altSubject)) != NOERROR) return s;
  if ((s = WriteText(w, ITEM_ALT_BODY, profile->altBody)) != NOERROR) return s;
  if ((s = WriteText(w, ITEM_ALT_ADD_TEXT, profile->altAddText)) != NOERROR) return s;

  // Appending always adds a further item, so an update removes the old lists first.
  if (exists) {
    if ((s = DeleteItem(w, ITEM_ALT_TO)) != NOERROR) return s;
    if ((s = DeleteItem(w, ITEM_IGNORE_LIST)) != NOERROR) return s;
    if ((s = DeleteItem(w, ITEM_IGNORE_SUBJECT_LIST)) != NOERROR) return s;
  }
  if ((s = AppendList(w, ITEM_ALT_TO, &profile->altToList)) != NOERROR) return s;
  if ((s = AppendList(w, ITEM_IGNORE_LIST, &profile->ignoreList)) != NOERROR) return s;
  if ((s = AppendList(w, ITEM_IGNORE_SUBJECT_LIST, &profile->ignoreSubjectList)) != NOERROR) return s;

  if ((s = WriteNumber(w, ITEM_MF_SIZE, profile->dbSize)) != NOERROR) return s;
  // Totals only come from a scan: without one an existing document keeps
  // those of the run that last scanned the mail file.
  bool keepTotals = exists && (gRun.itemScanDisabled != 0 || profile->scanRan == 0);
  if (!keepTotals) {
    if ((s = WriteNumber(w, ITEM_TOT_ITEM, static_cast<double>(profile->docCount))) != NOERROR) return s;
    if ((s = WriteNumber(w, ITEM_TOT_OLD_SIZE, profile->oldDocSize)) != NOERROR) return s;
    if ((s = WriteNumber(w, ITEM_TOTAL_ATT, profile->attachmentTotal)) != NOERROR) return s;
    if ((s = WriteNumber(w, ITEM_OLD_COUNT, static_cast<double>(oldDocCount))) != NOERROR) return s;
    if ((s = WriteNumber(w, ITEM_OLD_MONTH, static_cast<double>(gRun.oldDocAge))) != NOERROR) return s;
  }
  if ((s = WriteNumber(w, ITEM_MF_QUOTA, profile->quota)) != NOERROR) return s;
  if ((s = WriteText(w, ITEM_REP_ID, item->replicaId)) != NOERROR) return s;
  return WriteTime(w, ITEM_ITEM_STATS_DATE, &gRun.runTimestamp);
}

}  // namespace

STATUS SearchForMainDoc(const char* replicaId, NOTEID* mainId, int32_t* found) {
  MainSearch search{mainId, found};
  LookupOutcome outcome;
  STATUS status = KeyedLookup(VIEW_ALL_MAIN, replicaId, TakeFirstMainEntry, &search, &outcome);
  if (status != NOERROR) LogLookupFailure("SearchForMainDoc", outcome);
  return status;
}

STATUS CreateMainDoc(MailFileProfile* profile, WorkItem* item, DWORD* oldDocCount, NOTEID* mainId,
                     int32_t found) {
  bool exists = found != 0 && mainId != nullptr;
  DocWrite write{0, nullptr};
  STATUS status = StartWrite(&write, FUNCTION, exists, exists ? *mainId : 0);
  if (status == NOERROR) {
    if (!exists) status = WriteText(&write, ITEM_FORM, FORM_MAIN);
    if (status == NOERROR) status = WriteMainItems(&write, profile, item, *oldDocCount, exists);
    status = FinishWrite(&write, FUNCTION, status);
  }
  ReleaseProfile(profile);
  return status;
}
