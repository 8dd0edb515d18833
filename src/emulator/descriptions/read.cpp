// Reading a server description: parsing JSON text in the order written, and
// validating every part of a description into its parsed form (parsed.h),
// each fault refused with the JSON path of the value at fault.
#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <unordered_map>
#include <utility>
#include <vector>

#include "emulator/descriptions/parsed.h"

namespace emu {

namespace {

constexpr size_t kMaxItemName = 255;

constexpr size_t kMaxInfoText = NSF_INFO_SIZE - 1;

// Creation time of notes whose description gives none and whose server has
// no frozen clock: a fixed date, so that loads stay reproducible.
constexpr const char* kDefaultCreated = "2000-01-01T00:00:00Z";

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

// FNV-1a, for identifiers derived from names (stable across platforms).
uint64_t Fnv1a(const std::string& text, uint64_t hash = 1469598103934665603ull) {
  for (unsigned char c : text) {
    hash ^= c;
    hash *= 1099511628211ull;
  }
  return hash;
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

void OnlyKeys(const Json& object, const std::string& path, std::initializer_list<const char*> keys) {
  for (auto it = object.begin(); it != object.end(); ++it) {
    bool known = false;
    for (const char* key : keys) known = known || it.key() == key;
    if (!known) Refuse(path.empty() ? it.key() : path + "." + it.key(), "unknown key");
  }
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

// A note ID as a document gives it: a nonzero multiple of 4 below the
// category bit.
NOTEID GetNoteId(const Json& value, const std::string& path) {
  uint32_t id = GetUint32(value, path);
  if (id == 0 || id % 4 != 0 || id >= NOTEID_CATEGORY)
    Refuse(path, "a note ID is a nonzero multiple of 4 below 0x80000000");
  return id;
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

}  // namespace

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

std::string ReplicaIdText(const DWORD id[2]) {
  char text[17];
  std::snprintf(text, sizeof text, "%08X%08X", static_cast<unsigned>(id[1]),
                static_cast<unsigned>(id[0]));
  return text;
}

bool SameTime(const TIMEDATE& a, const TIMEDATE& b) {
  return a.Innards[0] == b.Innards[0] && a.Innards[1] == b.Innards[1];
}

Json::object_t::Container& Members(Json& object) {
  return *object.get_ptr<Json::object_t*>();
}

Json ParseOrdered(const std::string& text) {
  Json root;
  OrderedBuilder builder(&root);
  Json::sax_parse(text, &builder);
  return root;
}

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

std::string Join(const std::string& path, const std::string& key) {
  return path.empty() ? key : path + "." + key;
}

std::string Index(const std::string& path, size_t index) {
  return path + "[" + std::to_string(index) + "]";
}

DocSpec ParseDocument(const Json& doc, const std::string& path, size_t count) {
  if (!doc.is_object()) Refuse(path, "a document object is expected");
  OnlyKeys(doc, path,
           {"noteId", "class", "created", "modified", "parent", "parentNoteId", "items",
            "attachments"});
  DocSpec spec;
  spec.jsonPath = path;
  if (doc.contains("noteId")) spec.noteId = GetNoteId(doc["noteId"], Join(path, "noteId"));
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
  if (doc.contains("parentNoteId"))
    spec.parentNoteId = GetNoteId(doc["parentNoteId"], Join(path, "parentNoteId"));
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
      if (!IsFaultOperation(rule.op))
        Refuse(Join(Index("faults", i), "op"),
               "\"" + rule.op + "\" names no operation (a rule for it would never fire)");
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

std::string ParseError(const nlohmann::json::exception& e) {
  std::string what = e.what();
  // "[json.exception.parse_error.101] parse error at line 1, column 2: ..."
  size_t close = what.find("] ");
  if (close != std::string::npos) what = what.substr(close + 2);
  return "(top): not valid JSON: " + what;
}

std::string StatusText(STATUS status) {
  char text[256];
  LoadErrorText(nullptr, StatusCode(status), text, sizeof text);
  return std::string(text) + " (status " + std::to_string(StatusCode(status)) + ")";
}

}  // namespace emu
