// The statistics database: Main documents, year documents and the clean-up.
#pragma once

#include <cstdint>

#include "base/base.h"
#include "platform/platform.h"

STATUS SearchForMainDoc(const char* replicaId, NOTEID* mainId, int32_t* found);
STATUS CreateMainDoc(MailFileProfile* profile, WorkItem* item, DWORD* oldDocCount,
                     NOTEID* mainId, int32_t found);

// Finds the first document the view lists under the replica ID text whose
// "InfoDate" equals the year. 0 (found or not) or the failed status, logged.
STATUS SearchForSubDoc(const char* viewName, const char* replicaId, int32_t year, NOTEID* yearId,
                       int32_t* found);
// Writes the bucket into the year document (opened when found, else created
// with the kind's form). 0 when it was saved and closed.
STATUS CreateSubDoc(const YearBucket* bucket, WorkItem* item, int32_t kind, NOTEID* yearId, int32_t found);
// The year documents of every bucket, mail kind first; the debug lines name
// the mail file. 0 or the first failed status.
STATUS WriteYearDocs(WorkItem* item);

// Removes the Main and year documents of mail files no longer homed here.
void CleanUpDB();
