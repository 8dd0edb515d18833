// Server descriptions: building a data directory from JSON, and dumping one
// database back into the same JSON form.
//
// A load validates the whole description first, then builds the new server
// in a temporary sibling directory and only then moves it into place, so a
// load that fails or is killed leaves the old server (or none) behind, never
// a half-written one. A stream (ServerStream) builds the same way from a
// description given one database and one document at a time, validating
// each part as it comes.
#include <fcntl.h>
#include <signal.h>
#include <stdio.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <sstream>
#include <string>
#include <unordered_map>
#include <utility>
#include <vector>

#include <sqlite3.h>

#include "emulator/descriptions/description.h"
#include "emulator/storage/storage.h"

namespace emu {

namespace {

namespace fs = std::filesystem;
using Json = nlohmann::ordered_json;

constexpr size_t kMaxTextBytes = 65535;
constexpr size_t kMaxItemName = 255;
constexpr size_t kMaxInfoText = NSF_INFO_SIZE - 1;
constexpr const char* kTemplateBuildTitle = "$TemplateBuild";
constexpr const char* kTemplateVersionItem = "$TemplateBuild";
constexpr const char* kTemplateNameItem = "$TemplateBuildName";
constexpr const char* kTemplateDateItem = "$TemplateBuildDate";
constexpr const char* kFileItem = "$FILE";
// Creation time of notes whose description gives none and whose server has
// no frozen clock: a fixed date, so that loads stay reproducible.
constexpr const char* kDefaultCreated = "2000-01-01T00:00:00Z";

// A fault in the description: the message starts with its JSON path.
struct Refusal {
  std::string message;
};

[[noreturn]] void Refuse(const std::string& path, const std::string& what) {
  throw Refusal{path + ": " + what};
}

bool SameName(const std::string& a, const std::string& b) { return LowerAscii(a) == LowerAscii(b); }

bool ValidUtf8(const std::string& text) {
  size_t i = 0;
  while (i < text.size()) {
    unsigned char c = static_cast<unsigned char>(text[i]);
    size_t extra;
    uint32_t code;
    if (c < 0x80) {
      ++i;
      continue;
    } else if ((c & 0xE0) == 0xC0) {
      extra = 1;
      code = c & 0x1F;
    } else if ((c & 0xF0) == 0xE0) {
      extra = 2;
      code = c & 0x0F;
    } else if ((c & 0xF8) == 0xF0) {
      extra = 3;
      code = c & 0x07;
    } else {
      return false;
    }
    if (i + extra >= text.size()) return false;
    for (size_t k = 1; k <= extra; ++k) {
      unsigned char next = static_cast<unsigned char>(text[i + k]);
      if ((next & 0xC0) != 0x80) return false;
      code = (code << 6) | (next & 0x3F);
    }
    static const uint32_t kMinimum[4] = {0, 0x80, 0x800, 0x10000};
    if (code < kMinimum[extra] || code > 0x10FFFF || (code >= 0xD800 && code <= 0xDFFF))
      return false;
    i += extra + 1;
  }
  return true;
}

std::string Hex(const std::string& bytes) {
  static const char kDigits[] = "0123456789abcdef";
  std::string out;
  out.reserve(bytes.size() * 2);
  for (unsigned char c : bytes) {
    out += kDigits[c >> 4];
    out += kDigits[c & 15];
  }
  return out;
}

bool FromHex(const std::string& text, std::string* bytes) {
  if (text.size() % 2 != 0) return false;
  bytes->clear();
  auto digit = [](char c) -> int {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
  };
  for (size_t i = 0; i < text.size(); i += 2) {
    int high = digit(text[i]), low = digit(text[i + 1]);
    if (high < 0 || low < 0) return false;
    bytes->push_back(static_cast<char>(high * 16 + low));
  }
  return true;
}

std::string ReplicaIdText(const DWORD id[2]) {
  char text[17];
  std::snprintf(text, sizeof text, "%08X%08X", static_cast<unsigned>(id[1]),
                static_cast<unsigned>(id[0]));
  return text;
}

// FNV-1a, for identifiers derived from names (stable across platforms).
uint64_t Fnv1a(const std::string& text, uint64_t hash = 1469598103934665603ull) {
  for (unsigned char c : text) {
    hash ^= c;
    hash *= 1099511628211ull;
  }
  return hash;
}

bool SameTime(const TIMEDATE& a, const TIMEDATE& b) {
  return a.Innards[0] == b.Innards[0] && a.Innards[1] == b.Innards[1];
}

// The members of an object in their order. An ordered object finds a key by
// walking its members, so building one of n keys through operator[] takes n²
// steps; appending here takes one, where the caller knows the key is new.
Json::object_t::Container& Members(Json& object) {
  return *object.get_ptr<Json::object_t*>();
}

// Builds the value of JSON text as Json::parse does (members in the order
// written; a key given twice keeps its first place and takes the later
// value; the same exceptions), in time linear in the size of the text: the
// keys of a large open object are looked up in an index of their own.
class OrderedBuilder {
 public:
  explicit OrderedBuilder(Json* root) : root_(root) {}

  bool null() { return Put(nullptr); }
  bool boolean(bool value) { return Put(value); }
  bool number_integer(Json::number_integer_t value) { return Put(value); }
  bool number_unsigned(Json::number_unsigned_t value) { return Put(value); }
  bool number_float(Json::number_float_t value, const Json::string_t&) { return Put(value); }
  bool string(Json::string_t& value) { return Put(std::move(value)); }
  bool binary(Json::binary_t& value) { return Put(std::move(value)); }
  bool start_object(std::size_t) { return Open(Json::value_t::object); }
  bool start_array(std::size_t) { return Open(Json::value_t::array); }
  bool end_object() { return Close(); }
  bool end_array() { return Close(); }

  bool key(Json::string_t& key) {
    OpenValue& top = open_.back();
    Json::object_t::Container& members = Members(*top.value);
    if (members.size() < kIndexedFrom) {
      for (size_t i = 0; i < members.size(); ++i) {
        if (members[i].first == key) {
          top.slot = i;
          return true;
        }
      }
      top.slot = members.size();
      members.emplace_back(std::move(key), nullptr);
      if (members.size() == kIndexedFrom)
        for (size_t i = 0; i < members.size(); ++i) top.index.emplace(members[i].first, i);
      return true;
    }
    auto [at, added] = top.index.emplace(key, members.size());
    if (added) members.emplace_back(std::move(key), nullptr);
    top.slot = at->second;
    return true;
  }

  template <class Exception>
  bool parse_error(std::size_t, const std::string&, const Exception& error) {
    throw error;
  }

 private:
  // Objects of fewer keys are searched member by member.
  static constexpr size_t kIndexedFrom = 32;

  struct OpenValue {
    Json* value;
    std::unordered_map<std::string, size_t> index;  // key → member, for large objects
    size_t slot = 0;                                // the member whose value comes next
  };

  // Places a value where the text has it and gives its address. A parent's
  // members do not move while a child is open: they grow only between children.
  template <typename Value>
  Json* Place(Value&& value) {
    if (open_.empty()) {
      *root_ = Json(std::forward<Value>(value));
      return root_;
    }
    OpenValue& top = open_.back();
    if (top.value->is_array()) {
      top.value->push_back(Json(std::forward<Value>(value)));
      return &top.value->back();
    }
    Json& member = Members(*top.value)[top.slot].second;
    member = Json(std::forward<Value>(value));
    return &member;
  }
  template <typename Value>
  bool Put(Value&& value) {
    Place(std::forward<Value>(value));
    return true;
  }
  bool Open(Json::value_t type) {
    open_.push_back(OpenValue{Place(type), {}, 0});
    return true;
  }
  bool Close() {
    open_.pop_back();
    return true;
  }

  Json* root_;
  std::vector<OpenValue> open_;
};

Json ParseOrdered(const std::string& text) {
  Json root;
  OrderedBuilder builder(&root);
  Json::sax_parse(text, &builder);
  return root;
}

// ---------------------------------------------------------------------------
// The parsed description
// ---------------------------------------------------------------------------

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
std::optional<TemplateSpec> DesignTemplate(const std::string& design) {
  TemplateSpec spec;
  TIMEDATE date{};
  if (design == "statistics") {
    spec.name = "sorvane";
    spec.version = "1.2.3";
    TimeFromIso("2024-01-15T00:00:00Z", &date);
  } else if (design == "mail") {
    spec.name = "StdR85Mail";
    spec.version = "8.5.3";
    TimeFromIso("2011-09-01T00:00:00Z", &date);
  } else {
    return std::nullopt;
  }
  spec.date = date;
  return spec;
}

// ---------------------------------------------------------------------------
// Parsing and validation
// ---------------------------------------------------------------------------

void OnlyKeys(const Json& object, const std::string& path, std::initializer_list<const char*> keys) {
  for (auto it = object.begin(); it != object.end(); ++it) {
    bool known = false;
    for (const char* key : keys) known = known || it.key() == key;
    if (!known) Refuse(path.empty() ? it.key() : path + "." + it.key(), "unknown key");
  }
}

std::string Join(const std::string& path, const std::string& key) {
  return path.empty() ? key : path + "." + key;
}

std::string Index(const std::string& path, size_t index) {
  return path + "[" + std::to_string(index) + "]";
}

std::string GetString(const Json& value, const std::string& path) {
  if (!value.is_string()) Refuse(path, "a text is expected");
  return value.get<std::string>();
}

uint32_t GetUint32(const Json& value, const std::string& path) {
  if (!value.is_number_integer()) Refuse(path, "an integer is expected");
  if (value.is_number_unsigned()) {
    uint64_t v = value.get<uint64_t>();
    if (v > 0xFFFFFFFFull) Refuse(path, "exceeds 4294967295");
    return static_cast<uint32_t>(v);
  }
  int64_t v = value.get<int64_t>();
  if (v < 0) Refuse(path, "must not be negative");
  if (v > 0xFFFFFFFFll) Refuse(path, "exceeds 4294967295");
  return static_cast<uint32_t>(v);
}

bool GetBool(const Json& value, const std::string& path) {
  if (!value.is_boolean()) Refuse(path, "true or false is expected");
  return value.get<bool>();
}

// A text that may be stored in an item or a name: no NUL, bounded.
void CheckText(const std::string& text, const std::string& path, size_t limit) {
  if (text.find('\0') != std::string::npos) Refuse(path, "contains a NUL character");
  if (text.size() > limit) Refuse(path, "longer than " + std::to_string(limit) + " bytes");
}

// A time: an ISO text ("2026-06-30T08:00:00Z") or the two words of the
// TIMEDATE ([Innards[0], Innards[1]]) for a value that is not a real date.
TIMEDATE GetTime(const Json& value, const std::string& path) {
  TIMEDATE time{};
  if (value.is_string()) {
    if (!TimeFromIso(value.get<std::string>(), &time)) Refuse(path, "not a valid time");
    return time;
  }
  if (value.is_array() && value.size() == 2) {
    time.Innards[0] = GetUint32(value[0], Index(path, 0));
    time.Innards[1] = GetUint32(value[1], Index(path, 1));
    return time;
  }
  Refuse(path, "not a valid time");
}

// Raw values of the known types must have the layout readers rely on.
void CheckRawValue(WORD type, const std::string& value, const std::string& path) {
  std::vector<std::string> entries;
  bool ok = true;
  switch (type) {
    case TYPE_NUMBER:
    case TYPE_TIME: ok = value.size() == 8; break;
    case TYPE_TEXT_LIST: ok = DecodeTextList(value, &entries); break;
    case TYPE_OBJECT: ok = value.size() >= FILEOBJECT_STORED_SIZE; break;
    default: break;
  }
  if (!ok) {
    char typeText[16];
    std::snprintf(typeText, sizeof typeText, "0x%04X", type);
    Refuse(path, std::string("not a valid value of type ") + typeText);
  }
  if (value.size() > 0xFFFFFFu) Refuse(path, "value too large");
}

ItemSpec ParseItemValue(const std::string& name, const Json& value, const std::string& path) {
  ItemSpec spec;
  spec.item.name = name;
  spec.item.flags = ITEM_SUMMARY;
  if (value.is_string()) {
    std::string text = value.get<std::string>();
    CheckText(text, path, kMaxTextBytes);
    spec.item.type = TYPE_TEXT;
    spec.item.value = TextValue(text);
  } else if (value.is_array()) {
    std::vector<std::string> entries;
    size_t size = 2;
    for (size_t i = 0; i < value.size(); ++i) {
      std::string entry = GetString(value[i], Index(path, i));
      CheckText(entry, Index(path, i), kMaxTextBytes);
      entries.push_back(entry);
      size += 2 + entry.size();
    }
    if (size > kMaxTextBytes || entries.size() > 0xFFFF)
      Refuse(path, "the text list exceeds 65,535 bytes");
    spec.item.type = TYPE_TEXT_LIST;
    spec.item.value = TextListValue(entries);
  } else if (value.is_number()) {
    double number = value.get<double>();
    if (!std::isfinite(number)) Refuse(path, "not a finite number");
    spec.item.type = TYPE_NUMBER;
    spec.item.value = NumberValue(number);
  } else if (value.is_object() && value.contains("time")) {
    OnlyKeys(value, path, {"time"});
    spec.item.type = TYPE_TIME;
    spec.item.value = TimeValue(GetTime(value["time"], Join(path, "time")));
  } else if (value.is_object() && value.contains("attachment")) {
    OnlyKeys(value, path, {"attachment"});
    const Json& file = value["attachment"];
    std::string filePath = Join(path, "attachment");
    if (!file.is_object()) Refuse(filePath, "an object {\"name\", \"size\"} is expected");
    OnlyKeys(file, filePath, {"name", "size"});
    if (!file.contains("name")) Refuse(Join(filePath, "name"), "missing");
    if (!file.contains("size")) Refuse(Join(filePath, "size"), "missing");
    spec.attachment = true;
    spec.fileName = GetString(file["name"], Join(filePath, "name"));
    if (spec.fileName.empty()) Refuse(Join(filePath, "name"), "must not be empty");
    CheckText(spec.fileName, Join(filePath, "name"), 0xFFFF);
    spec.fileSize = GetUint32(file["size"], Join(filePath, "size"));
    spec.item.type = TYPE_OBJECT;
  } else if (value.is_object() && value.contains("type")) {
    OnlyKeys(value, path, {"type", "hex", "flags"});
    uint32_t type = GetUint32(value["type"], Join(path, "type"));
    if (type > 0xFFFF) Refuse(Join(path, "type"), "exceeds 65535");
    if (!value.contains("hex")) Refuse(Join(path, "hex"), "missing");
    std::string bytes;
    if (!FromHex(GetString(value["hex"], Join(path, "hex")), &bytes))
      Refuse(Join(path, "hex"), "not an even number of hexadecimal digits");
    spec.item.type = static_cast<WORD>(type);
    spec.item.value = bytes;
    if (value.contains("flags")) {
      uint32_t flags = GetUint32(value["flags"], Join(path, "flags"));
      if (flags > 0xFFFF) Refuse(Join(path, "flags"), "exceeds 65535");
      spec.item.flags = static_cast<WORD>(flags);
    }
    CheckRawValue(spec.item.type, spec.item.value, path);
  } else {
    Refuse(path, "not a valid item value");
  }
  return spec;
}

void CheckItemName(const std::string& name, const std::string& path) {
  if (name.empty()) Refuse(path, "an item name must not be empty");
  CheckText(name, path, kMaxItemName);
}

// Items: an object {name: value} or, for a note that holds several items of
// one name, an array of [name, value] pairs.
std::vector<ItemSpec> ParseItems(const Json& items, const std::string& path) {
  std::vector<ItemSpec> out;
  if (items.is_object()) {
    for (auto it = items.begin(); it != items.end(); ++it) {
      std::string itemPath = Join(path, it.key());
      CheckItemName(it.key(), itemPath);
      out.push_back(ParseItemValue(it.key(), it.value(), itemPath));
    }
  } else if (items.is_array()) {
    for (size_t i = 0; i < items.size(); ++i) {
      std::string pairPath = Index(path, i);
      const Json& pair = items[i];
      if (!pair.is_array() || pair.size() != 2 || !pair[0].is_string())
        Refuse(pairPath, "a pair [name, value] is expected");
      std::string name = pair[0].get<std::string>();
      CheckItemName(name, Index(pairPath, 0));
      out.push_back(ParseItemValue(name, pair[1], Index(pairPath, 1)));
    }
  } else {
    Refuse(path, "an object of items or an array of [name, value] pairs is expected");
  }
  return out;
}

std::vector<ItemSpec> ParseAttachments(const Json& list, const std::string& path) {
  if (!list.is_array()) Refuse(path, "an array is expected");
  std::vector<ItemSpec> out;
  for (size_t i = 0; i < list.size(); ++i) {
    std::string p = Index(path, i);
    if (!list[i].is_object()) Refuse(p, "an object {\"name\", \"size\"} is expected");
    OnlyKeys(list[i], p, {"name", "size"});
    if (!list[i].contains("name")) Refuse(Join(p, "name"), "missing");
    if (!list[i].contains("size")) Refuse(Join(p, "size"), "missing");
    std::string name = GetString(list[i]["name"], Join(p, "name"));
    if (name.empty()) Refuse(Join(p, "name"), "must not be empty");
    CheckText(name, Join(p, "name"), 0xFFFF);
    ItemSpec spec;
    spec.item.name = kFileItem;
    spec.item.type = TYPE_OBJECT;
    spec.item.flags = ITEM_SUMMARY;
    spec.attachment = true;
    spec.fileName = name;
    spec.fileSize = GetUint32(list[i]["size"], Join(p, "size"));
    out.push_back(spec);
  }
  return out;
}

DocSpec ParseDocument(const Json& doc, const std::string& path, size_t count) {
  if (!doc.is_object()) Refuse(path, "a document object is expected");
  OnlyKeys(doc, path,
           {"noteId", "class", "created", "modified", "parent", "parentNoteId", "items",
            "attachments"});
  DocSpec spec;
  spec.jsonPath = path;
  if (doc.contains("noteId")) {
    uint32_t id = GetUint32(doc["noteId"], Join(path, "noteId"));
    if (id == 0 || id % 4 != 0 || id >= NOTEID_CATEGORY)
      Refuse(Join(path, "noteId"), "a note ID is a nonzero multiple of 4 below 0x80000000");
    spec.noteId = id;
  }
  if (doc.contains("class")) {
    uint32_t noteClass = GetUint32(doc["class"], Join(path, "class"));
    if (noteClass == 0 || noteClass > 0xFFFF) Refuse(Join(path, "class"), "not a note class");
    if (noteClass == NOTE_CLASS_VIEW)
      Refuse(Join(path, "class"), "views are given in the database's \"views\"");
    spec.noteClass = static_cast<WORD>(noteClass);
  }
  if (doc.contains("created")) spec.created = GetTime(doc["created"], Join(path, "created"));
  if (doc.contains("modified")) spec.modified = GetTime(doc["modified"], Join(path, "modified"));
  if (doc.contains("parent") && doc.contains("parentNoteId"))
    Refuse(Join(path, "parentNoteId"), "give either parent or parentNoteId");
  if (doc.contains("parent")) {
    uint32_t parent = GetUint32(doc["parent"], Join(path, "parent"));
    if (parent >= count) Refuse(Join(path, "parent"), "no document has this index");
    spec.parentIndex = parent;
  }
  if (doc.contains("parentNoteId")) {
    uint32_t id = GetUint32(doc["parentNoteId"], Join(path, "parentNoteId"));
    if (id == 0 || id % 4 != 0 || id >= NOTEID_CATEGORY)
      Refuse(Join(path, "parentNoteId"), "a note ID is a nonzero multiple of 4 below 0x80000000");
    spec.parentNoteId = id;
  }
  if (doc.contains("items")) spec.items = ParseItems(doc["items"], Join(path, "items"));
  if (doc.contains("attachments")) {
    std::vector<ItemSpec> files = ParseAttachments(doc["attachments"], Join(path, "attachments"));
    spec.items.insert(spec.items.end(), files.begin(), files.end());
  }
  return spec;
}

void ParseDatabase(const Json& db, const std::string& path, DbSpec* spec) {
  if (!db.is_object()) Refuse(path, "a database object is expected");
  OnlyKeys(db, path,
           {"path", "design", "title", "replicaId", "replicaFlags", "inheritsFrom", "templateBuild",
            "quota", "fullTextIndex", "options", "replicationDisabled", "allowDelete", "profiles",
            "views", "documents"});
  spec->jsonPath = path;
  if (!db.contains("path")) Refuse(Join(path, "path"), "missing");
  std::string dbPath = GetString(db["path"], Join(path, "path"));
  if (!NormaliseDbPath(dbPath, &spec->path))
    Refuse(Join(path, "path"), "\"" + dbPath + "\" is not a database path inside the data directory");
  if (IsServerOwnPath(spec->path))
    Refuse(Join(path, "path"), "\"" + dbPath + "\" is a file of the server itself");

  DbFacts& facts = spec->facts;
  if (db.contains("design")) {
    facts.design = GetString(db["design"], Join(path, "design"));
    if (facts.design != "directory" && facts.design != "mail" && facts.design != "statistics" &&
        facts.design != "none")
      Refuse(Join(path, "design"), "one of \"directory\", \"mail\", \"statistics\", \"none\" is expected");
  }
  if (db.contains("title")) {
    facts.title = GetString(db["title"], Join(path, "title"));
    CheckText(facts.title, Join(path, "title"), kMaxInfoText);
    if (facts.title.find('\n') != std::string::npos)
      Refuse(Join(path, "title"), "contains a line break");
  }
  if (db.contains("inheritsFrom")) {
    facts.inheritsFrom = GetString(db["inheritsFrom"], Join(path, "inheritsFrom"));
    CheckText(facts.inheritsFrom, Join(path, "inheritsFrom"), kMaxInfoText);
    if (facts.inheritsFrom.find('\n') != std::string::npos)
      Refuse(Join(path, "inheritsFrom"), "contains a line break");
  }
  // The information buffer holds title, categories, class and design class.
  if (facts.title.size() + facts.inheritsFrom.size() + 3 > kMaxInfoText)
    Refuse(Join(path, "inheritsFrom"),
           "title and inheritsFrom together exceed the database information's " +
               std::to_string(kMaxInfoText - 3) + " characters");

  if (db.contains("replicaId")) {
    std::string text = GetString(db["replicaId"], Join(path, "replicaId"));
    std::string bytes;
    if (text.size() != 16 || !FromHex(text, &bytes))
      Refuse(Join(path, "replicaId"), "16 hexadecimal digits are expected");
    facts.replicaId[1] = static_cast<DWORD>(std::stoul(text.substr(0, 8), nullptr, 16));
    facts.replicaId[0] = static_cast<DWORD>(std::stoul(text.substr(8, 8), nullptr, 16));
  } else {
    // Derived from the path, so that every database has its own and loads
    // stay reproducible.
    uint64_t hash = Fnv1a(spec->path);
    facts.replicaId[1] = static_cast<DWORD>(hash >> 32);
    facts.replicaId[0] = static_cast<DWORD>(hash);
  }
  if (db.contains("replicaFlags")) {
    uint32_t flags = GetUint32(db["replicaFlags"], Join(path, "replicaFlags"));
    if (flags > 0xFFFF) Refuse(Join(path, "replicaFlags"), "exceeds 65535");
    facts.replicaFlags = static_cast<WORD>(flags);
  }
  if (db.contains("replicationDisabled") &&
      GetBool(db["replicationDisabled"], Join(path, "replicationDisabled")))
    facts.replicaFlags |= REPLFLG_DISABLE;
  if (db.contains("quota")) {
    const Json& quota = db["quota"];
    std::string q = Join(path, "quota");
    if (!quota.is_object()) Refuse(q, "an object is expected");
    OnlyKeys(quota, q, {"warningKB", "limitKB", "sizeKB", "maxKB"});
    if (quota.contains("warningKB"))
      facts.quota.WarningThreshold = GetUint32(quota["warningKB"], Join(q, "warningKB"));
    if (quota.contains("limitKB")) facts.quota.SizeLimit = GetUint32(quota["limitKB"], Join(q, "limitKB"));
    if (quota.contains("sizeKB"))
      facts.quota.CurrentDbSize = GetUint32(quota["sizeKB"], Join(q, "sizeKB"));
    if (quota.contains("maxKB")) facts.quota.MaxDbSize = GetUint32(quota["maxKB"], Join(q, "maxKB"));
  }
  if (db.contains("options")) facts.options = GetUint32(db["options"], Join(path, "options"));
  if (db.contains("fullTextIndex") && !db["fullTextIndex"].is_null()) {
    const Json& ft = db["fullTextIndex"];
    std::string f = Join(path, "fullTextIndex");
    if (!ft.is_object()) Refuse(f, "an object {\"size\": bytes} or null is expected");
    OnlyKeys(ft, f, {"size"});
    facts.ftIndexed = true;
    facts.options |= DBOPTION_FT_INDEX;
    if (ft.contains("size")) facts.ftSize = GetUint32(ft["size"], Join(f, "size"));
  }
  facts.ftIndexed = (facts.options & DBOPTION_FT_INDEX) != 0;
  if (db.contains("allowDelete")) facts.allowDelete = GetBool(db["allowDelete"], Join(path, "allowDelete"));

  spec->templateBuild = DesignTemplate(facts.design);
  if (db.contains("templateBuild")) {
    const Json& tb = db["templateBuild"];
    std::string t = Join(path, "templateBuild");
    if (tb.is_null()) {
      spec->templateBuild.reset();
    } else {
      if (!tb.is_object()) Refuse(t, "an object {\"name\", \"version\", \"date\"} or null is expected");
      OnlyKeys(tb, t, {"name", "version", "date"});
      TemplateSpec own;
      if (tb.contains("name")) {
        own.name = GetString(tb["name"], Join(t, "name"));
        CheckText(*own.name, Join(t, "name"), kMaxTextBytes);
      }
      if (tb.contains("version")) {
        own.version = GetString(tb["version"], Join(t, "version"));
        CheckText(*own.version, Join(t, "version"), kMaxTextBytes);
      }
      if (tb.contains("date")) own.date = GetTime(tb["date"], Join(t, "date"));
      spec->templateBuild = own;
    }
  }

  if (db.contains("views")) {
    const Json& views = db["views"];
    if (!views.is_array()) Refuse(Join(path, "views"), "an array of view definitions is expected");
    for (size_t i = 0; i < views.size(); ++i) {
      std::string error = ViewDefCheck(views[i]);
      if (!error.empty()) Refuse(Index(Join(path, "views"), i), error);
      spec->views.push_back(views[i]);
    }
  }

  if (db.contains("profiles")) {
    const Json& profiles = db["profiles"];
    std::string p = Join(path, "profiles");
    if (!profiles.is_object()) Refuse(p, "an object {name: items} is expected");
    std::set<std::string> seen;
    for (auto it = profiles.begin(); it != profiles.end(); ++it) {
      std::string profilePath = Join(p, it.key());
      if (it.key().empty()) Refuse(profilePath, "a profile name must not be empty");
      CheckText(it.key(), profilePath, kMaxItemName);
      if (!seen.insert(LowerAscii(it.key())).second)
        Refuse(profilePath, "a profile of this name (in any letter case) is already given");
      ProfileSpec profile;
      profile.jsonPath = profilePath;
      profile.name = it.key();
      profile.items = ParseItems(it.value(), profilePath);
      spec->profiles.push_back(std::move(profile));
    }
  }

  if (db.contains("documents")) {
    const Json& docs = db["documents"];
    std::string d = Join(path, "documents");
    if (!docs.is_array()) Refuse(d, "an array of documents is expected");
    std::map<NOTEID, size_t> ids;
    for (size_t i = 0; i < docs.size(); ++i) {
      DocSpec doc = ParseDocument(docs[i], Index(d, i), docs.size());
      if (doc.parentIndex && *doc.parentIndex == i)
        Refuse(Join(doc.jsonPath, "parent"), "a document cannot be its own parent");
      if (doc.noteId) {
        auto [at, inserted] = ids.emplace(*doc.noteId, i);
        if (!inserted)
          Refuse(Join(doc.jsonPath, "noteId"),
                 "already used by " + Index(d, at->second));
      }
      spec->documents.push_back(std::move(doc));
    }
    // Responses must not form a ring: walk up from every document.
    for (size_t i = 0; i < spec->documents.size(); ++i) {
      size_t at = i;
      size_t steps = 0;
      while (spec->documents[at].parentIndex) {
        at = *spec->documents[at].parentIndex;
        if (++steps > spec->documents.size())
          Refuse(Join(spec->documents[i].jsonPath, "parent"), "the parents form a ring");
      }
    }
  }
}

ServerSpec ParseServer(const Json& root) {
  if (!root.is_object()) Refuse("(top)", "a server description object is expected");
  OnlyKeys(root, "", {"server", "clock", "config", "faults", "readBufferLimit", "databases"});
  ServerSpec spec;
  if (!root.contains("server")) Refuse("server", "missing");
  spec.server = GetString(root["server"], "server");
  if (spec.server.empty()) Refuse("server", "must not be empty");
  CheckText(spec.server, "server", MAXUSERNAME);
  for (char c : spec.server)
    if (static_cast<unsigned char>(c) < 0x20) Refuse("server", "contains a control character");

  TimeFromIso(kDefaultCreated, &spec.defaultCreated);
  if (root.contains("clock") && !root["clock"].is_null()) {
    std::string clock = GetString(root["clock"], "clock");
    TIMEDATE time{};
    if (!TimeFromIso(clock, &time)) Refuse("clock", "not a valid time");
    spec.clock = clock;
    spec.defaultCreated = time;
  }
  if (root.contains("config")) {
    const Json& config = root["config"];
    if (!config.is_object()) Refuse("config", "an object {KEY: value} is expected");
    for (auto it = config.begin(); it != config.end(); ++it) {
      std::string path = Join("config", it.key());
      const std::string& key = it.key();
      if (key.empty()) Refuse(path, "a key must not be empty");
      if (key.find_first_of("=\r\n") != std::string::npos || key.find('\0') != std::string::npos ||
          key.front() == ' ' || key.back() == ' ')
        Refuse(path, "not a valid configuration key");
      std::string value;
      if (it.value().is_string()) {
        value = it.value().get<std::string>();
      } else if (it.value().is_number_integer()) {
        value = it.value().dump();
      } else {
        Refuse(path, "a text or an integer is expected");
      }
      if (value.find_first_of("\r\n") != std::string::npos || value.find('\0') != std::string::npos)
        Refuse(path, "contains a line break");
      spec.config.emplace_back(key, value);
    }
  }
  if (root.contains("faults")) {
    const Json& faults = root["faults"];
    if (!faults.is_array()) Refuse("faults", "an array of fault rules is expected");
    for (size_t i = 0; i < faults.size(); ++i) {
      FaultRule rule;
      std::string error = FaultRuleFromJson(nlohmann::json::parse(faults[i].dump()), &rule);
      if (!error.empty()) throw Refusal{Index("faults", i) + "." + error};
      if (!rule.db.empty()) {
        std::string normalised;
        if (!NormaliseDbPath(rule.db, &normalised))
          Refuse(Join(Index("faults", i), "db"), "not a database path inside the data directory");
      }
      spec.faults.push_back(FaultRuleToJson(rule));
    }
  }
  if (root.contains("readBufferLimit")) {
    uint32_t limit = GetUint32(root["readBufferLimit"], "readBufferLimit");
    if (limit < 1 || limit > 65536) Refuse("readBufferLimit", "an integer from 1 to 65536 is expected");
    spec.readBufferLimit = limit;
  }
  if (root.contains("databases")) {
    const Json& dbs = root["databases"];
    if (!dbs.is_array()) Refuse("databases", "an array of databases is expected");
    std::map<std::string, size_t> paths;
    for (size_t i = 0; i < dbs.size(); ++i) {
      DbSpec db;
      ParseDatabase(dbs[i], Index("databases", i), &db);
      auto [at, inserted] = paths.emplace(LowerAscii(db.path), i);
      if (!inserted)
        Refuse(Join(db.jsonPath, "path"), "\"" + db.path + "\" is already used by " +
                                              Index("databases", at->second));
      spec.databases.push_back(std::move(db));
    }
    // A database file cannot also be the directory of another one. The paths
    // inside one lie together in the sorted paths; the first database in
    // order that holds any is named, with the first of those it holds.
    std::vector<std::pair<std::string, size_t>> sorted;
    for (const auto& [lower, index] : paths) sorted.emplace_back(lower, index);
    for (const DbSpec& db : spec.databases) {
      std::string inside = LowerAscii(db.path) + "/";
      auto at = std::lower_bound(sorted.begin(), sorted.end(), std::make_pair(inside, size_t{0}));
      std::optional<size_t> first;
      for (; at != sorted.end() && at->first.rfind(inside, 0) == 0; ++at)
        if (!first || at->second < *first) first = at->second;
      if (first)
        Refuse(Join(spec.databases[*first].jsonPath, "path"),
               "lies inside the database file \"" + db.path + "\"");
    }
  }
  return spec;
}

// ---------------------------------------------------------------------------
// Writing
// ---------------------------------------------------------------------------

std::string StatusText(STATUS status) {
  char text[256];
  LoadErrorText(nullptr, StatusCode(status), text, sizeof text);
  return std::string(text) + " (status " + std::to_string(StatusCode(status)) + ")";
}

bool WriteFile(const std::string& file, const std::string& contents) {
  std::ofstream out(file, std::ios::binary | std::ios::trunc);
  out << contents;
  out.close();
  return static_cast<bool>(out);
}

class SqlTransaction {
 public:
  explicit SqlTransaction(sqlite3* db) : db_(db) {
    begun_ = sqlite3_exec(db_, "BEGIN IMMEDIATE", nullptr, nullptr, nullptr) == SQLITE_OK;
  }
  ~SqlTransaction() {
    if (begun_ && !done_) sqlite3_exec(db_, "ROLLBACK", nullptr, nullptr, nullptr);
  }
  bool Commit() {
    done_ = sqlite3_exec(db_, "COMMIT", nullptr, nullptr, nullptr) == SQLITE_OK;
    return done_;
  }

 private:
  sqlite3* db_;
  bool begun_ = false;
  bool done_ = false;
};

// Turns item specs into stored items, making the file objects.
std::vector<StoredItem> MakeItems(Store& store, const std::vector<ItemSpec>& specs,
                                  const std::string& path) {
  std::vector<StoredItem> items;
  for (const ItemSpec& spec : specs) {
    if (!spec.attachment) {
      items.push_back(spec.item);
      continue;
    }
    StoredObject object;
    STATUS status = store.AddObject(spec.fileSize, spec.fileName, &object.id);
    if (status == NOERROR) status = store.GetObject(object.id, &object);
    if (status != NOERROR) Refuse(path, "cannot store the attachment: " + StatusText(status));
    StoredItem item = spec.item;
    item.value = FileItemValue(object);
    items.push_back(std::move(item));
  }
  return items;
}

ORIGINATORID MakeOriginator(const DbFacts& facts, NOTEID id, const TIMEDATE& created,
                            const TIMEDATE& modified) {
  ORIGINATORID oid{};
  oid.File.Innards[1] = facts.replicaId[1];
  oid.File.Innards[0] = facts.replicaId[0] ^ static_cast<DWORD>(id * 2654435761u);
  oid.Note = created;
  oid.Sequence = 1;
  oid.SequenceTime = modified;
  return oid;
}

// One database being written: its file with the design and the profiles
// first, then its documents one at a time, all in one transaction that
// CommitDatabase ends.
struct DatabaseWrite {
  std::string jsonPath;
  DbFacts facts;
  TIMEDATE defaultCreated{};
  std::shared_ptr<Store> store;
  std::unique_ptr<SqlTransaction> txn;  // ends before the store closes
  std::set<NOTEID> reserved;            // IDs that documents bring of their own
  NOTEID next = 4;                      // where the search for a free ID goes on
};

// Note IDs the description does not give are handed out in order after the
// design notes, around the given ones.
NOTEID NextFreeId(DatabaseWrite& write) {
  while (write.reserved.count(write.next)) write.next += 4;
  NOTEID id = write.next;
  write.next += 4;
  return id;
}

// Creates the database file with its design notes and profiles, and reserves
// the note IDs that spec's documents give.
void StartDatabase(const ServerSpec& server, const DbSpec& spec, const std::string& dir,
                   DatabaseWrite* write) {
  fs::path file = fs::path(dir) / spec.path;
  std::error_code ec;
  fs::create_directories(file.parent_path(), ec);
  if (ec) Refuse(Join(spec.jsonPath, "path"), "cannot create the directory: " + ec.message());

  write->jsonPath = spec.jsonPath;
  write->facts = spec.facts;
  write->defaultCreated = server.defaultCreated;
  STATUS status = Store::Create(file.string(), spec.facts, &write->store, false);
  if (status != NOERROR) Refuse(spec.jsonPath, "cannot create the database: " + StatusText(status));
  Store& store = *write->store;
  // The whole database is one transaction in a directory that nobody else
  // sees, synced when the server is complete; every note write inside it is
  // a savepoint, whose journal stays in memory (a few pages).
  sqlite3_exec(store.Sql(), "PRAGMA temp_store=MEMORY", nullptr, nullptr, nullptr);
  write->txn = std::make_unique<SqlTransaction>(store.Sql());

  // Design first: the views of the design, then the description's own.
  std::vector<Json> views = BuiltinViews(spec.facts.design);
  views.insert(views.end(), spec.views.begin(), spec.views.end());
  for (size_t i = 0; i < views.size(); ++i) {
    status = PutView(store, views[i], &server.defaultCreated);
    if (status != NOERROR) {
      std::string where = i >= views.size() - spec.views.size()
                              ? Index(Join(spec.jsonPath, "views"), i - (views.size() - spec.views.size()))
                              : spec.jsonPath;
      Refuse(where, "cannot store the view: " + StatusText(status));
    }
  }
  if (spec.templateBuild) {
    StoredNote note;
    note.noteClass = NOTE_CLASS_FIELD;
    note.items.push_back({"$TITLE", TYPE_TEXT, ITEM_SUMMARY, TextValue(kTemplateBuildTitle)});
    if (spec.templateBuild->version)
      note.items.push_back(
          {kTemplateVersionItem, TYPE_TEXT, ITEM_SUMMARY, TextValue(*spec.templateBuild->version)});
    if (spec.templateBuild->name)
      note.items.push_back(
          {kTemplateNameItem, TYPE_TEXT, ITEM_SUMMARY, TextValue(*spec.templateBuild->name)});
    if (spec.templateBuild->date)
      note.items.push_back(
          {kTemplateDateItem, TYPE_TIME, ITEM_SUMMARY, TimeValue(*spec.templateBuild->date)});
    note.modified = server.defaultCreated;
    note.originator = MakeOriginator(spec.facts, 0, server.defaultCreated, server.defaultCreated);
    status = store.WriteNote(&note, true);
    if (status != NOERROR)
      Refuse(Join(spec.jsonPath, "templateBuild"), "cannot store the note: " + StatusText(status));
  }

  std::set<NOTEID> used;
  store.ForEachNote([&used](const StoredNote& note) {
    used.insert(note.id);
    return true;
  });
  write->next = used.empty() ? 4 : *used.rbegin() + 4;
  for (const DocSpec& doc : spec.documents) {
    if (!doc.noteId) continue;
    if (used.count(*doc.noteId))
      Refuse(Join(doc.jsonPath, "noteId"), "already used by a design note of the database");
    write->reserved.insert(*doc.noteId);
  }

  for (const ProfileSpec& profile : spec.profiles) {
    StoredNote note;
    note.id = NextFreeId(*write);
    note.profileName = LowerAscii(profile.name);
    note.items = MakeItems(store, profile.items, profile.jsonPath);
    note.modified = server.defaultCreated;
    note.originator = MakeOriginator(spec.facts, note.id, server.defaultCreated, server.defaultCreated);
    status = store.WriteNote(&note, true);
    if (status != NOERROR) Refuse(profile.jsonPath, "cannot store the profile: " + StatusText(status));
  }
}

// Stores one document under the note ID id, as a response to parent (0: none).
void WriteDocument(DatabaseWrite& write, const DocSpec& doc, NOTEID id, NOTEID parent) {
  StoredNote note;
  note.id = id;
  note.noteClass = doc.noteClass;
  TIMEDATE created = doc.created ? *doc.created : write.defaultCreated;
  note.modified = doc.modified ? *doc.modified : created;
  note.originator = MakeOriginator(write.facts, note.id, created, note.modified);
  note.parent = parent;
  note.items = MakeItems(*write.store, doc.items, doc.jsonPath);
  STATUS status = write.store->WriteNote(&note, true);
  if (status != NOERROR) Refuse(doc.jsonPath, "cannot store the document: " + StatusText(status));
}

// Writes spec's documents (those of a description read whole), appending
// their note IDs to ids; a parent index names one of them.
void WriteDocuments(DatabaseWrite& write, const DbSpec& spec, std::vector<NOTEID>* ids) {
  size_t first = ids->size();
  for (const DocSpec& doc : spec.documents) ids->push_back(doc.noteId ? *doc.noteId : NextFreeId(write));
  for (size_t i = 0; i < spec.documents.size(); ++i) {
    const DocSpec& doc = spec.documents[i];
    NOTEID parent = doc.parentIndex ? (*ids)[first + *doc.parentIndex] : doc.parentNoteId.value_or(0);
    WriteDocument(write, doc, (*ids)[first + i], parent);
  }
}

// Commits the database and closes it (the server's files are synced when
// it is complete).
void CommitDatabase(DatabaseWrite& write) {
  if (!write.txn->Commit()) Refuse(write.jsonPath, "cannot commit the database");
  write.txn.reset();
  write.store.reset();
}

void WriteDatabase(const ServerSpec& server, const DbSpec& spec, const std::string& dir) {
  DatabaseWrite write;
  StartDatabase(server, spec, dir, &write);
  std::vector<NOTEID> ids;
  WriteDocuments(write, spec, &ids);
  CommitDatabase(write);
}

// The files of the data directory itself.
void WriteServerFiles(const ServerSpec& spec, const std::string& dir) {
  Json serverJson = Json::object();
  serverJson["server"] = spec.server;
  if (spec.clock) serverJson["clock"] = *spec.clock;
  if (!spec.faults.empty()) serverJson["faults"] = spec.faults;
  if (spec.readBufferLimit) serverJson["readBufferLimit"] = *spec.readBufferLimit;
  if (!WriteFile(dir + "/server.json", serverJson.dump(2) + "\n"))
    Refuse("server", "cannot write server.json");
  std::string ini;
  for (const auto& [key, value] : spec.config) ini += key + "=" + value + "\n";
  if (!WriteFile(dir + "/notes.ini", ini)) Refuse("config", "cannot write notes.ini");
}

// Temporary siblings of a data directory: ".NAME.loading-PID-XXXXXX".
std::string TempPrefix(const fs::path& dir) {
  return "." + dir.filename().string() + ".loading-";
}

// Removes what killed loads into the same directory left behind.
void RemoveStaleTemps(const fs::path& dir) {
  std::error_code ec;
  std::string prefix = TempPrefix(dir);
  for (const fs::directory_entry& entry : fs::directory_iterator(dir.parent_path(), ec)) {
    std::string name = entry.path().filename().string();
    if (name.rfind(prefix, 0) != 0) continue;
    long pid = std::strtol(name.c_str() + prefix.size(), nullptr, 10);
    if (pid <= 0 || pid == static_cast<long>(getpid())) continue;
    if (kill(static_cast<pid_t>(pid), 0) == 0 || errno != ESRCH) continue;
    std::error_code removeEc;
    fs::remove_all(entry.path(), removeEc);
  }
}

// Moves the finished server in temp into place at dir (replacing what is
// there in one step when the system allows it).
std::string MoveIntoPlace(const std::string& temp, const fs::path& dir) {
  std::error_code ec;
  if (!fs::exists(dir, ec)) {
    if (rename(temp.c_str(), dir.c_str()) != 0) return std::string("cannot move the server into place: ") + std::strerror(errno);
    return "";
  }
  if (renameat2(AT_FDCWD, temp.c_str(), AT_FDCWD, dir.c_str(), RENAME_EXCHANGE) == 0) {
    fs::remove_all(temp, ec);
    return "";
  }
  // Without an exchange: the old server steps aside first; a kill between
  // the two renames leaves no server, never a half-written one.
  std::string aside = temp + ".old";
  if (rename(dir.c_str(), aside.c_str()) != 0)
    return std::string("cannot replace the server: ") + std::strerror(errno);
  if (rename(temp.c_str(), dir.c_str()) != 0) {
    std::string error = std::string("cannot move the server into place: ") + std::strerror(errno);
    rename(aside.c_str(), dir.c_str());
    return error;
  }
  fs::remove_all(aside, ec);
  return "";
}

// A new server under construction in a temporary sibling of its data
// directory. Install moves it into place; a build not installed is removed
// with everything in it.
class ServerBuild {
 public:
  ServerBuild() = default;
  ServerBuild(const ServerBuild&) = delete;
  ServerBuild& operator=(const ServerBuild&) = delete;
  ~ServerBuild() {
    std::error_code ec;
    if (!temp_.empty()) fs::remove_all(temp_, ec);
  }

  // Checks that dataDir may take a new server and makes the temporary
  // directory beside it; a message when not.
  std::string Start(const std::string& dataDir) {
    std::error_code ec;
    if (dataDir.empty()) return "(directory): no data directory given";
    fs::path dir = fs::absolute(dataDir, ec).lexically_normal();
    if (dir.has_filename() == false) dir = dir.parent_path();
    if (ec || dir.filename().empty() || dir.filename() == "." || dir.filename() == "..")
      return dataDir + ": not a usable directory name";
    if (fs::exists(dir, ec)) {
      if (!fs::is_directory(dir, ec)) return dataDir + ": exists and is not a directory";
      bool empty = fs::is_empty(dir, ec);
      if (!empty && !IsServerDirectory(dir.string()))
        return dataDir + ": exists and is not a server data directory; not replaced";
    }
    if (!fs::is_directory(dir.parent_path(), ec)) return dataDir + ": its parent directory does not exist";

    RemoveStaleTemps(dir);
    std::string pattern = (dir.parent_path() / (TempPrefix(dir) + std::to_string(getpid()) + "-XXXXXX")).string();
    std::vector<char> buffer(pattern.begin(), pattern.end());
    buffer.push_back('\0');
    if (mkdtemp(buffer.data()) == nullptr)
      return dataDir + ": cannot create a temporary directory beside it: " + std::strerror(errno);
    temp_ = buffer.data();
    chmod(temp_.c_str(), 0755);
    dir_ = dir;
    return "";
  }

  const std::string& Temp() const { return temp_; }

  // Syncs every file and directory of the build, then moves it into place:
  // the new server is on disk whole before it replaces the old one. Syncing
  // at the end finds most of it written back already.
  std::string Install() {
    std::error_code ec;
    std::vector<std::string> paths{temp_};
    for (fs::recursive_directory_iterator it(temp_, ec), end; !ec && it != end; it.increment(ec))
      if (it->is_regular_file(ec) || it->is_directory(ec)) paths.push_back(it->path().string());
    if (ec) return "cannot list the new server: " + ec.message();
    for (const std::string& path : paths) {
      int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
      bool synced = fd >= 0 && fsync(fd) == 0;
      int error = errno;
      if (fd >= 0) close(fd);
      if (!synced) return path + ": cannot write the new server to disk: " + std::strerror(error);
    }
    std::string error = MoveIntoPlace(temp_, dir_);
    if (error.empty()) temp_.clear();
    return error;
  }

 private:
  std::string temp_;
  fs::path dir_;
};

std::string LoadServer(const Json& root, const std::string& dataDir) {
  ServerSpec spec;
  try {
    spec = ParseServer(root);
  } catch (const Refusal& refusal) {
    return refusal.message;
  }
  ServerBuild build;
  std::string error = build.Start(dataDir);
  if (!error.empty()) return error;
  try {
    WriteServerFiles(spec, build.Temp());
    for (const DbSpec& db : spec.databases) WriteDatabase(spec, db, build.Temp());
  } catch (const Refusal& refusal) {
    return refusal.message;
  }
  return build.Install();
}

std::string ParseError(const nlohmann::json::exception& e) {
  std::string what = e.what();
  // "[json.exception.parse_error.101] parse error at line 1, column 2: ..."
  size_t close = what.find("] ");
  if (close != std::string::npos) what = what.substr(close + 2);
  return "(top): not valid JSON: " + what;
}

// ---------------------------------------------------------------------------
// Dumping
// ---------------------------------------------------------------------------

std::string IsoOrEmpty(const TIMEDATE& time) {
  std::string iso = IsoFromTime(time);
  TIMEDATE back{};
  if (iso.empty() || !TimeFromIso(iso, &back) || !SameTime(back, time)) return "";
  return iso;
}

Json TimeJson(const TIMEDATE& time) {
  std::string iso = IsoOrEmpty(time);
  if (!iso.empty()) return iso;
  return Json::array({time.Innards[0], time.Innards[1]});
}

bool ReadTime(const std::string& value, TIMEDATE* time) {
  if (value.size() != sizeof(TIMEDATE)) return false;
  std::memcpy(time, value.data(), sizeof(TIMEDATE));
  return true;
}

// An attachment of a "$FILE" item, when the item is exactly what a load of
// {"name", "size"} would store.
bool AttachmentOf(Store& store, const StoredItem& item, StoredObject* object) {
  if (item.type != TYPE_OBJECT || item.flags != ITEM_SUMMARY ||
      item.value.size() < FILEOBJECT_STORED_SIZE)
    return false;
  DWORD id = 0;
  std::memcpy(&id, item.value.data() + 2, sizeof id);
  if (store.GetObject(id, object) != NOERROR) return false;
  return FileItemValue(*object) == item.value && !object->name.empty() &&
         object->name.find('\0') == std::string::npos && ValidUtf8(object->name);
}

Json RawJson(const StoredItem& item) {
  Json raw = Json::object();
  raw["type"] = item.type;
  raw["hex"] = Hex(item.value);
  if (item.flags != ITEM_SUMMARY) raw["flags"] = item.flags;
  return raw;
}

Json ValueJson(Store& store, const StoredItem& item) {
  if (item.flags == ITEM_SUMMARY) {
    switch (item.type) {
      case TYPE_TEXT:
        if (ValidUtf8(item.value) && item.value.find('\0') == std::string::npos &&
            item.value.size() <= kMaxTextBytes && TextValue(item.value) == item.value)
          return item.value;
        break;
      case TYPE_TEXT_LIST: {
        std::vector<std::string> entries;
        if (!DecodeTextList(item.value, &entries) || TextListValue(entries) != item.value) break;
        bool plain = true;
        for (const std::string& entry : entries)
          plain = plain && ValidUtf8(entry) && entry.find('\0') == std::string::npos;
        if (!plain) break;
        Json list = Json::array();
        for (const std::string& entry : entries) list.push_back(entry);
        return list;
      }
      case TYPE_NUMBER: {
        if (item.value.size() != 8) break;
        double number;
        std::memcpy(&number, item.value.data(), sizeof number);
        if (!std::isfinite(number) || NumberValue(number) != item.value) break;
        return number;
      }
      case TYPE_TIME: {
        TIMEDATE time{};
        if (!ReadTime(item.value, &time) || TimeValue(time) != item.value) break;
        Json value = Json::object();
        value["time"] = TimeJson(time);
        return value;
      }
      case TYPE_OBJECT: {
        StoredObject object;
        if (!AttachmentOf(store, item, &object)) break;
        Json file = Json::object();
        file["name"] = object.name;
        file["size"] = object.size;
        Json value = Json::object();
        value["attachment"] = file;
        return value;
      }
      default: break;
    }
  }
  return RawJson(item);
}

// Items as an object, or as [name, value] pairs when names repeat.
Json ItemsJson(Store& store, const std::vector<StoredItem>& items) {
  std::set<std::string> names;
  bool repeats = false;
  for (const StoredItem& item : items) repeats = repeats || !names.insert(LowerAscii(item.name)).second;
  if (!repeats) {
    Json object = Json::object();
    for (const StoredItem& item : items) Members(object).emplace_back(item.name, ValueJson(store, item));
    return object;
  }
  Json pairs = Json::array();
  for (const StoredItem& item : items) pairs.push_back(Json::array({item.name, ValueJson(store, item)}));
  return pairs;
}

// The template build note, when it has the shape a load gives it.
bool TemplateBuildOf(const StoredNote& note, Json* out) {
  if (note.noteClass != NOTE_CLASS_FIELD || !note.profileName.empty() || note.parent != 0 ||
      note.items.empty())
    return false;
  const StoredItem& title = note.items[0];
  if (!SameName(title.name, "$TITLE") || title.type != TYPE_TEXT || title.flags != ITEM_SUMMARY ||
      title.value != kTemplateBuildTitle)
    return false;
  Json tb = Json::object();
  size_t at = 1;
  auto textItem = [&note, &at](const char* name, const char* key, Json* json) {
    if (at < note.items.size() && note.items[at].name == name && note.items[at].type == TYPE_TEXT &&
        note.items[at].flags == ITEM_SUMMARY && ValidUtf8(note.items[at].value) &&
        note.items[at].value.find('\0') == std::string::npos) {
      (*json)[key] = note.items[at].value;
      ++at;
    }
  };
  textItem(kTemplateVersionItem, "version", &tb);
  textItem(kTemplateNameItem, "name", &tb);
  TIMEDATE date{};
  if (at < note.items.size() && note.items[at].name == kTemplateDateItem &&
      note.items[at].type == TYPE_TIME && note.items[at].flags == ITEM_SUMMARY &&
      ReadTime(note.items[at].value, &date)) {
    tb["date"] = TimeJson(date);
    ++at;
  }
  if (at != note.items.size()) return false;
  // Keys in the order a reader expects them.
  Json ordered = Json::object();
  for (const char* key : {"name", "version", "date"})
    if (tb.contains(key)) ordered[key] = tb[key];
  *out = ordered;
  return true;
}

Json TemplateJson(const TemplateSpec& spec) {
  Json tb = Json::object();
  if (spec.name) tb["name"] = *spec.name;
  if (spec.version) tb["version"] = *spec.version;
  if (spec.date) tb["date"] = TimeJson(*spec.date);
  return tb;
}

bool ViewOf(const StoredNote& note, Json* definition) {
  if (note.noteClass != NOTE_CLASS_VIEW) return false;
  for (const StoredItem& item : note.items) {
    if (!SameName(item.name, kViewDefinitionItem) || item.type != TYPE_TEXT) continue;
    try {
      *definition = Json::parse(item.value);
    } catch (const nlohmann::json::exception&) {
      return false;
    }
    return definition->is_object() && ViewDefCheck(*definition).empty();
  }
  return false;
}

// The database's path relative to the data directory that holds it (found
// by its server.json), or its file name when it lies in none.
std::string DbPathOf(const std::string& dbFile) {
  std::error_code ec;
  fs::path file = fs::weakly_canonical(fs::absolute(dbFile, ec), ec);
  for (fs::path dir = file.parent_path(); !dir.empty(); dir = dir.parent_path()) {
    if (IsServerDirectory(dir.string())) return file.lexically_relative(dir).generic_string();
    if (dir == dir.root_path()) break;
  }
  return file.filename().string();
}

}  // namespace

std::string LoadServerFromDescription(const nlohmann::ordered_json& description,
                                      const std::string& dataDir) {
  return OneLine(LoadServer(description, dataDir));
}

struct ServerStreamState {
  ServerBuild build;
  ServerSpec server;
  std::string error;  // the first refusal; every later call gives it again
  bool begun = false;
  size_t databases = 0;  // begun so far
  // The databases begun so far, by lower-case path: their path and index.
  std::map<std::string, std::pair<std::string, size_t>> paths;
  std::optional<DatabaseWrite> db;  // the database being written
  std::vector<NOTEID> ids;          // of its documents so far
  std::string documentsPath;
};

namespace {

// Runs one step of a stream, turning a refusal into the stream's error.
std::string StreamStep(ServerStreamState& state, const std::function<void()>& step) {
  if (!state.error.empty()) return state.error;
  try {
    step();
  } catch (const Refusal& refusal) {
    state.error = refusal.message;
    state.db.reset();
  }
  return state.error;
}

// A database path of a stream must be new and must not lie inside another
// database file, nor hold one.
void CheckStreamPath(ServerStreamState& state, const DbSpec& spec) {
  std::string path = Join(spec.jsonPath, "path");
  std::string lower = LowerAscii(spec.path);
  auto same = state.paths.find(lower);
  if (same != state.paths.end())
    Refuse(path, "\"" + spec.path + "\" is already used by " + Index("databases", same->second.second));
  for (size_t slash = lower.find('/'); slash != std::string::npos; slash = lower.find('/', slash + 1)) {
    auto outer = state.paths.find(lower.substr(0, slash));
    if (outer != state.paths.end())
      Refuse(path, "lies inside the database file \"" + outer->second.first + "\"");
  }
  auto inner = state.paths.lower_bound(lower + "/");
  if (inner != state.paths.end() && inner->first.rfind(lower + "/", 0) == 0)
    Refuse(path, "holds the database file \"" + inner->second.first + "\"");
  state.paths.emplace(lower, std::make_pair(spec.path, state.databases));
}

}  // namespace

ServerStream::ServerStream() : state_(std::make_unique<ServerStreamState>()) {}

ServerStream::~ServerStream() = default;

std::string ServerStream::Begin(const nlohmann::ordered_json& server, const std::string& dataDir) {
  ServerStreamState& state = *state_;
  return StreamStep(state, [&state, &server, &dataDir]() {
    if (state.begun) Refuse("(stream)", "already begun");
    if (server.is_object() && server.contains("databases"))
      Refuse("databases", "a stream is given its databases one at a time");
    state.server = ParseServer(server);
    std::string error = state.build.Start(dataDir);
    if (!error.empty()) throw Refusal{error};
    WriteServerFiles(state.server, state.build.Temp());
    state.begun = true;
  });
}

std::string ServerStream::BeginDatabase(const nlohmann::ordered_json& database) {
  ServerStreamState& state = *state_;
  return StreamStep(state, [&state, &database]() {
    if (!state.begun || state.db) Refuse("(stream)", "a database begins after Begin or EndDatabase");
    DbSpec spec;
    ParseDatabase(database, Index("databases", state.databases), &spec);
    CheckStreamPath(state, spec);
    ++state.databases;
    state.db.emplace();
    state.ids.clear();
    state.documentsPath = Join(spec.jsonPath, "documents");
    StartDatabase(state.server, spec, state.build.Temp(), &*state.db);
    WriteDocuments(*state.db, spec, &state.ids);
  });
}

std::string ServerStream::AddDocument(const nlohmann::ordered_json& document) {
  ServerStreamState& state = *state_;
  return StreamStep(state, [&state, &document]() {
    if (!state.db) Refuse("(stream)", "a document belongs to a database begun before it");
    // Only a document written before may be the parent.
    DocSpec doc = ParseDocument(document, Index(state.documentsPath, state.ids.size()), state.ids.size());
    DatabaseWrite& write = *state.db;
    NOTEID id = 0;
    if (doc.noteId) {
      StoredNote existing;
      if (write.reserved.count(*doc.noteId) ||
          write.store->ReadNoteInfo(*doc.noteId, &existing) != ERR_NOTE_NOT_FOUND)
        Refuse(Join(doc.jsonPath, "noteId"), "already used by another note of the database");
      id = *doc.noteId;
      write.reserved.insert(id);
    } else {
      id = NextFreeId(write);
    }
    NOTEID parent = doc.parentIndex ? state.ids[*doc.parentIndex] : doc.parentNoteId.value_or(0);
    WriteDocument(write, doc, id, parent);
    state.ids.push_back(id);
  });
}

std::string ServerStream::EndDatabase() {
  ServerStreamState& state = *state_;
  return StreamStep(state, [&state]() {
    if (!state.db) Refuse("(stream)", "no database to end");
    CommitDatabase(*state.db);
    state.db.reset();
    state.ids.clear();
  });
}

std::string ServerStream::Finish() {
  ServerStreamState& state = *state_;
  return StreamStep(state, [&state]() {
    if (!state.begun || state.db) Refuse("(stream)", "a stream finishes after Begin and EndDatabase");
    std::string error = state.build.Install();
    if (!error.empty()) throw Refusal{error};
  });
}

const std::string& ServerStream::BuildDir() const { return state_->build.Temp(); }

std::string LoadServerFromJson(const std::string& jsonText, const std::string& dataDir) {
  // Checked before parsing: the library's copies, comparisons and dumps of a
  // value recurse once per level.
  std::string nesting = CheckJsonNesting(jsonText);
  if (!nesting.empty()) return nesting;
  Json root;
  try {
    root = ParseOrdered(jsonText);
  } catch (const nlohmann::json::exception& e) {
    return OneLine(ParseError(e));
  }
  return OneLine(LoadServer(root, dataDir));
}

std::string LoadServerFromFile(const std::string& jsonPath, const std::string& dataDir) {
  std::string text;
  std::string error = ReadBoundedFile(jsonPath, kMaxDescriptionBytes, &text);
  if (!error.empty()) return OneLine(jsonPath + ": " + error);
  return LoadServerFromJson(text, dataDir);
}

std::string DumpDatabase(const std::string& dbFile, std::string* json) {
  std::error_code ec;
  if (!fs::is_regular_file(dbFile, ec)) return dbFile + ": no such database file";
  std::shared_ptr<Store> store;
  STATUS status = Store::Open(dbFile, &store, OpenMode::kReadOnly);
  if (status != NOERROR) return dbFile + ": cannot open the database: " + StatusText(status);
  const DbFacts& facts = store->Facts();

  std::vector<StoredNote> notes;
  status = store->ForEachNote([&notes](const StoredNote& note) {
    notes.push_back(note);
    return true;
  });
  if (status != NOERROR) return dbFile + ": cannot read the database: " + StatusText(status);

  std::map<std::string, Json> designViews;
  for (const Json& view : BuiltinViews(facts.design)) designViews[LowerAscii(view.value("name", ""))] = view;

  Json views = Json::array();
  Json profiles = Json::object();
  std::optional<Json> templateBuild;
  std::vector<const StoredNote*> documents;
  for (const StoredNote& note : notes) {
    Json definition;
    if (ViewOf(note, &definition)) {
      auto builtin = designViews.find(LowerAscii(definition.value("name", "")));
      if (builtin == designViews.end() || builtin->second != definition) views.push_back(definition);
      continue;
    }
    if (!note.profileName.empty()) {
      profiles[note.profileName] = ItemsJson(*store, note.items);
      continue;
    }
    Json tb;
    if (!templateBuild && TemplateBuildOf(note, &tb)) {
      templateBuild = tb;
      continue;
    }
    documents.push_back(&note);
  }

  std::map<NOTEID, size_t> indexOf;
  for (size_t i = 0; i < documents.size(); ++i) indexOf[documents[i]->id] = i;

  Json db = Json::object();
  db["path"] = DbPathOf(dbFile);
  db["design"] = facts.design;
  if (!facts.title.empty()) db["title"] = facts.title;
  db["replicaId"] = ReplicaIdText(facts.replicaId);
  if ((facts.replicaFlags & ~REPLFLG_DISABLE) != 0)
    db["replicaFlags"] = facts.replicaFlags & ~REPLFLG_DISABLE;
  db["replicationDisabled"] = (facts.replicaFlags & REPLFLG_DISABLE) != 0;
  if (!facts.inheritsFrom.empty()) db["inheritsFrom"] = facts.inheritsFrom;
  std::optional<TemplateSpec> designTemplate = DesignTemplate(facts.design);
  if (templateBuild) {
    if (!designTemplate || TemplateJson(*designTemplate) != *templateBuild)
      db["templateBuild"] = *templateBuild;
  } else if (designTemplate) {
    db["templateBuild"] = nullptr;
  }
  Json quota = Json::object();
  quota["warningKB"] = facts.quota.WarningThreshold;
  quota["limitKB"] = facts.quota.SizeLimit;
  quota["sizeKB"] = facts.quota.CurrentDbSize;
  quota["maxKB"] = facts.quota.MaxDbSize;
  db["quota"] = quota;
  if ((facts.options & ~DBOPTION_FT_INDEX) != 0) db["options"] = facts.options & ~DBOPTION_FT_INDEX;
  if (facts.options & DBOPTION_FT_INDEX) db["fullTextIndex"] = Json{{"size", facts.ftSize}};
  db["allowDelete"] = facts.allowDelete;
  if (!profiles.empty()) db["profiles"] = profiles;
  if (!views.empty()) db["views"] = views;

  Json docs = Json::array();
  for (const StoredNote* note : documents) {
    Json doc = Json::object();
    doc["noteId"] = note->id;
    if (note->noteClass != NOTE_CLASS_DOCUMENT) doc["class"] = note->noteClass;
    doc["created"] = TimeJson(note->originator.Note);
    doc["modified"] = TimeJson(note->modified);
    if (note->parent != 0) {
      auto parent = indexOf.find(note->parent);
      if (parent != indexOf.end())
        doc["parent"] = parent->second;
      else
        doc["parentNoteId"] = note->parent;
    }
    // Trailing attachments read best as a list of their own.
    std::vector<StoredItem> items = note->items;
    std::vector<Json> trailing;  // last first
    while (!items.empty() && items.back().name == kFileItem) {
      StoredObject object;
      if (!AttachmentOf(*store, items.back(), &object)) break;
      trailing.push_back(Json{{"name", object.name}, {"size", object.size}});
      items.pop_back();
    }
    doc["items"] = ItemsJson(*store, items);
    if (!trailing.empty()) {
      Json attachments = Json::array();
      for (auto file = trailing.rbegin(); file != trailing.rend(); ++file) attachments.push_back(std::move(*file));
      doc["attachments"] = std::move(attachments);
    }
    docs.push_back(doc);
  }
  db["documents"] = docs;
  *json = db.dump(2) + "\n";
  return "";
}

}  // namespace emu
