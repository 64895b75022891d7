#include "documents/cell_data.h"

#include <fcntl.h>
#include <openssl/evp.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstring>
#include <fstream>
#include <list>
#include <memory>
#include <mutex>
#include <unordered_map>
#include <unordered_set>

#include "app/app.h"
#include "base/fs.h"
#include "base/json_reader.h"
#include "base/json_writer.h"
#include "base/paths.h"
#include "base/utf8.h"
#include "shell/bindings.h"
#include "speech/resource_urls.h"

namespace pell {

namespace stdfs = std::filesystem;

// ---- encoding ------------------------------------------------------------

void writeVoiceParams(JsonWriter& w, const VoiceParams& v) {
  w.beginObject();
  w.key("voiceKey");
  w.string(v.voiceKey);
  w.key("speed");
  w.number(v.speed);
  w.key("pitch");
  w.number(v.pitch);
  w.key("volume");
  w.number(v.volume);
  w.endObject();
}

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
    w.key("voiceKey");
    w.string(r.voiceKey);
    w.key("speed");
    w.number(r.speed);
    w.key("pitch");
    w.number(r.pitch);
    w.key("volume");
    w.number(r.volume);
    w.endObject();
  }
  w.endArray();
}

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

static std::string encodeFileDataImpl(const FileData& d, bool indent, bool transient) {
  JsonWriter w(indent);
  w.beginObject();
  w.key("fileName");
  w.string(d.fileName);
  w.key("mode");
  w.string(d.mode);
  w.key("roles");
  writeRoles(w, d.roles);
  w.key("cells");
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
  w.endObject();
  return w.take();
}

std::string encodeFileData(const FileData& d, bool indent) { return encodeFileDataImpl(d, indent, true); }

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
// Go-like rules: unknown keys are skipped, null leaves a value as it is (and
// makes a list or a nested record absent), a value of the wrong kind fails.

namespace {

using Kind = JsonReader::Kind;

[[noreturn]] void typeError(JsonReader& r, Kind got, const char* want, std::string_view field) {
  r.fail(std::string("cannot decode ") + JsonReader::kindName(got) + " into field " + std::string(field) + " of type " +
         want);
}

void readStr(JsonReader& r, std::string_view field, std::string& out) {
  Kind k = r.peek();
  if (k == Kind::Null) return (void)r.readNull();
  if (k != Kind::String) typeError(r, k, "string", field);
  r.readString(out);
}

void readNum(JsonReader& r, std::string_view field, double& out) {
  Kind k = r.peek();
  if (k == Kind::Null) return (void)r.readNull();
  if (k != Kind::Number) typeError(r, k, "number", field);
  out = r.readNumber();
}

void readFlag(JsonReader& r, std::string_view field, bool& out) {
  Kind k = r.peek();
  if (k == Kind::Null) return (void)r.readNull();
  if (k != Kind::Bool) typeError(r, k, "bool", field);
  out = r.readBool();
}

// Calls fn(key) for every member; false at top level when the value is null.
template <typename F>
bool readObject(JsonReader& r, std::string_view field, F&& fn) {
  Kind k = r.peek();
  if (k == Kind::Null) {
    r.readNull();
    return false;
  }
  if (k != Kind::Object) typeError(r, k, "object", field);
  r.beginObject();
  bool first = true;
  std::string key;
  while (r.nextKey(first, key)) fn(key);
  return true;
}

template <typename F>
bool readArray(JsonReader& r, std::string_view field, F&& fn) {
  Kind k = r.peek();
  if (k == Kind::Null) {
    r.readNull();
    return false;
  }
  if (k != Kind::Array) typeError(r, k, "array", field);
  r.beginArray();
  bool first = true;
  while (r.nextElement(first)) fn();
  return true;
}

void readVoiceParamsInto(JsonReader& r, std::string_view field, VoiceParams& v) {
  readObject(r, field, [&](const std::string& key) {
    if (key == "voiceKey") readStr(r, "voiceKey", v.voiceKey);
    else if (key == "speed") readNum(r, "speed", v.speed);
    else if (key == "pitch") readNum(r, "pitch", v.pitch);
    else if (key == "volume") readNum(r, "volume", v.volume);
    else r.skipValue();
  });
}

void readCellInto(JsonReader& r, std::string_view field, Cell& c, bool* textGiven = nullptr) {
  readObject(r, field, [&](const std::string& key) {
    if (key == "id") {
      readStr(r, "id", c.id);
    } else if (key == "text") {
      readStr(r, "text", c.text);
      if (textGiven) *textGiven = true;
    } else if (key == "type") {
      readStr(r, "type", c.type);
    } else if (key == "voiceParams") {
      if (r.peek() == Kind::Null) {
        r.readNull();
        c.voiceParams.reset();
      } else {
        if (!c.voiceParams) c.voiceParams.emplace();
        readVoiceParamsInto(r, "voiceParams", *c.voiceParams);
      }
    } else if (key == "audioFile") {
      readStr(r, "audioFile", c.audioFile);
    } else if (key == "status") {
      readStr(r, "status", c.status);
    } else if (key == "role") {
      readStr(r, "role", c.role);
    } else {
      r.skipValue();
    }
  });
}

void readCells(JsonReader& r, std::string_view field, std::optional<std::vector<Cell>>& out) {
  std::vector<Cell> cells;
  if (!readArray(r, field, [&] {
        cells.emplace_back();
        readCellInto(r, field, cells.back());
      })) {
    out.reset();
    return;
  }
  out = std::move(cells);
}

void readRoles(JsonReader& r, std::optional<std::vector<Role>>& out) {
  std::vector<Role> roles;
  if (!readArray(r, "roles", [&] {
        Role& role = roles.emplace_back();
        readObject(r, "roles", [&](const std::string& key) {
          if (key == "name") readStr(r, "name", role.name);
          else if (key == "voiceKey") readStr(r, "voiceKey", role.voiceKey);
          else if (key == "speed") readNum(r, "speed", role.speed);
          else if (key == "pitch") readNum(r, "pitch", role.pitch);
          else if (key == "volume") readNum(r, "volume", role.volume);
          else r.skipValue();
        });
      })) {
    out.reset();
    return;
  }
  out = std::move(roles);
}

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
        readStr(r, "fileName", d.fileName);
      } else if (key == "mode") {
        readStr(r, "mode", d.mode);
      } else if (key == "roles") {
        readRoles(r, d.roles);
      } else if (key == "cells") {
        std::vector<Cell> cells;
        Cell scratch;
        size_t index = 0;
        const bool present = readArray(r, "cells", [&] {
          if (index >= lo && index < hi) {
            readCellInto(r, "cells", cells.emplace_back());
          } else {
            scratch.id.clear(), scratch.text.clear(), scratch.type.clear(), scratch.audioFile.clear();
            scratch.status.clear(), scratch.role.clear(), scratch.voiceParams.reset();
            readCellInto(r, "cells", scratch);
          }
          ++index;
        });
        if (present) d.cells = std::move(cells);
        else d.cells.reset();
        if (total) *total = present ? index : 0;
      } else if (key == "defaultVoiceParams") {
        readVoiceParamsInto(r, "defaultVoiceParams", d.defaultVoiceParams);
      } else if (key == "originalMd5") {
        readStr(r, "originalMd5", d.originalMd5);
      } else if (key == "sourcePath") {
        readStr(r, "sourcePath", d.sourcePath);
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
        readFlag(r, "scriptCapable", d.scriptCapable);
      } else if (key == "detectedScript") {
        readFlag(r, "detectedScript", d.detectedScript);
      } else if (key == "dialogueType") {
        readStr(r, "dialogueType", d.dialogueType);
      } else {
        r.skipValue();
      }
    });
    return d;
  });
}

FileData decodeFileData(std::string_view text) { return decodeFileDataWindow(text, 0, SIZE_MAX, nullptr); }

VoiceParams decodeVoiceParams(std::string_view text) {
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
          CellInsert& ins = d.inserted.emplace_back();
          readObject(r, "inserted", [&](const std::string& k) {
            if (k == "cell") readCellInto(r, "cell", ins.cell);
            else if (k == "afterId") readStr(r, "afterId", ins.afterId);
            else r.skipValue();
          });
        });
      } else if (key == "deleted") {
        d.deleted.clear();
        readArray(r, "deleted", [&] {
          std::string id;
          readStr(r, "deleted", id);
          d.deleted.push_back(std::move(id));
        });
      } else {
        r.skipValue();
      }
    });
    return d;
  });
}

// ---- names and paths -----------------------------------------------------

std::string sanitizeForPath(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (char c : text) {
    switch (c) {
      case '\\':
      case '/':
      case ':':
      case '*':
      case '?':
      case '"':
      case '<':
      case '>':
      case '|': c = '_'; break;
      case '\n':
      case '\r':
      case '\t': continue;
      default: break;
    }
    if (c == '_' && !out.empty() && out.back() == '_') continue;  // runs of "_" become one
    out.push_back(c);
  }
  size_t b = 0, e = out.size();
  auto trimmed = [](char c) { return c == ' ' || c == '.' || c == '_'; };
  while (b < e && trimmed(out[b])) ++b;
  while (e > b && trimmed(out[e - 1])) --e;
  if (b == e) return "_";
  return out.substr(b, e - b);
}

std::string pathExtension(std::string_view path) {
  for (size_t i = path.size(); i > 0; --i) {
    char c = path[i - 1];
    if (c == '/') break;
    if (c == '.') return std::string(path.substr(i - 1));
  }
  return "";
}

static std::string asciiLower(std::string_view s) {
  std::string out(s);
  for (char& c : out)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c + 32);
  return out;
}

std::string fileAudioDirName(std::string_view fileName) {
  std::string name = sanitizeForPath(fileName);
  if (asciiLower(pathExtension(fileName)) == ".epub") name += ".dir";
  return name;
}

std::string cellAudioName(int64_t index, std::string_view text) {
  std::string_view head = text.substr(0, utf8::prefixBytes(text, 10));
  std::string safe = sanitizeForPath(utf8::trimSpace(head));
  if (safe == "_") safe = "empty";
  std::string num = std::to_string(index + 1);
  if (num.size() < 5) num.insert(0, 5 - num.size(), '0');
  return num + "_" + safe;
}

std::string validateDocName(std::string_view name) {
  if (name.empty() || name == "." || name == ".." || name.find('/') != std::string_view::npos ||
      name.find('\0') != std::string_view::npos || name.size() + 5 > 255)
    return "invalid file name";
  return "";
}

static stdfs::path projectRoot(const App& app) { return stdfs::path(app.projectPath.get()).lexically_normal(); }

static stdfs::path cleanJoin(stdfs::path p) {
  p = p.lexically_normal();
  if (!p.has_filename() && p.has_parent_path() && p != p.root_path()) p = p.parent_path();
  return p;
}

stdfs::path filesMetaPath(const App& app) { return cleanJoin(projectRoot(app) / ".dravik_tts" / "files"); }
stdfs::path configPath(const App& app) { return cleanJoin(projectRoot(app) / ".dravik_tts" / ".project.json"); }
stdfs::path audioBasePath(const App& app) { return cleanJoin(projectRoot(app) / "dravik_audio"); }

stdfs::path fileDataPath(const App& app, std::string_view fileName) {
  return cleanJoin(filesMetaPath(app) / (std::string(fileName) + ".json"));
}

stdfs::path fileAudioDir(const App& app, std::string_view fileName) {
  return cleanJoin(audioBasePath(app) / fileAudioDirName(fileName));
}

stdfs::path recentPath() {
  stdfs::path dir = paths::appDataPath();
  if (!dir.empty()) fs::ensureDir(dir);
  return dir / "recent.json";
}

// ---- the cell data file --------------------------------------------------

// The checked path of a document's cell data file.
static stdfs::path checkedDataPath(const App& app, std::string_view fileName) {
  if (app.projectPath.empty()) throw std::runtime_error("no project open");
  if (std::string err = validateDocName(fileName); !err.empty()) throw std::runtime_error(err);
  stdfs::path p = fileDataPath(app, fileName);
  if (p.parent_path() != filesMetaPath(app)) throw std::runtime_error("invalid file name");
  return p;
}

namespace {

// What tells one version of a cell data file from another: every save renames
// a new file into place (a new inode), and other writers change size or time.
struct FileVersion {
  dev_t dev = 0;
  ino_t ino = 0;
  off_t size = -1;
  int64_t mtimeNs = 0;
  bool operator==(const FileVersion&) const = default;
};

FileVersion versionOf(const struct stat& st) {
  return {st.st_dev, st.st_ino, st.st_size, int64_t(st.st_mtim.tv_sec) * 1000000000 + st.st_mtim.tv_nsec};
}

// The documents read or written last, decoded, by path and file version: a
// large document's pages, and its reloads for edits, then cost no new parse
// of the whole file. Holds a few documents; the oldest goes first.
class DocumentCache {
 public:
  std::shared_ptr<const FileData> find(const std::string& path, const FileVersion& v) {
    std::lock_guard l(mu_);
    for (auto it = entries_.begin(); it != entries_.end(); ++it) {
      if (it->path != path) continue;
      if (!(it->version == v)) {
        entries_.erase(it);
        return nullptr;
      }
      entries_.splice(entries_.begin(), entries_, it);
      return entries_.front().data;
    }
    return nullptr;
  }
  void put(const std::string& path, const FileVersion& v, std::shared_ptr<const FileData> data) {
    std::lock_guard l(mu_);
    std::erase_if(entries_, [&](const Entry& e) { return e.path == path; });
    entries_.push_front({path, v, std::move(data)});
    if (entries_.size() > kDocuments) entries_.pop_back();
  }
  void drop(const std::string& path) {
    std::lock_guard l(mu_);
    std::erase_if(entries_, [&](const Entry& e) { return e.path == path; });
  }

 private:
  static constexpr size_t kDocuments = 3;
  struct Entry {
    std::string path;
    FileVersion version;
    std::shared_ptr<const FileData> data;
  };
  std::mutex mu_;
  std::list<Entry> entries_;
};

DocumentCache& documentCache() {
  static DocumentCache cache;
  return cache;
}

}  // namespace

// The decoded document at p: from the cache while the file is the version
// that was decoded, else read and decoded anew.
static std::shared_ptr<const FileData> loadShared(const stdfs::path& p) {
  int fd = ::open(p.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) throw std::runtime_error("open " + p.string() + ": " + std::strerror(errno));
  struct stat st {};
  const bool regular = ::fstat(fd, &st) == 0 && S_ISREG(st.st_mode);
  if (regular) {
    if (auto hit = documentCache().find(p.string(), versionOf(st))) {
      ::close(fd);
      return hit;
    }
  }
  std::string data;
  if (regular) data.reserve(static_cast<size_t>(st.st_size));
  char buf[1 << 16];
  for (;;) {
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      std::string err = "read " + p.string() + ": " + std::strerror(errno);
      ::close(fd);
      throw std::runtime_error(err);
    }
    if (n == 0) break;
    data.append(buf, static_cast<size_t>(n));
  }
  ::close(fd);
  auto doc = std::make_shared<const FileData>(decodeFileData(data));
  if (regular) documentCache().put(p.string(), versionOf(st), doc);
  return doc;
}

std::shared_ptr<const FileData> loadFileDataShared(const App& app, std::string_view fileName) {
  return loadShared(checkedDataPath(app, fileName));
}

FileData loadFileData(const App& app, std::string_view fileName) { return *loadFileDataShared(app, fileName); }

// Writes the file; answers its path and version (dev 0 when it cannot be read back).
static std::pair<stdfs::path, FileVersion> writeFileData(const App& app, FileData& d) {
  stdfs::path p = checkedDataPath(app, d.fileName);
  d.updatedAt = Timestamp::now();
  std::string bytes = encodeFileDataImpl(d, true, false);
  if (std::string err = fs::ensureDir(p.parent_path()); !err.empty()) throw std::runtime_error(err);
  documentCache().drop(p.string());
  if (std::string err = fs::writeFileAtomic(p, bytes, 0644); !err.empty()) throw std::runtime_error(err);
  struct stat st {};
  return {p, ::stat(p.c_str(), &st) == 0 ? versionOf(st) : FileVersion{}};
}

// The next load (an import's first page, an edit's reload) reads what was
// written from memory. What is kept is what a load would decode: the
// transient keys are never written.
static void keepWritten(const stdfs::path& p, const FileVersion& v, std::shared_ptr<FileData> d) {
  if (v.dev == 0 && v.ino == 0) return;
  d->detectedScript = false;
  d->dialogueType.clear();
  documentCache().put(p.string(), v, std::move(d));
}

void saveFileData(const App& app, FileData& d) {
  auto [p, v] = writeFileData(app, d);
  keepWritten(p, v, std::make_shared<FileData>(d));
}

void saveFileData(const App& app, FileData&& d) {
  auto [p, v] = writeFileData(app, d);
  keepWritten(p, v, std::make_shared<FileData>(std::move(d)));
}

std::string fileMD5(const stdfs::path& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return "";
  EVP_MD_CTX* ctx = EVP_MD_CTX_new();
  if (!ctx) return "";
  EVP_DigestInit_ex(ctx, EVP_md5(), nullptr);
  std::vector<char> buf(1 << 16);
  while (in) {
    in.read(buf.data(), static_cast<std::streamsize>(buf.size()));
    if (in.gcount() > 0) EVP_DigestUpdate(ctx, buf.data(), static_cast<size_t>(in.gcount()));
  }
  bool ok = !in.bad();
  unsigned char md[EVP_MAX_MD_SIZE];
  unsigned len = 0;
  EVP_DigestFinal_ex(ctx, md, &len);
  EVP_MD_CTX_free(ctx);
  if (!ok) return "";
  static const char* kHex = "0123456789abcdef";
  std::string out;
  for (unsigned i = 0; i < len; ++i) {
    out.push_back(kHex[md[i] >> 4]);
    out.push_back(kHex[md[i] & 15]);
  }
  return out;
}

// ---- edits and pages -----------------------------------------------------

bool isStoredCellStatus(std::string_view status) { return status == "idle" || status == "done" || status == "stale"; }

void applyDelta(FileData& d, const CellDelta& delta) {
  // An absent list stays absent unless something is inserted.
  if (!d.cells && delta.inserted.empty()) return;
  std::vector<Cell>& cells = d.cellList();
  if (!delta.deleted.empty()) {
    std::unordered_set<std::string_view> gone(delta.deleted.begin(), delta.deleted.end());
    std::erase_if(cells, [&](const Cell& c) { return gone.count(c.id) > 0; });
  }
  if (!delta.updated.empty()) {
    std::unordered_map<std::string_view, const Cell*> byId;
    for (const Cell& u : delta.updated) byId[u.id] = &u;  // a later entry wins
    for (Cell& c : cells) {
      auto it = byId.find(c.id);
      if (it == byId.end()) continue;
      const Cell& u = *it->second;
      if (!u.role.empty()) c.role = u.role;
      // A text that was sent is taken even when empty: an emptied cell must stay empty.
      const size_t at = static_cast<size_t>(&u - delta.updated.data());
      const bool textGiven = at < delta.textGiven.size() ? delta.textGiven[at] : !u.text.empty();
      if (textGiven) c.text = u.text;
      if (!u.type.empty()) c.type = u.type;
      // Marks of work running in the page ("generating", "error") are never stored.
      if (isStoredCellStatus(u.status)) c.status = u.status;
      if (u.voiceParams) c.voiceParams = u.voiceParams;
      if (!u.audioFile.empty()) c.audioFile = u.audioFile;
    }
  }
  for (const CellInsert& ins : delta.inserted) {
    Cell cell = ins.cell;
    if (!cell.status.empty() && !isStoredCellStatus(cell.status)) cell.status = "idle";
    if (ins.afterId.empty()) {
      cells.insert(cells.begin(), std::move(cell));
      continue;
    }
    auto it = std::find_if(cells.begin(), cells.end(), [&](const Cell& c) { return c.id == ins.afterId; });
    if (it == cells.end()) cells.push_back(std::move(cell));
    else cells.insert(it + 1, std::move(cell));
  }
}

ChunkResponse getFileChunk(App& app, const std::string& fileName, int64_t offset, int64_t limit) {
  if (offset < 0 || limit < 0) throw OpError("invalid range");
  std::lock_guard lock(app.mu);
  // Only the asked cells are kept; the rest of the file is still checked.
  const size_t lo = static_cast<size_t>(offset);
  const size_t hi = limit > INT64_MAX - offset ? SIZE_MAX : static_cast<size_t>(offset + limit);
  std::shared_ptr<const FileData> d;
  try {
    d = loadFileDataShared(app, fileName);
  } catch (const std::exception& e) {
    throw OpError(e.what());
  }
  ChunkResponse r;
  r.total = static_cast<int64_t>(d->cellCount());
  r.offset = offset;
  r.limit = limit;
  if (offset >= r.total) return r;
  const int64_t end = limit > r.total - offset ? r.total : offset + limit;
  r.hasMore = r.total > end;
  r.cells.assign(d->cells->begin() + static_cast<ptrdiff_t>(lo), d->cells->begin() + end);
  ResourceResolver resolver = newResourceResolver(app);
  CellAudioResources res = fillCellAudioResources(r.cells, resolver);
  r.audioUrls = std::move(res.audioUrls);
  r.audioExists = std::move(res.audioExists);
  return r;
}

void saveCellsDelta(App& app, const std::string& fileName, const std::string& deltaText) {
  std::lock_guard lock(app.mu);
  CellDelta delta;
  try {
    delta = decodeCellDelta(deltaText);
  } catch (const std::exception& e) {
    throw OpError(std::string("invalid delta JSON: ") + e.what());
  }
  FileData d;
  try {
    d = loadFileData(app, fileName);
  } catch (const std::exception& e) {
    throw OpError(std::string("failed to load file data: ") + e.what());
  }
  applyDelta(d, delta);
  try {
    saveFileData(app, std::move(d));
  } catch (const std::exception& e) {
    throw OpError(e.what());
  }
}

FileData saveFileDataOp(App& app, const std::string& data) {
  std::lock_guard lock(app.mu);
  FileData d;
  try {
    d = decodeFileData(data);
    saveFileData(app, d);
  } catch (const std::exception& e) {
    throw OpError(e.what());
  }
  return d;
}

void setFileVoice(App& app, const std::string& fileName, const std::string& patchText) {
  std::lock_guard lock(app.mu);
  VoiceParams patch;
  try {
    patch = decodeVoiceParams(patchText);
  } catch (const std::exception& e) {
    throw OpError(std::string("invalid patch JSON: ") + e.what());
  }
  FileData d;
  try {
    d = loadFileData(app, fileName);
  } catch (const std::exception& e) {
    throw OpError(std::string("failed to load file data: ") + e.what());
  }
  VoiceParams& def = d.defaultVoiceParams;
  if (!patch.voiceKey.empty()) def.voiceKey = patch.voiceKey;
  if (patch.speed != 0) def.speed = patch.speed;
  if (patch.pitch != 0) def.pitch = patch.pitch;
  if (patch.volume != 0) def.volume = patch.volume;
  if (d.cells) {
    for (Cell& c : *d.cells) {
      if (!c.voiceParams) c.voiceParams = VoiceParams::neutral();
      VoiceParams& v = *c.voiceParams;
      bool changed = false;
      if (!patch.voiceKey.empty() && patch.voiceKey != v.voiceKey) v.voiceKey = patch.voiceKey, changed = true;
      if (patch.speed != 0 && patch.speed != v.speed) v.speed = patch.speed, changed = true;
      if (patch.pitch != 0 && patch.pitch != v.pitch) v.pitch = patch.pitch, changed = true;
      if (patch.volume != 0 && patch.volume != v.volume) v.volume = patch.volume, changed = true;
      if (changed && c.status == "done") c.status = "stale";
    }
  }
  try {
    saveFileData(app, std::move(d));
  } catch (const std::exception& e) {
    throw OpError(e.what());
  }
}

FileTaskMeta getFileTaskMeta(App& app, const std::string& fileName) {
  std::lock_guard lock(app.mu);
  std::shared_ptr<const FileData> shared;
  try {
    shared = loadFileDataShared(app, fileName);
  } catch (const std::exception& e) {
    throw OpError(e.what());
  }
  const FileData& d = *shared;
  FileTaskMeta m;
  m.fileName = d.fileName;
  m.sourcePath = d.sourcePath;
  m.mode = d.mode;
  m.roles = d.roles;
  m.totalCells = static_cast<int64_t>(d.cellCount());
  const bool script = d.mode == "script";
  if (script) {
    m.hasVoice = d.roles && !d.roles->empty() &&
                 std::all_of(d.roles->begin(), d.roles->end(), [](const Role& r) { return !r.voiceKey.empty(); });
  }
  if (d.cells) {
    for (const Cell& c : *d.cells) {
      m.totalChars += static_cast<int64_t>(c.text.size());
      if (c.status == "done") ++m.generatedCells;
      if (!script && c.voiceParams && !c.voiceParams->voiceKey.empty()) {
        ++m.voiceKeyCount[c.voiceParams->voiceKey];
        m.hasVoice = true;
      }
    }
  }
  for (const auto& kv : m.voiceKeyCount) m.voiceKeys.push_back(kv.first);
  return m;
}

void bindFileData(Bindings& b) {
  b.add("GetFileChunk", [](App& app, std::string name, int64_t offset, int64_t limit) {
    return json::parse(encodeChunkResponse(getFileChunk(app, name, offset, limit)));
  });
  b.add("SaveCellsDelta", [](App& app, std::string name, std::string delta) { saveCellsDelta(app, name, delta); });
  b.add("SaveFileData",
        [](App& app, std::string data) { return json::parse(encodeFileData(saveFileDataOp(app, data), false)); });
  b.add("SetFileVoice", [](App& app, std::string name, std::string patch) { setFileVoice(app, name, patch); });
  b.add("GetFileTaskMeta",
        [](App& app, std::string name) { return json::parse(encodeFileTaskMeta(getFileTaskMeta(app, name))); });
}

}  // namespace pell
