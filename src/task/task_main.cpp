// The whole life of one run: settings, status line, statistics database,
// single-instance queue, work queue, the pass over the mail files, shut-down.
#include <cstdio>
#include <cstring>

#include "analysis/analysis.h"
#include "queue/work_queue.h"
#include "stats/stats.h"
#include "task/task.h"

namespace {

constexpr char TASK_NAME[] = "Sorvane";
constexpr char INSTANCE_QUEUE_NAME[] = "MQ$SORVANE";
constexpr WORD INSTANCE_QUEUE_QUOTA = 65535;

constexpr char KEY_OLD_DOCS[] = "SORVANE_OLD_DOCS";
constexpr char KEY_DEBUG[] = "SORVANE_DEBUG";
constexpr int32_t DEFAULT_OLD_DOC_AGE = 18;  // months
constexpr int32_t MAX_OLD_DOC_AGE = 99;

constexpr char STATUS_INITIALIZING[] = "Initializing";
constexpr char STATUS_IDLE[] = "Idle";
constexpr char STATUS_BUILDING[] = "Building work queue";

constexpr char START_LINE[] = "Sorvane: Version 1.2.4, Scanning...";
constexpr char SHUTDOWN_LINE[] = "Sorvane: Shutdown";
constexpr char INSTANCE_RUNNING_LINE[] = "Sorvane: Instance already running, terminating...";
constexpr char NO_DIRECTORY_LINE[] = "Sorvane: Unable to open Domino Directory";
constexpr char NO_WORK_QUEUE_LINE[] =
    "Sorvane: ERROR unable to generate work queue from Domino Directory";
constexpr char CONTEXT_ARRAY_ALLOC[] = "OSDArrayAlloc";
constexpr char CONTEXT_MQ_OPEN[] = "MQOpen";
constexpr char CONTEXT_FORMAT_SERVER_NAME[] = "FormatServerName";
constexpr char CONTEXT_ADJUST_TIME_DATE[] = "AdjustTimeDate";
constexpr char NO_SERVER_KEY_LINE[] =
    "Sorvane: Clean-up skipped, the server name could not be formed into its directory key";

void ReleaseArray(DHANDLE* handle, void** pointer) {
  if (*handle == 0) return;
  UnlockHandle(*handle);
  FreeHandle(*handle);
  *handle = 0;
  *pointer = nullptr;
}

// A failed allocation is logged and leaves the handle and pointer empty.
STATUS AllocArray(DWORD elementSize, DWORD capacity, DHANDLE* handle, void** pointer) {
  STATUS status = OSDArrayAlloc(elementSize, 0, capacity, 0, handle, pointer);
  if (status != NOERROR) {
    *handle = 0;
    *pointer = nullptr;
    LogApiError(status, CONTEXT_ARRAY_ALLOC);
  }
  return status;
}

// Exactly one argument after the program name, beginning "-s" or "-S".
bool ItemScanSwitch(int argc, char* argv[]) {
  if (argc != 2 || argv[1] == nullptr) return false;
  const char* arg = argv[1];
  return arg[0] == '-' && (arg[1] == 's' || arg[1] == 'S');
}

// Reads the two configuration keys. Returns the status of a cut-off that
// could not be moved back by the age, after logging it: the cut-off is then
// still the run time, which would make every document old.
STATUS ReadSettings() {
  int32_t age = ReadConfigInt(KEY_OLD_DOCS);
  // A negative age would put the cut-off after the run time and make every
  // document old; it is taken like an unset key.
  if (age <= 0 || age > MAX_OLD_DOC_AGE) age = DEFAULT_OLD_DOC_AGE;
  gRun.oldDocAge = age;
  STATUS status = AdjustTimeDate(&gRun.oldDocCutoff, 0, 0, 0, 0, -age, 0);
  if (status != NOERROR) {
    LogApiError(status, CONTEXT_ADJUST_TIME_DATE);
    return status;
  }

  int32_t debug = ReadConfigInt(KEY_DEBUG);
  gRun.debugLevel = debug == 1 ? 1 : 0;
  if (DebugOn()) {
    char line[64];
    snprintf(line, sizeof line, "Sorvane: SORVANE_DEBUG = %lu",
             static_cast<unsigned long>(debug));
    LogMessage(line, NOERROR);
    if (gRun.itemScanDisabled == 1) LogMessage("Sorvane: Item scan disabled", NOERROR);
  }
  return NOERROR;
}

void SetUpStatusLine() {
  HMODULE module = nullptr;
  STATUSHANDLE defaultLine = 0;
  QueryStatusDefaults(&module, &defaultLine);
  DeleteStatusLine(defaultLine);
  STATUSHANDLE taskLine = CreateStatusLine(TASK_NAME);
  SetStatusDefaults(module, taskLine);
  SetStatusText(STATUS_INITIALIZING);
}

// Hands every work item to ProcessElement with a fresh pair of bucket arrays.
// True when the pass was complete: every item handed over, no allocation
// failed and no stop was reported.
bool ProcessWorkQueue() {
  if (StopRequested()) return false;
  for (WORD i = 0; i < WorkQueueCount(); ++i) {
    if (AllocArray(sizeof(YearBucket), YEAR_BUCKET_CAPACITY, &gRun.mailBuckets,
                   &gRun.mailBucketsPtr) != NOERROR)
      return false;
    if (AllocArray(sizeof(YearBucket), YEAR_BUCKET_CAPACITY, &gRun.calBuckets,
                   &gRun.calBucketsPtr) != NOERROR) {
      ReleaseArray(&gRun.mailBuckets, &gRun.mailBucketsPtr);
      return false;
    }

    WorkItem* item = WorkQueueItem(i);
    SetStatusText(item->mailFile);
    if (ProcessElement(item) != NOERROR) {
      char line[sizeof "Sorvane: ERROR processing " + WORK_ITEM_MAIL_FILE_SIZE];
      snprintf(line, sizeof line, "Sorvane: ERROR processing %s", item->mailFile);
      LogMessage(line, NOERROR);
    }

    ReleaseArray(&gRun.mailBuckets, &gRun.mailBucketsPtr);
    ReleaseArray(&gRun.calBuckets, &gRun.calBucketsPtr);
    if (StopRequested()) return false;
  }
  return true;
}

// Builds the work queue and runs the pass; returns when the queue is to be
// shut down.
void RunPass() {
  LogMessage(START_LINE, NOERROR);
  SetStatusText(STATUS_IDLE);
  GetServerName(gRun.serverName);
  WORD keyLength = 0;
  STATUS status = FormatServerName(0, nullptr, gRun.serverName, gRun.serverKey,
                                   sizeof gRun.serverKey, &keyLength);
  if (status != NOERROR) {
    // Without the key no person's mail file is queued, so the pass goes on
    // with the mail-in databases but must not clean up.
    LogApiError(status, CONTEXT_FORMAT_SERVER_NAME);
    gRun.serverKey[0] = '\0';
    gRun.cleanUpSkipped = NO_SERVER_KEY_LINE;
  }

  if (AllocArray(sizeof(WorkItem), WORK_QUEUE_CAPACITY, &gRun.workQueue, &gRun.workQueuePtr) !=
      NOERROR)
    return;

  SetStatusText(STATUS_BUILDING);
  if (DebugOn()) LogMessage("Sorvane: Building work queue...", NOERROR);
  status = OpenDatabase(DIRECTORY_PATH, &gRun.directoryDb);
  if (status != NOERROR) {
    LogMessage(NO_DIRECTORY_LINE, status);
    LogMessage(NO_WORK_QUEUE_LINE, NOERROR);
    return;
  }
  // BuildWorkQueue closes the directory on every way out.
  if (BuildWorkQueue() != NOERROR) {
    LogMessage(NO_WORK_QUEUE_LINE, NOERROR);
    return;
  }

  // The clean-up deletes statistics of mail files missing from the queue, so
  // it runs only after a complete pass over a queue that misses none.
  if (!ProcessWorkQueue()) return;
  if (gRun.cleanUpSkipped != nullptr)
    LogMessage(gRun.cleanUpSkipped, NOERROR);
  else
    CleanUpDB();
}

// Claims the single-instance queue, runs the pass while holding it and
// releases the work queue and the instance queue after it.
void RunAsSingleInstance() {
  if (CreateQueue(INSTANCE_QUEUE_NAME, INSTANCE_QUEUE_QUOTA, 0) != NOERROR) {
    LogMessage(INSTANCE_RUNNING_LINE, NOERROR);
    SetStatusText(STATUS_TERMINATING);
    return;
  }
  MQHANDLE queue = 0;
  STATUS status = MQOpen(INSTANCE_QUEUE_NAME, 0, &queue);
  if (status != NOERROR) {
    LogError(INSTANCE_QUEUE_NAME, status, CONTEXT_MQ_OPEN);
    return;
  }
  RunPass();
  if (gRun.stopSeen == 0) SetStatusText(STATUS_TERMINATING);
  ReleaseArray(&gRun.workQueue, &gRun.workQueuePtr);
  CloseQueue(queue, 0);
}

}  // namespace

STATUS TaskMain(HMODULE /*module*/, int argc, char* argv[]) {
  memset(&gRun, 0, sizeof gRun);
  CurrentTimeDate(&gRun.runTimestamp);
  CurrentTimeDate(&gRun.oldDocCutoff);
  SetUpScanTables();
  if (ItemScanSwitch(argc, argv)) gRun.itemScanDisabled = 1;

  SetUpStatusLine();
  // Nothing has been opened yet; a run without its settings ends here.
  if (ReadSettings() != NOERROR) {
    LogMessage(SHUTDOWN_LINE, NOERROR);
    return NOERROR;
  }

  STATUS status =
      OpenDatabaseEx(STATS_DB_PATH, 0, 0, nullptr, &gRun.statsDb, nullptr, nullptr);
  if (status != NOERROR) {
    gRun.statsDb = 0;
    LogApiError(status, STATS_DB_PATH);
    LogMessage(SHUTDOWN_LINE, NOERROR);
    return NOERROR;
  }
  if (DebugOn()) LogMessage("Sorvane: Opened sorvane.nsf", NOERROR);

  if (CheckStatsDesign() == 1) RunAsSingleInstance();

  NSFDbClose(gRun.statsDb);
  gRun.statsDb = 0;
  if (DebugOn()) LogMessage("Sorvane: Closed sorvane.nsf", NOERROR);
  LogMessage(SHUTDOWN_LINE, NOERROR);
  return NOERROR;
}
