// Dumping one database file back into the JSON form of a description.
#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "emulator/descriptions/parsed.h"

namespace emu {

namespace {

namespace fs = std::filesystem;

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

namespace {

// One document of a dump, as an element of the documents array.
Json DocumentJson(Store& store, const StoredNote& note, const std::vector<NOTEID>& documentIds) {
  Json doc = Json::object();
  doc["noteId"] = note.id;
  if (note.noteClass != NOTE_CLASS_DOCUMENT) doc["class"] = note.noteClass;
  doc["created"] = TimeJson(note.originator.Note);
  doc["modified"] = TimeJson(note.modified);
  if (note.parent != 0) {
    auto parent = std::lower_bound(documentIds.begin(), documentIds.end(), note.parent);
    if (parent != documentIds.end() && *parent == note.parent)
      doc["parent"] = static_cast<size_t>(parent - documentIds.begin());
    else
      doc["parentNoteId"] = note.parent;
  }
  // Trailing attachments read best as a list of their own.
  std::vector<StoredItem> items = note.items;
  std::vector<Json> trailing;  // last first
  while (!items.empty() && items.back().name == kFileItem) {
    StoredObject object;
    if (!AttachmentOf(store, items.back(), &object)) break;
    trailing.push_back(Json{{"name", object.name}, {"size", object.size}});
    items.pop_back();
  }
  doc["items"] = ItemsJson(store, items);
  if (!trailing.empty()) {
    Json attachments = Json::array();
    for (auto file = trailing.rbegin(); file != trailing.rend(); ++file) attachments.push_back(std::move(*file));
    doc["attachments"] = std::move(attachments);
  }
  return doc;
}

// What dump(2) writes for an element of an array that is itself a member of
// the top object: every line after the first indented by two levels more.
std::string IndentedElement(const Json& element) {
  const std::string text = element.dump(2);
  std::string out;
  out.reserve(text.size() + text.size() / 8);
  for (char c : text) {
    out += c;
    // A line break inside a string is written escaped: each one here ends a line.
    if (c == '\n') out += "    ";
  }
  return out;
}

}  // namespace

std::string DumpDatabase(const std::string& dbFile, const DumpOutput& write) {
  std::error_code ec;
  if (!fs::is_regular_file(dbFile, ec)) return dbFile + ": no such database file";
  std::shared_ptr<Store> store;
  STATUS status = Store::Open(dbFile, &store, OpenMode::kReadOnly);
  if (status != NOERROR) return dbFile + ": cannot open the database: " + StatusText(status);
  // A dump reads every page anyway; a damaged one must not read as less.
  status = store->CheckIntegrity();
  if (status != NOERROR) return dbFile + ": cannot read the database: " + StatusText(status);
  const DbFacts& facts = store->Facts();

  // Two walks in the one read transaction of the store, so both see the same
  // picture: the first takes the views, profiles and template build that
  // stand before the documents, and the documents' note IDs (ascending, as
  // the walk goes); the second writes each document as it reads it, so that
  // memory does not grow with the documents.
  std::map<std::string, Json> designViews;
  for (const Json& view : BuiltinViews(facts.design)) designViews[LowerAscii(view.value("name", ""))] = view;
  Json views = Json::array();
  Json profiles = Json::object();
  std::optional<Json> templateBuild;
  std::vector<NOTEID> documentIds;
  bool utf8 = true;
  status = store->ForEachNote([&](const StoredNote& note) {
    Json definition;
    if (ViewOf(note, &definition)) {
      auto builtin = designViews.find(LowerAscii(definition.value("name", "")));
      if (builtin == designViews.end() || builtin->second != definition) views.push_back(definition);
      return true;
    }
    if (!note.profileName.empty()) {
      profiles[note.profileName] = ItemsJson(*store, note.items);
      return true;
    }
    Json tb;
    if (!templateBuild && TemplateBuildOf(note, &tb)) {
      templateBuild = tb;
      return true;
    }
    documentIds.push_back(note.id);
    // An item name is a key of the document's items, which JSON takes only
    // as UTF-8 (texts that are not are written in hex).
    for (const StoredItem& item : note.items) utf8 = utf8 && ValidUtf8(item.name);
    return true;
  });
  if (status != NOERROR) return dbFile + ": cannot read the database: " + StatusText(status);
  // A name or text that is not UTF-8 has no JSON form: the file was written
  // otherwise than through a description, or its bytes changed. Said before
  // anything is written.
  const std::string notUtf8 = dbFile + ": cannot dump the database: an item name or text is not valid UTF-8";
  if (!utf8) return notUtf8;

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

  // The same bytes as the whole object's dump(2): its members, then the
  // documents array as the last one.
  std::string head;
  try {
    head = db.dump(2);
  } catch (const nlohmann::json::type_error&) {
    return notUtf8;
  }
  head.resize(head.size() - 2);  // the closing "\n}"
  head += documentIds.empty() ? ",\n  \"documents\": []" : ",\n  \"documents\": [";
  const std::string kWriteFailed = "cannot write the output";
  if (!write(head)) return kWriteFailed;
  for (size_t i = 0; i < documentIds.size(); ++i) {
    StoredNote note;
    status = store->ReadNote(documentIds[i], &note);
    if (status != NOERROR) return dbFile + ": cannot read the database: " + StatusText(status);
    std::string element = i == 0 ? "\n    " : ",\n    ";
    try {
      element += IndentedElement(DocumentJson(*store, note, documentIds));
    } catch (const nlohmann::json::type_error&) {
      return notUtf8;
    }
    if (!write(element)) return kWriteFailed;
  }
  if (!write(documentIds.empty() ? "\n}\n" : "\n  ]\n}\n")) return kWriteFailed;
  return "";
}

std::string DumpDatabase(const std::string& dbFile, std::string* json) {
  json->clear();
  return DumpDatabase(dbFile, [json](std::string_view text) {
    json->append(text);
    return true;
  });
}

}  // namespace emu
