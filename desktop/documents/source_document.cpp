// Reading a source document: regular files of real file systems only, within a bound.
#include "documents/source_document.h"

#include <algorithm>
#include <charconv>
#include <filesystem>
#include <iterator>
#include <vector>

#include "base/file_digest.h"
#include "base/json_writer.h"
#include "base/log.h"
#include "base/paths.h"
#include "core/state_files.h"

namespace pell {

namespace {

// "<path> is not a regular file (a FIFO)" -> "it is not a regular file (a FIFO)".
std::string clauseAfterPath(const std::string& what, const std::string& path) {
  if (what.size() > path.size() + 1 && what.compare(0, path.size(), path) == 0 && what[path.size()] == ' ')
    return "it " + what.substr(path.size() + 1);
  return what;
}

std::string sizeWithLimit(const fs::ReadError& e) {
  std::string size = humanSize(e.size);
  const std::string limit = humanSize(e.bound);
  if (size == limit) size = "over " + size;  // just past the bound rounds to it
  return size + "; the limit is " + limit;
}

// The text that names the document for a failure of reading it as a source.
fs::ReadError importError(const fs::ReadError& e, const std::string& path) {
  const std::string name = JsonWriter::quoted(std::filesystem::path(path).filename().string());
  switch (e.kind) {
    case fs::ReadError::Kind::NotRegular:
    case fs::ReadError::Kind::SystemFile:
      return fs::ReadError(e.kind, "cannot import " + name + ": " + clauseAfterPath(e.what(), path));
    case fs::ReadError::Kind::TooLarge:
      return fs::ReadError(e.kind, name + " is too large to import (" + sizeWithLimit(e) + ")", e.size, e.bound);
    default: return e;
  }
}

}  // namespace

std::string humanSize(uint64_t bytes) {
  static const char* const kUnits[] = {"KB", "MB", "GB", "TB"};
  if (bytes < 1024) return std::to_string(bytes) + " bytes";
  double v = static_cast<double>(bytes) / 1024.0;
  size_t unit = 0;
  while (v >= 1024.0 && unit + 1 < std::size(kUnits)) {
    v /= 1024.0;
    ++unit;
  }
  char buf[32];
  // One decimal below 10 ("1.5 GB"), whole numbers above ("128 MB").
  auto r = v < 9.95 ? std::to_chars(buf, buf + sizeof buf, v, std::chars_format::fixed, 1)
                    : std::to_chars(buf, buf + sizeof buf, v, std::chars_format::fixed, 0);
  return std::string(buf, r.ptr) + " " + kUnits[unit];
}

std::string sourceReadReason(const fs::ReadError& e, const std::string& path) {
  const std::string what = e.what();
  switch (e.kind) {
    case fs::ReadError::Kind::NotRegular:
    case fs::ReadError::Kind::SystemFile: return clauseAfterPath(what, path);
    case fs::ReadError::Kind::TooLarge: return "it is too large (" + sizeWithLimit(e) + ")";
    default:
      for (const char* verb : {"open ", "read "})
        if (const std::string prefix = verb + path + ": "; what.starts_with(prefix)) return what.substr(prefix.size());
      return what;
  }
}

std::string readSourceDocument(const std::string& path) {
  try {
    return fs::readRegularFile(path, kMaxSourceBytes);
  } catch (const fs::ReadError& e) {
    throw importError(e, path);
  }
}

void checkSourceDocument(const std::string& path) {
  try {
    fs::RegularFile file(path);
    if (file.size() > kMaxSourceBytes)
      throw fs::ReadError(fs::ReadError::Kind::TooLarge, "", file.size(), kMaxSourceBytes);
  } catch (const fs::ReadError& e) {
    throw importError(e, path);
  }
}

std::string sourceDocumentMd5(const std::string& path) { return digest::regularFileMd5(path, kMaxSourceBytes); }

// ---- where a document's source lies --------------------------------------

namespace stdfs = std::filesystem;

static stdfs::path chosenSourcesPath() {
  const stdfs::path data = paths::appDataPath();
  return data.empty() ? stdfs::path() : data / "chosen_sources.json";
}

// The remembered paths as read; a file that does not decode is marked damaged.
static std::vector<std::string> decodeChosen(StateFile& file) {
  std::vector<std::string> out;
  const json doc = decodeStateJson(file, json::value_t::array);
  for (const auto& v : doc)
    if (v.is_string()) out.push_back(v.get<std::string>());
  if (out.size() != doc.size()) file.markDamaged("an entry is not a path");
  return out;
}

void rememberChosenSource(App* app, const stdfs::path& root, const stdfs::path& source) {
  if (!source.is_absolute()) return;
  const stdfs::path path = source.lexically_normal();
  if (sourceInProject(root, path)) return;  // a document of the project folder is its own source
  const stdfs::path list = chosenSourcesPath();
  if (list.empty()) return;
  try {
    fs::ensureDir(list.parent_path());
    StateFile before = readStateFile(list, kMaxListStateBytes);
    std::vector<std::string> paths = decodeChosen(before);
    std::erase(paths, path.string());
    paths.insert(paths.begin(), path.string());
    if (paths.size() > kMaxChosenSources) paths.resize(kMaxChosenSources);
    json arr = json::array();
    for (const auto& p : paths) arr.push_back(p);
    replaceStateFile(app, before, dumpIndented(arr), "the list of chosen source documents");
  } catch (const std::exception& e) {
    log::always("[Import] the chosen source {} is not remembered: {}", JsonWriter::quoted(path.string()), e.what());
  }
}

bool userChoseSource(const stdfs::path& source) {
  if (!source.is_absolute()) return false;
  const stdfs::path list = chosenSourcesPath();
  if (list.empty()) return false;
  StateFile file = readStateFile(list, kMaxListStateBytes);
  const std::vector<std::string> paths = decodeChosen(file);
  const std::string wanted = source.lexically_normal().string();
  return std::find(paths.begin(), paths.end(), wanted) != paths.end();
}

bool sourceInProject(const stdfs::path& root, const stdfs::path& source) {
  if (!source.is_absolute()) return false;
  const stdfs::path p = source.lexically_normal();
  const stdfs::path r = root.lexically_normal();
  const std::string name = p.filename().string();
  return !name.empty() && name != "." && name != ".." && p.parent_path() == (r.has_filename() ? r : r.parent_path());
}

stdfs::path documentSource(const stdfs::path& root, std::string_view name, std::string_view stored, bool projectFiles) {
  const stdfs::path own = root / std::string(name);
  if (stored.empty()) return own;
  const stdfs::path p = stdfs::path(std::string(stored));
  if (!p.is_absolute()) return own;
  if (sourceInProject(root, p)) return projectFiles ? p.lexically_normal() : own;
  if (userChoseSource(p)) return p.lexically_normal();
  return own;
}

}  // namespace pell
