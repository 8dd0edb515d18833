// The parsed description: what reading a description (read.cpp) gives the
// writing of a server (write.cpp) and the dump of a database (dump.cpp).
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "emulator/storage/storage.h"

namespace emu {

using Json = nlohmann::ordered_json;

constexpr size_t kMaxTextBytes = 65535;
constexpr const char* kTemplateBuildTitle = "$TemplateBuild";
constexpr const char* kTemplateVersionItem = "$TemplateBuild";
constexpr const char* kTemplateNameItem = "$TemplateBuildName";
constexpr const char* kTemplateDateItem = "$TemplateBuildDate";
constexpr const char* kFileItem = "$FILE";

// A fault in the description: the message starts with its JSON path.
struct Refusal {
  std::string message;
};

// Throws the refusal of the value at path: "path: what".
[[noreturn]] void Refuse(const std::string& path, const std::string& what);

// Names equal without regard to letter case.
bool SameName(const std::string& a, const std::string& b);

// Whether text is well-formed UTF-8.
bool ValidUtf8(const std::string& text);

// Bytes as upper-case hexadecimal.
std::string Hex(const std::string& bytes);

// A replica ID as its 16 hexadecimal digits.
std::string ReplicaIdText(const DWORD id[2]);

bool SameTime(const TIMEDATE& a, const TIMEDATE& b);

// The members of an object in their order. An ordered object finds a key by
// walking its members, so building one of n keys through operator[] takes n²
// steps; appending here takes one, where the caller knows the key is new.
Json::object_t::Container& Members(Json& object);

// Parses JSON text with the members of every object in the order written
// (OrderedBuilder); throws what Json::parse throws.
Json ParseOrdered(const std::string& text);

struct ItemSpec {
  StoredItem item;            // complete unless attachment
  bool attachment = false;    // a "$FILE" item whose object is made on writing
  std::string fileName;
  DWORD fileSize = 0;
};

struct DocSpec {
  std::string jsonPath;
  std::optional<NOTEID> noteId;
  WORD noteClass = NOTE_CLASS_DOCUMENT;
  std::optional<TIMEDATE> created;
  std::optional<TIMEDATE> modified;
  std::optional<size_t> parentIndex;
  std::optional<NOTEID> parentNoteId;
  std::vector<ItemSpec> items;
};

struct ProfileSpec {
  std::string jsonPath;
  std::string name;
  std::vector<ItemSpec> items;
};

struct TemplateSpec {
  std::optional<std::string> name;
  std::optional<std::string> version;
  std::optional<TIMEDATE> date;
};

struct DbSpec {
  std::string jsonPath;
  std::string path;  // normalised
  DbFacts facts;
  std::optional<TemplateSpec> templateBuild;
  std::vector<Json> views;
  std::vector<ProfileSpec> profiles;
  std::vector<DocSpec> documents;
};

struct ServerSpec {
  std::string server;
  std::optional<std::string> clock;
  TIMEDATE defaultCreated{};
  std::vector<std::pair<std::string, std::string>> config;
  Json faults = Json::array();
  std::optional<int64_t> readBufferLimit;
  std::vector<DbSpec> databases;
};

// The design's own template build note.
std::optional<TemplateSpec> DesignTemplate(const std::string& design);

// The JSON path of a member of path, and of an element of it.
std::string Join(const std::string& path, const std::string& key);

std::string Index(const std::string& path, size_t index);

// Parsing and validation; each throws a Refusal for the first fault. count is
// the number of documents of its database given before this one.
DocSpec ParseDocument(const Json& doc, const std::string& path, size_t count);

void ParseDatabase(const Json& db, const std::string& path, DbSpec* spec);

ServerSpec ParseServer(const Json& root);

// The message of a JSON text that does not parse, at the top of the
// description.
std::string ParseError(const nlohmann::json::exception& e);

// A status as the message text of its code, with the code.
std::string StatusText(STATUS status);

}  // namespace emu
