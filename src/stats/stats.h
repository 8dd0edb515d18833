// The statistics database: Main documents, year documents and the clean-up.
#pragma once

#include <cstdint>
#include <vector>

#include "base/base.h"
#include "platform/platform.h"

STATUS SearchForMainDoc(const char* replicaId, NOTEID* mainId, int32_t* found);
STATUS CreateMainDoc(MailFileProfile* profile, WorkItem* item, DWORD* oldDocCount,
                     NOTEID* mainId, int32_t found);

// One year document listed under a mail file's replica ID text in a kind's
// view; read is set once its "InfoDate" has been examined.
struct ListedYearDoc {
  NOTEID noteId;
  bool read;
  bool hasYear;  // "InfoDate" is a number: year
  double year;
};
// The year documents of one mail file and kind: listed by the first search
// of the kind, opened as the searches reach them, kept for the mail file's
// later buckets of that kind.
struct ListedYearDocs {
  bool listed = false;
  std::vector<ListedYearDoc> docs;
};

// Finds the first document the view lists under the replica ID text whose
// "InfoDate" equals the year. 0 (found or not) or the failed status, logged.
// The list is read on the first call for a mail file and kind.
STATUS SearchForSubDoc(ListedYearDocs* listed, const char* viewName, const char* replicaId, int32_t year,
                       NOTEID* yearId, int32_t* found);
// Writes the bucket into the year document (opened when found, else created
// with the kind's form). 0 when it was saved and closed.
STATUS CreateSubDoc(const YearBucket* bucket, WorkItem* item, int32_t kind, NOTEID* yearId, int32_t found);
// The year documents of every bucket, mail kind first; the debug lines name
// the mail file. 0 or the first failed status.
STATUS WriteYearDocs(WorkItem* item);

// Removes the Main and year documents of mail files no longer homed here.
void CleanUpDB();
