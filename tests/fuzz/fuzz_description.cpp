// Fuzz target: the server description loader. Any input is either refused
// with one line that names where the fault lies, or becomes a server that the
// platform opens, whose databases dump, and that leaves nothing open and
// nothing beside its directory.
#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "emulator/emulator.h"
#include "fuzz/fuzz_support.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string& scratch = fuzz::ScratchDir();
  const std::string dir = scratch + "/server";
  std::string text(reinterpret_cast<const char*>(data), size);

  std::string error = emu::LoadServerFromJson(text, dir);
  fuzz::Require(fuzz::Entries(scratch).size() <= 1, "a load left something beside the server");
  if (!error.empty()) {
    fuzz::Require(fuzz::OneLineText(error), "a refusal is not one line: " + error);
    fuzz::Require(error.find(": ") != std::string::npos, "a refusal names no place: " + error);
    return 0;
  }

  emu::SetLogEcho(false);
  std::string initError;
  fuzz::Require(emu::PlatformInit(dir, &initError) == NOERROR,
                "the platform refuses a server that loaded: " + initError);
  emu::LeakReport report = emu::PlatformShutdown();
  fuzz::Require(report.Clean(), "handles left open: " + report.Text());

  for (const std::string& name : fuzz::Entries(dir)) {
    if (name.size() < 4 || name.compare(name.size() - 4, 4, ".nsf") != 0) continue;
    std::string json;
    std::string dumpError = emu::DumpDatabase(dir + "/" + name, &json);
    fuzz::Require(dumpError.empty(), "a loaded database does not dump: " + dumpError);
  }
  return 0;
}
