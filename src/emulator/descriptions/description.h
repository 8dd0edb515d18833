// Server descriptions beyond what emulator.h offers: a load of a description
// already parsed, and the streamed build the sample server writes through.
#pragma once

#include <memory>
#include <string>

#include "emulator/storage/storage.h"

namespace emu {

// LoadServerFromJson for a description already parsed.
std::string LoadServerFromDescription(const nlohmann::ordered_json& description,
                                      const std::string& dataDir);

struct ServerStreamState;

// Builds a server from a description given in parts: the server, then each
// database followed by its documents, one at a time, so that memory does not
// grow with the size of the server. Every part is validated as a load
// validates it (refusals carry the same JSON paths). The server is built in
// a temporary sibling of its data directory and moved into place by Finish;
// a stream that is not finished (a refusal, a kill, an early return) leaves
// the data directory as it was.
//
// Each call gives "" or the message of the first refusal, which every later
// call gives again.
class ServerStream {
 public:
  ServerStream();
  ServerStream(const ServerStream&) = delete;
  ServerStream& operator=(const ServerStream&) = delete;
  ~ServerStream();

  // The description's top-level object without "databases".
  std::string Begin(const nlohmann::ordered_json& server, const std::string& dataDir);
  // A database object (its "documents", if any, are written at once).
  std::string BeginDatabase(const nlohmann::ordered_json& database);
  // The next document of the database begun last. A "parent" index names a
  // document given before this one.
  std::string AddDocument(const nlohmann::ordered_json& document);
  // Commits the database begun last.
  std::string EndDatabase();
  // Moves the server into place.
  std::string Finish();

  // The temporary directory being built (for scratch files, which go with
  // it); empty before Begin.
  const std::string& BuildDir() const;

 private:
  std::unique_ptr<ServerStreamState> state_;
};

}  // namespace emu
