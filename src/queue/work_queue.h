// The work queue: one WorkItem per mail file to analyse in this run, filled
// from the Domino Directory.
#pragma once

#include "base/base.h"
#include "platform/platform.h"

// Fills the work queue from the directory (gRun.directoryDb) and closes the
// directory. 0 when the scan ended normally, else the failed call's status.
STATUS BuildWorkQueue();
