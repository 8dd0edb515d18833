// The work queue: one WorkItem per mail file to analyse in this run.
#pragma once

#include <cstdint>

#include "platform/platform.h"

constexpr size_t WORK_ITEM_OWNER_SIZE = 257;
constexpr size_t WORK_ITEM_MAIL_FILE_SIZE = 256;
constexpr size_t WORK_ITEM_REPLICA_ID_SIZE = 256;
constexpr size_t WORK_ITEM_OWNER_CHECK_SIZE = 2;
constexpr DWORD WORK_QUEUE_CAPACITY = 10000;

constexpr int32_t MAIL_FILE_PERSON = 0;   // from "Mail Users"
constexpr int32_t MAIL_FILE_MAIL_IN = 1;  // from "Mail-In Databases"

struct WorkItem {
  DWORD noteId;           // directory document the item came from
  int32_t mailFileType;   // MAIL_FILE_PERSON or MAIL_FILE_MAIL_IN
  char owner[WORK_ITEM_OWNER_SIZE];
  char mailFile[WORK_ITEM_MAIL_FILE_SIZE];
  char replicaId[WORK_ITEM_REPLICA_ID_SIZE];  // 16 hex digits once processed
  char ownerCheck[WORK_ITEM_OWNER_CHECK_SIZE];
};

// Element count and element access of the run's work queue (gRun.workQueuePtr,
// taken afresh on every call).
WORD WorkQueueCount();
WorkItem* WorkQueueItem(WORD index);

// Fills the work queue from the directory (gRun.directoryDb) and closes the
// directory. 0 when the scan ended normally, else the failed call's status.
STATUS BuildWorkQueue();
