// JSON codec of the cell data file and of the document records the page receives.
#include "documents/cell_data_json.h"

#include <cstdint>
#include <stdexcept>
#include <type_traits>

#include "base/json_reader.h"
#include "base/json_writer.h"

namespace pell {

namespace {

// The voice members a role shares with VoiceParams, in their stored order.
template <typename V>
void writeVoiceMembers(JsonWriter& w, const V& v) {
  // Writes only the four members, with no braces, so that a caller can place them in an object of
  // its own. writeVoiceParams wraps them alone, and writeRoles puts them after a role's name.
  // Numbers are written as given, 0 included.
  w.key("voiceKey");
  w.string(v.voiceKey);
  w.key("speed");
  w.number(v.speed);
  w.key("pitch");
  w.number(v.pitch);
  w.key("volume");
  w.number(v.volume);
}

}  // namespace

void writeVoiceParams(JsonWriter& w, const VoiceParams& v) {
  w.beginObject();
  writeVoiceMembers(w, v);
  w.endObject();
}

// An absent list is written as null and an empty one as [], and the two stay distinct. readRoles
// turns null back into an absent list and any array, even [], into a present one.
void writeRoles(JsonWriter& w, const std::optional<std::vector<Role>>& roles) {
  if (!roles) {
    w.null();
    return;
  }
  w.beginArray();
  for (const Role& r : *roles) {
    w.beginObject();
    w.key("name");
    w.string(r.name);
    writeVoiceMembers(w, r);
    w.endObject();
  }
  w.endArray();
}

// id, text and status are always written, even when they are empty. type, audioFile and role are
// left out when empty, and voiceParams when absent, so a decoder sees those keys as missing and
// leaves its own values.
void writeCell(JsonWriter& w, const Cell& c) {
  w.beginObject();
  w.key("id");
  w.string(c.id);
  w.key("text");
  w.string(c.text);
  if (!c.type.empty()) {
    w.key("type");
    w.string(c.type);
  }
  if (c.voiceParams) {
    w.key("voiceParams");
    writeVoiceParams(w, *c.voiceParams);
  }
  if (!c.audioFile.empty()) {
    w.key("audioFile");
    w.string(c.audioFile);
  }
  w.key("status");
  w.string(c.status);
  if (!c.role.empty()) {
    w.key("role");
    w.string(c.role);
  }
  w.endObject();
}

// `transient` adds detectedScript, dialogueType, skippedPages and missingOcrLanguages. The stored
// form (false) writes none of them.
static void writeFileData(JsonWriter& w, const FileData& d, bool transient) {
  w.beginObject();
  w.key("fileName");
  w.string(d.fileName);
  w.key("mode");
  w.string(d.mode);
  w.key("roles");
  writeRoles(w, d.roles);
  w.key("cells");
  // As with roles, absent cells give null and an empty list gives [].
  if (!d.cells) {
    w.null();
  } else {
    w.beginArray();
    for (const Cell& c : *d.cells) writeCell(w, c);
    w.endArray();
  }
  w.key("defaultVoiceParams");
  writeVoiceParams(w, d.defaultVoiceParams);
  if (!d.originalMd5.empty()) {
    w.key("originalMd5");
    w.string(d.originalMd5);
  }
  if (!d.sourcePath.empty()) {
    w.key("sourcePath");
    w.string(d.sourcePath);
  }
  // Once set, this optional flag is written even when false. scriptCapable, by contrast, only
  // appears when true.
  if (d.sourceInProject) {
    w.key("sourceInProject");
    w.boolean(*d.sourceInProject);
  }
  if (!d.projectSource.empty()) {
    w.key("projectSource");
    w.string(d.projectSource);
  }
  // updatedAt is always written. The decoder accepts it back only if Timestamp::parse reads the
  // formatted text, and otherwise fails with the RFC 3339 message.
  w.key("updatedAt");
  w.string(d.updatedAt.format());
  if (d.scriptCapable) {
    w.key("scriptCapable");
    w.boolean(true);
  }
  if (transient && d.detectedScript) {
    w.key("detectedScript");
    w.boolean(true);
  }
  if (transient && !d.dialogueType.empty()) {
    w.key("dialogueType");
    w.string(d.dialogueType);
  }
  // skippedPages and missingOcrLanguages have no branch in decodeFileDataWindow, so decoding skips
  // them and they do not survive a round trip.
  if (transient && !d.skippedPages.empty()) {
    w.key("skippedPages");
    w.beginArray();
    for (int64_t page : d.skippedPages) w.integer(page);
    w.endArray();
  }
  if (transient && !d.missingOcrLanguages.empty()) {
    w.key("missingOcrLanguages");
    w.beginArray();
    for (const std::string& code : d.missingOcrLanguages) w.string(code);
    w.endArray();
  }
  w.endObject();
}

// Always the transient form. Only the layout varies: indented or compact.
std::string encodeFileData(const FileData& d, bool indent) {
  JsonWriter w(indent);
  writeFileData(w, d, true);
  return w.take();
}

RawJson fileDataReply(const FileData& d) { return {encodeFileData(d, false)}; }

// An indenting writer with the non-transient form, which is the same path writeStoredFileData
// takes.
std::string encodeStoredFileData(const FileData& d) {
  JsonWriter w(true);
  writeStoredFileData(w, d);
  return w.take();
}

void writeStoredFileData(JsonWriter& w, const FileData& d) { writeFileData(w, d, false); }

// The cell page is followed by its position and the audio facts. Each entry in audioUrls and
// audioExists becomes one member, keyed by the cell id it maps from.
std::string encodeChunkResponse(const ChunkResponse& r) {
  JsonWriter w(false);
  w.beginObject();
  w.key("cells");
  w.beginArray();
  for (const Cell& c : r.cells) writeCell(w, c);
  w.endArray();
  w.key("total");
  w.integer(r.total);
  w.key("hasMore");
  w.boolean(r.hasMore);
  w.key("offset");
  w.integer(r.offset);
  w.key("limit");
  w.integer(r.limit);
  w.key("audioUrls");
  w.beginObject();
  for (const auto& [id, url] : r.audioUrls) {
    w.key(id);
    w.string(url);
  }
  w.endObject();
  w.key("audioExists");
  w.beginObject();
  for (const auto& [id, ok] : r.audioExists) {
    w.key(id);
    w.boolean(ok);
  }
  w.endObject();
  w.endObject();
  return w.take();
}

// sourcePath, voiceKeys and voiceKeyCount are left out when empty, while roles follows writeRoles'
// null-or-array rule. The counts are always written, 0 included.
std::string encodeFileTaskMeta(const FileTaskMeta& m) {
  JsonWriter w(false);
  w.beginObject();
  w.key("fileName");
  w.string(m.fileName);
  if (!m.sourcePath.empty()) {
    w.key("sourcePath");
    w.string(m.sourcePath);
  }
  w.key("mode");
  w.string(m.mode);
  w.key("roles");
  writeRoles(w, m.roles);
  w.key("totalCells");
  w.integer(m.totalCells);
  w.key("totalChars");
  w.integer(m.totalChars);
  w.key("generatedCells");
  w.integer(m.generatedCells);
  w.key("hasVoice");
  w.boolean(m.hasVoice);
  if (!m.voiceKeys.empty()) {
    w.key("voiceKeys");
    w.beginArray();
    for (const auto& k : m.voiceKeys) w.string(k);
    w.endArray();
  }
  if (!m.voiceKeyCount.empty()) {
    w.key("voiceKeyCount");
    w.beginObject();
    for (const auto& [k, n] : m.voiceKeyCount) {
      w.key(k);
      w.integer(n);
    }
    w.endObject();
  }
  w.endObject();
  return w.take();
}

// ---- decoding ------------------------------------------------------------
// Unknown keys are skipped, null leaves a value as it is (and makes a list or a
// nested record absent), a value of the wrong kind fails naming the field.

namespace {

using Kind = JsonReader::Kind;

// Builds a message such as "cannot decode <got kind> into field speed of type <want kind>" from
// the JsonReader kind names, or from "time" for updatedAt.
[[noreturn]] void typeError(JsonReader& r, Kind got, const char* want, std::string_view field) {
  r.fail(std::string("cannot decode ") + JsonReader::kindName(got) + " into field " + std::string(field) + " of type " +
         want);
}

// True when a value of kind `want` follows; a null is consumed and gives false,
// any other kind fails.
bool presentAs(JsonReader& r, std::string_view field, Kind want) {
  const Kind k = r.peek();
  if (k == Kind::Null) return !r.readNull();
  // A null counts as absent, and any other kind must match exactly. A number in a text field fails
  // here before anything is read.
  if (k != want) typeError(r, k, JsonReader::kindName(want), field);
  return true;
}

// One scalar field (text, number or flag); null keeps `out` as it is.
template <typename T>
void readField(JsonReader& r, std::string_view field, T& out) {
  // Only text, number and flag fields are read this way. No integer field is decoded in this file.
  static_assert(std::is_same_v<T, std::string> || std::is_same_v<T, double> || std::is_same_v<T, bool>);
  constexpr Kind want = std::is_same_v<T, std::string> ? Kind::String
                        : std::is_same_v<T, double>    ? Kind::Number
                                                       : Kind::Bool;
  if (!presentAs(r, field, want)) return;
  if constexpr (std::is_same_v<T, std::string>) r.readString(out);
  else if constexpr (std::is_same_v<T, double>) out = r.readNumber();
  else out = r.readBool();
}

// Calls fn(key) for every member; false at top level when the value is null.
template <typename F>
bool readObject(JsonReader& r, std::string_view field, F&& fn) {
  // fn is called once per member and must consume that member's value. Every caller here either
  // reads it or calls skipValue, since otherwise the reader would be positioned wrongly for the
  // next key.
  if (!presentAs(r, field, Kind::Object)) return false;
  r.beginObject();
  bool first = true;
  std::string key;
  while (r.nextKey(first, key)) fn(key);
  return true;
}

template <typename F>
bool readArray(JsonReader& r, std::string_view field, F&& fn) {
  // fn is called once per element and must read exactly that element.
  if (!presentAs(r, field, Kind::Array)) return false;
  r.beginArray();
  bool first = true;
  while (r.nextElement(first)) fn();
  return true;
}

// Reads `key` when it is one of the voice members (see writeVoiceMembers).
template <typename V>
bool readVoiceMember(JsonReader& r, const std::string& key, V& v) {
  // Returning false leaves the caller to choose: readVoiceParamsInto skips the value, while
  // readRoles first checks for "name".
  if (key == "voiceKey") readField(r, "voiceKey", v.voiceKey);
  else if (key == "speed") readField(r, "speed", v.speed);
  else if (key == "pitch") readField(r, "pitch", v.pitch);
  else if (key == "volume") readField(r, "volume", v.volume);
  else return false;
  return true;
}

// Merges into v. Keys missing from the text keep v's earlier values, and a null record leaves all
// of v untouched, which decodeVoiceParams relies on for partial patches.
void readVoiceParamsInto(JsonReader& r, std::string_view field, VoiceParams& v) {
  readObject(r, field, [&](const std::string& key) {
    if (!readVoiceMember(r, key, v)) r.skipValue();
  });
}

// *textGiven is set as soon as a "text" key is seen, even when its value is null. In that case
// c.text keeps what it held, and applyDelta then takes that value as the sent text.
void readCellInto(JsonReader& r, std::string_view field, Cell& c, bool* textGiven = nullptr) {
  readObject(r, field, [&](const std::string& key) {
    if (key == "id") {
      readField(r, "id", c.id);
    } else if (key == "text") {
      readField(r, "text", c.text);
      if (textGiven) *textGiven = true;
    } else if (key == "type") {
      readField(r, "type", c.type);
    } else if (key == "voiceParams") {
      // Unlike scalar fields, a null here removes the cell's voice. An object merges into the
      // existing voice, or into a fresh one when the cell has none.
      if (r.peek() == Kind::Null) {
        r.readNull();
        c.voiceParams.reset();
      } else {
        if (!c.voiceParams) c.voiceParams.emplace();
        readVoiceParamsInto(r, "voiceParams", *c.voiceParams);
      }
    } else if (key == "audioFile") {
      readField(r, "audioFile", c.audioFile);
    } else if (key == "status") {
      readField(r, "status", c.status);
    } else if (key == "role") {
      readField(r, "role", c.role);
    } else {
      r.skipValue();
    }
  });
}

// Decodes into a local list and replaces `out` whole. A null gives an absent list, and an array,
// even an empty one, gives a present one.
void readRoles(JsonReader& r, std::optional<std::vector<Role>>& out) {
  std::vector<Role> roles;
  if (!readArray(r, "roles", [&] {
        // The role is added before its value is read, so a null element still leaves a role with
        // default fields in the list.
        Role& role = roles.emplace_back();
        readObject(r, "roles", [&](const std::string& key) {
          if (key == "name") readField(r, "name", role.name);
          else if (!readVoiceMember(r, key, role)) r.skipValue();
        });
      })) {
    out.reset();
    return;
  }
  out = std::move(roles);
}

// finish runs after fn has read the value, so its checks cover whatever text follows. A
// JsonReadError is rethrown as std::runtime_error with the same message, and other exceptions pass
// through.
template <typename F>
auto decodeTop(std::string_view text, F&& fn) {
  try {
    JsonReader r(text);
    auto v = fn(r);
    r.finish();
    return v;
  } catch (const JsonReadError& e) {
    throw std::runtime_error(e.what());
  }
}

}  // namespace

// Decodes the whole record, but keeps only the cells at positions [lo, hi);
// the others are checked the same way and dropped. *total gets the cell count.
static FileData decodeFileDataWindow(std::string_view text, size_t lo, size_t hi, size_t* total) {
  return decodeTop(text, [&](JsonReader& r) {
    FileData d;
    readObject(r, "FileData", [&](const std::string& key) {
      if (key == "fileName") {
        readField(r, "fileName", d.fileName);
      } else if (key == "mode") {
        readField(r, "mode", d.mode);
      } else if (key == "roles") {
        readRoles(r, d.roles);
      } else if (key == "cells") {
        // Every element is decoded and type-checked. Only those whose position lies in [lo, hi)
        // are kept, so a bad cell outside the window still fails the whole decode.
        std::vector<Cell> cells;
        Cell scratch;
        size_t index = 0;
        const bool present = readArray(r, "cells", [&] {
          if (index >= lo && index < hi) {
            readCellInto(r, "cells", cells.emplace_back());
          } else {
            // Cleared so that each dropped cell is decoded from the same empty start as a kept
            // cell. Otherwise readCellInto would merge its voiceParams into the previous dropped
            // cell's voice.
            scratch.id.clear(), scratch.text.clear(), scratch.type.clear(), scratch.audioFile.clear();
            scratch.status.clear(), scratch.role.clear(), scratch.voiceParams.reset();
            readCellInto(r, "cells", scratch);
          }
          ++index;
        });
        // A null list gives absent cells and a count of 0. For lo=2, hi=5 and seven cells,
        // positions 2, 3 and 4 are kept and *total is 7. When "cells" is missing, *total is left
        // untouched.
        if (present) d.cells = std::move(cells);
        else d.cells.reset();
        if (total) *total = present ? index : 0;
      } else if (key == "defaultVoiceParams") {
        readVoiceParamsInto(r, "defaultVoiceParams", d.defaultVoiceParams);
      } else if (key == "originalMd5") {
        readField(r, "originalMd5", d.originalMd5);
      } else if (key == "sourcePath") {
        readField(r, "sourcePath", d.sourcePath);
      } else if (key == "sourceInProject") {
        // sourceInProject is optional: a null leaves it as it was, and a flag sets it.
        if (presentAs(r, "sourceInProject", Kind::Bool)) d.sourceInProject = r.readBool();
      } else if (key == "projectSource") {
        readField(r, "projectSource", d.projectSource);
      } else if (key == "updatedAt") {
        Kind k = r.peek();
        if (k == Kind::Null) {
          r.readNull();
        } else {
          if (k != Kind::String) typeError(r, k, "time", "updatedAt");
          std::string t = r.readString();
          auto ts = Timestamp::parse(t);
          if (!ts) r.fail("parsing time \"" + t + "\" as RFC 3339");
          d.updatedAt = *ts;
        }
      } else if (key == "scriptCapable") {
        // scriptCapable and detectedScript are read back, but skippedPages and missingOcrLanguages
        // fall to skipValue below.
        readField(r, "scriptCapable", d.scriptCapable);
      } else if (key == "detectedScript") {
        readField(r, "detectedScript", d.detectedScript);
      } else if (key == "dialogueType") {
        readField(r, "dialogueType", d.dialogueType);
      } else {
        r.skipValue();
      }
    });
    return d;
  });
}

FileData decodeFileData(std::string_view text) {
  // Some editors save a byte-order mark in front of UTF-8 text.
  if (text.starts_with("\xEF\xBB\xBF")) text.remove_prefix(3);
  // An upper bound of SIZE_MAX keeps every cell, and no count is wanted.
  return decodeFileDataWindow(text, 0, SIZE_MAX, nullptr);
}

VoiceParams decodeVoiceParams(std::string_view text) {
  // A top-level null yields a default VoiceParams, which applyVoicePatch treats as changing
  // nothing only if its key is empty and its numbers are 0.
  return decodeTop(text, [](JsonReader& r) {
    VoiceParams v;
    readVoiceParamsInto(r, "VoiceParams", v);
    return v;
  });
}

CellDelta decodeCellDelta(std::string_view text) {
  return decodeTop(text, [](JsonReader& r) {
    CellDelta d;
    readObject(r, "CellDelta", [&](const std::string& key) {
      // updated and textGiven are kept parallel, one flag per entry in the same order, because
      // applyDelta looks up textGiven by an entry's position in updated. A repeated key replaces
      // the earlier lists, and a null leaves both empty.
      if (key == "updated") {
        d.updated.clear();
        d.textGiven.clear();
        readArray(r, "updated", [&] {
          bool given = false;
          readCellInto(r, "updated", d.updated.emplace_back(), &given);
          d.textGiven.push_back(given);
        });
      } else if (key == "inserted") {
        d.inserted.clear();
        readArray(r, "inserted", [&] {
          // The entry is added before its value is read. A null element therefore inserts a
          // default cell with an empty afterId, which applyDelta places first.
          CellInsert& ins = d.inserted.emplace_back();
          readObject(r, "inserted", [&](const std::string& k) {
            if (k == "cell") readCellInto(r, "cell", ins.cell);
            else if (k == "afterId") readField(r, "afterId", ins.afterId);
            else r.skipValue();
          });
        });
      } else if (key == "deleted") {
        d.deleted.clear();
        readArray(r, "deleted", [&] {
          std::string id;
          // A null element still adds an id: the empty string.
          readField(r, "deleted", id);
          d.deleted.push_back(std::move(id));
        });
      } else {
        r.skipValue();
      }
    });
    return d;
  });
}

}  // namespace pell
