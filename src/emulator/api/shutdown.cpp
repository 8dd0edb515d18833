// The shut-down of the open server: the leak report is taken before anything
// is closed, then the databases, their documents and the collections close,
// then the runtime.
#include "emulator/api/api.h"

namespace emu {

LeakReport PlatformShutdown() {
  LeakReport report = BeginShutdown();
  if (!Server().open) return report;
  CloseAllNotesAndDatabases();
  CloseAllCollections();
  EndShutdown();
  return report;
}

}  // namespace emu
