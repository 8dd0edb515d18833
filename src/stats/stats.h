// The statistics database: Main documents, year documents and the clean-up.
#pragma once

#include <cstdint>

#include "analysis/analysis.h"
#include "platform/platform.h"
#include "queue/work_queue.h"

STATUS SearchForMainDoc(const char* replicaId, NOTEID* mainId, int32_t* found);
STATUS CreateMainDoc(MailFileProfile* profile, WorkItem* item, DWORD* oldDocCount,
                     NOTEID* mainId, int32_t found);

// Removes the Main and year documents of mail files no longer homed here.
void CleanUpDB();
