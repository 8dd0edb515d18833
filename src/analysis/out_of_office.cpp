// The out-of-office settings of a mail file, from its "outofofficeprofile".
#include <cstdio>
#include <cstring>

#include "analysis/analysis.h"
#include "base/base.h"

namespace {

constexpr char OOO_PROFILE[] = "outofofficeprofile";
constexpr char OOO_CURRENT_STATUS[] = "CurrentStatus";
constexpr char OOO_GENERAL_SUBJECT[] = "GeneralSubject";
constexpr char OOO_GENERAL_MESSAGE[] = "GeneralMessage";
constexpr char OOO_FIRST_DAY_OUT[] = "FirstDayOut";
constexpr char OOO_FIRST_DAY_BACK[] = "FirstDayBack";
constexpr char OOO_SPECIAL_BODY[] = "SpecialBody";
constexpr char OOO_SPECIAL_SUBJECT[] = "SpecialSubject";
constexpr char OOO_SPECIAL_MESSAGE[] = "SpecialMessage";
constexpr char OOO_EXCLUDE_INTERNET[] = "ExcludeInternetEmail";
constexpr char OOO_SPECIAL_PEOPLE[] = "SpecialPeople";
constexpr char OOO_IGNORE_FROM[] = "IgnoreFromList";
constexpr char OOO_IGNORE_SUBJECT[] = "IgnoreSubjectPhrase";
constexpr char OOO_ON[] = "1";
constexpr char CTX_NOTE_CLOSE[] = "FetchOOOInfo::NSFNoteClose";

// The work buffer receives "CurrentStatus", "ExcludeInternetEmail" and each
// list entry. A read stores up to its length and then a NUL, so the buffer
// has one byte more than the longest text read into it.
constexpr WORD WORK_TEXT_LENGTH = 34816;
constexpr size_t WORK_BUFFER_SIZE = WORK_TEXT_LENGTH + 1;
constexpr WORD WORK_ENTRY_LENGTH = WORK_TEXT_LENGTH - 1;

template <size_t N>
void ReadText(NOTEHANDLE note, const char* name, char (&field)[N]) {
  if (NoteHasItem(note, name)) GetTextItem(note, name, field, static_cast<WORD>(N - 1));
}

void ReadTime(NOTEHANDLE note, const char* name, TIMEDATE* field) {
  if (NoteHasItem(note, name)) NSFItemGetTime(note, name, field);
}

// Adds the entries of a text-list item to the held list, in the item's order.
// Failed additions are not reported; the list keeps what it has.
void ReadList(NOTEHANDLE note, const char* name, TextListHold* list, char* work) {
  if (!NoteHasItem(note, name) || list->handle == 0) return;
  WORD count = TextListCount(note, name);
  for (WORD i = 0; i < count && list->pointer != nullptr; ++i) {
    work[0] = '\0';
    WORD length = GetTextListEntry(note, name, i, work, WORK_ENTRY_LENGTH);
    if (length > WORK_ENTRY_LENGTH) length = WORK_ENTRY_LENGTH;
    work[length] = '\0';
    WORD entry = ListEntryCount(list->pointer, 0);
    // The list's memory may move while it grows.
    UnlockHandle(list->handle);
    AddTextListEntry(list->handle, 0, &list->size, entry, work, length);
    list->pointer = LockHandle(list->handle);
  }
}

STATUS AllocList(TextListHold* list) {
  STATUS status = AllocTextList(0, 0, 0, &list->handle, &list->pointer, &list->size);
  if (status != NOERROR) *list = TextListHold{nullptr, 0, 0};
  return status;
}

}  // namespace

STATUS FetchOOOInfo(DBHANDLE mailDb, MailFileProfile* profile) {
  STATUS status;
  if ((status = AllocList(&profile->altToList)) != NOERROR) return status;
  if ((status = AllocList(&profile->ignoreList)) != NOERROR) return status;
  if ((status = AllocList(&profile->ignoreSubjectList)) != NOERROR) return status;

  NOTEHANDLE note = 0;
  status = OpenProfile(mailDb, OOO_PROFILE, NameLength(OOO_PROFILE), nullptr, 0, 1, &note);
  if (status != NOERROR) return status;
  profile->oooRead = 1;

  char work[WORK_BUFFER_SIZE];
  work[0] = '\0';
  bool on = false;
  if (NoteHasItem(note, OOO_CURRENT_STATUS)) {
    GetTextItem(note, OOO_CURRENT_STATUS, work, WORK_TEXT_LENGTH);
    on = strcmp(work, OOO_ON) == 0;
  }
  if (on) {
    profile->oooState = 1;
    ReadText(note, OOO_GENERAL_SUBJECT, profile->oooSubject);
    ReadText(note, OOO_GENERAL_MESSAGE, profile->oooBody);
    ReadTime(note, OOO_FIRST_DAY_OUT, &profile->oooLeave);
    ReadTime(note, OOO_FIRST_DAY_BACK, &profile->oooReturn);
    ReadText(note, OOO_SPECIAL_BODY, profile->altBody);
    ReadText(note, OOO_SPECIAL_SUBJECT, profile->altSubject);
    ReadText(note, OOO_SPECIAL_MESSAGE, profile->altAddText);
    if (NoteHasItem(note, OOO_EXCLUDE_INTERNET)) {
      work[0] = '\0';
      GetTextItem(note, OOO_EXCLUDE_INTERNET, work, WORK_TEXT_LENGTH);
      if (strcmp(work, OOO_ON) == 0) profile->inetIgnore = 1;
    }
    ReadList(note, OOO_SPECIAL_PEOPLE, &profile->altToList, work);
    ReadList(note, OOO_IGNORE_FROM, &profile->ignoreList, work);
    ReadList(note, OOO_IGNORE_SUBJECT, &profile->ignoreSubjectList, work);
  }

  status = NSFNoteClose(note);
  if (status != NOERROR) {
    LogApiError(status, CTX_NOTE_CLOSE);
    return status;
  }
  return NOERROR;
}
