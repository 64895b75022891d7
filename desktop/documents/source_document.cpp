// Reading a source document: regular files of real file systems only, within a bound.
#include "documents/source_document.h"

#include <sys/stat.h>

#include <algorithm>
#include <charconv>
#include <filesystem>
#include <iterator>
#include <optional>
#include <set>
#include <vector>

#include "base/file_digest.h"
#include "base/json_writer.h"
#include "base/log.h"
#include "base/paths.h"
#include "base/random.h"
#include "core/bindings.h"
#include "core/project_layout.h"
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

// One remembered choice: the project's folder as opened and the identity the
// project keeps. `project` is empty for a bare path an earlier version kept;
// `id` is empty for a choice made before projects kept an identity, which a
// project adopts when it first gets one (ensureProjectIdentity).
struct ChosenSource {
  std::string project, id, source;
  bool operator==(const ChosenSource&) const = default;
};

// The project a choice is remembered with: its folder's path, as opened.
static std::string projectKey(const stdfs::path& root) {
  const stdfs::path r = root.lexically_normal();
  return (r.has_filename() ? r : r.parent_path()).string();
}

static stdfs::path identityPath(const stdfs::path& root) { return projectMetaDir(root) / "project_id"; }

// The identity the project at `root` keeps; "" when it has none that reads
// (no file, a link, not 32 hexadecimal digits). Never fails.
static std::string readProjectIdentity(const stdfs::path& root) {
  try {
    std::string text = fs::RegularFile(identityPath(root), false).readAll(256);
    while (!text.empty() && (text.back() == '\n' || text.back() == '\r' || text.back() == ' ')) text.pop_back();
    if (text.size() != 32 ||
        !std::all_of(text.begin(), text.end(), [](char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'); }))
      return "";
    return text;
  } catch (const std::exception&) {
    return "";
  }
}

// Whether the folder `path` is the one at `root` (the same folder reached by
// another path, through a link).
static bool sameFolder(const stdfs::path& path, const stdfs::path& root) {
  struct stat a {
  }, b{};
  return ::stat(path.c_str(), &a) == 0 && ::stat(root.c_str(), &b) == 0 && a.st_dev == b.st_dev && a.st_ino == b.st_ino;
}

// A bounded look at a project's data files: at most this many, each at most
// this far from its end, where the writer puts `sourcePath` after the cells.
constexpr size_t kMaxScannedDataFiles = 2000;
constexpr uint64_t kScannedTailBytes = 32 * 1024;

// The sources the data files of the project at `root` name (normalized
// absolute paths), as far as the bounded look finds them; nullopt when the
// project cannot be reached (its folder, or its files folder that exists,
// cannot be read: an unplugged disk). Never fails.
static std::optional<std::set<std::string>> namedSources(const stdfs::path& root) {
  std::set<std::string> out;
  std::error_code ec;
  if (!stdfs::is_directory(root, ec)) return std::nullopt;
  size_t seen = 0;
  constexpr std::string_view key = "\n  \"sourcePath\": ";
  stdfs::directory_iterator it(projectFilesDir(root), ec), end;
  if (ec) return ec == std::errc::no_such_file_or_directory ? std::optional(out) : std::nullopt;
  for (; !ec && it != end && seen < kMaxScannedDataFiles; it.increment(ec)) {
    const std::string n = it->path().filename().string();
    if (n.size() <= 5 || !n.ends_with(".json")) continue;
    ++seen;
    try {
      const std::string tail = fs::RegularFile(it->path(), false).readTail(kScannedTailBytes);
      const size_t at = tail.rfind(key);
      if (at == std::string::npos) continue;
      std::string_view value = std::string_view(tail).substr(at + key.size());
      value = value.substr(0, value.find('\n'));
      if (value.ends_with(",")) value.remove_suffix(1);
      const json v = json::parse(value, nullptr, false);
      if (!v.is_string()) continue;
      const stdfs::path p = stdfs::path(v.get<std::string>());
      if (p.is_absolute()) out.insert(p.lexically_normal().string());
    } catch (const std::exception&) {
    }
  }
  return out;
}

// The remembered choices as read; a file that does not decode is marked damaged.
static std::vector<ChosenSource> decodeChosen(StateFile& file) {
  std::vector<ChosenSource> out;
  const json doc = decodeStateJson(file, json::value_t::array);
  for (const auto& v : doc) {
    if (v.is_string()) {
      out.push_back({"", "", v.get<std::string>()});
      continue;
    }
    if (!v.is_object()) continue;
    auto p = v.find("project"), s = v.find("source"), id = v.find("id");
    if (p == v.end() || s == v.end() || !p->is_string() || !s->is_string()) continue;
    if (id != v.end() && !id->is_string()) continue;
    out.push_back({p->get<std::string>(), id != v.end() ? id->get<std::string>() : "", s->get<std::string>()});
  }
  if (out.size() != doc.size()) file.markDamaged("an entry is not a chosen source");
  return out;
}

static std::string encodeChosen(const std::vector<ChosenSource>& entries) {
  json arr = json::array();
  for (const auto& e : entries) {
    if (e.project.empty()) arr.push_back(e.source);  // an earlier version's entry stays as it was
    else if (e.id.empty()) arr.push_back(json{{"project", e.project}, {"source", e.source}});
    else arr.push_back(json{{"project", e.project}, {"id", e.id}, {"source", e.source}});
  }
  return dumpIndented(arr);
}

void attachBareChosenSources(App* app, const std::vector<std::string>& projects) {
  const stdfs::path list = chosenSourcesPath();
  if (list.empty()) return;
  StateFile before = readStateFile(list, kMaxListStateBytes);
  const std::vector<ChosenSource> entries = decodeChosen(before);
  // A damaged list is kept aside by the next import that writes it, as ever.
  if (before.damaged()) return;
  if (std::none_of(entries.begin(), entries.end(), [](const ChosenSource& e) { return e.project.empty(); })) return;
  // Each project of the recent list, with the sources its data files name
  // (none when it cannot be reached now).
  struct Recent {
    std::string key, id;
    std::optional<std::set<std::string>> named;
  };
  std::vector<Recent> recent;
  for (const auto& p : projects) {
    if (p.empty() || std::any_of(recent.begin(), recent.end(), [&](const Recent& r) { return r.key == projectKey(p); }))
      continue;
    recent.push_back({projectKey(p), readProjectIdentity(p), namedSources(p)});
  }
  std::vector<ChosenSource> out, kept;
  // Newest first: what falls past the bound is the oldest.
  auto add = [&](ChosenSource e) {
    if (out.size() < kMaxChosenSources && std::find(out.begin(), out.end(), e) == out.end())
      out.push_back(std::move(e));
  };
  size_t bare = 0, given = 0;
  for (const auto& e : entries) {
    if (!e.project.empty()) {
      add(e);
      continue;
    }
    ++bare;
    // Only to the projects that have a document of that source: one that
    // never named it never asks for it.
    const std::string source = stdfs::path(e.source).lexically_normal().string();
    for (const auto& r : recent) {
      if (sourceInProject(r.key, e.source)) continue;
      if (!r.named) {
        // Not reachable now: kept for its folder, taken only once the project
        // is back and names it. After the choices known to be made.
        kept.push_back({r.key, "", e.source});
      } else if (r.named->count(source)) {
        add({r.key, r.id, e.source});
        ++given;
      }
    }
  }
  const size_t certain = out.size();
  for (auto& e : kept) add(std::move(e));
  try {
    replaceStateFile(app, before, encodeChosen(out), "the list of chosen source documents");
    log::always(
        "[Import] {} source(s) an earlier version remembered without their project are given to the projects of the "
        "recent list whose documents name them ({} choice(s)), and kept for those that cannot be reached now ({}); "
        "the list now holds {} choice(s)",
        bare, given, out.size() - certain, out.size());
  } catch (const std::exception& e) {
    log::always("[Import] the sources chosen with an earlier version are left as they were: {}", e.what());
  }
}

std::string ensureProjectIdentity(App* app, const stdfs::path& root) {
  if (std::string id = readProjectIdentity(root); !id.empty()) return id;
  const std::string id = random::hex(16);
  try {
    fs::writeFileAtomic(identityPath(root), id + "\n", 0644);
  } catch (const std::exception& e) {
    throw std::runtime_error("the project's identity cannot be kept in " + identityPath(root).string() + " (" +
                             e.what() + ")");
  }
  // Choices remembered with this folder's path before the project kept an
  // identity become its own, where one of its documents names the source: a
  // project made later at the path of one that moved away takes none.
  const stdfs::path list = chosenSourcesPath();
  if (list.empty()) return id;
  StateFile before = readStateFile(list, kMaxListStateBytes);
  std::vector<ChosenSource> entries = decodeChosen(before);
  if (before.damaged()) return id;
  const std::string key = projectKey(root);
  std::set<std::string> named;
  bool scanned = false, adopted = false;
  for (auto& e : entries) {
    if (e.project != key || !e.id.empty()) continue;
    if (!scanned) named = namedSources(root).value_or(std::set<std::string>()), scanned = true;
    if (!named.count(stdfs::path(e.source).lexically_normal().string())) continue;
    e.id = id;
    adopted = true;
  }
  if (!adopted) return id;
  try {
    replaceStateFile(app, before, encodeChosen(entries), "the list of chosen source documents");
  } catch (const std::exception& e) {
    log::always("[Import] the sources chosen for {} are not given its identity: {}", key, e.what());
  }
  return id;
}

void rememberChosenSource(App* app, const stdfs::path& root, const stdfs::path& source) {
  if (!source.is_absolute()) return;
  const stdfs::path path = source.lexically_normal();
  if (sourceInProject(root, path)) return;  // a document of the project folder is its own source
  const stdfs::path list = chosenSourcesPath();
  bool known = false;
  try {
    if (list.empty()) throw std::runtime_error("there is no application data folder");
    const ChosenSource chosen{projectKey(root), ensureProjectIdentity(app, root), path.string()};
    StateFile before = readStateFile(list, kMaxListStateBytes);
    std::vector<ChosenSource> entries = decodeChosen(before);
    known = std::find(entries.begin(), entries.end(), chosen) != entries.end();
    std::erase(entries, chosen);
    entries.insert(entries.begin(), chosen);
    if (entries.size() > kMaxChosenSources) entries.resize(kMaxChosenSources);
    fs::ensureDir(list.parent_path());
    replaceStateFile(app, before, encodeChosen(entries), "the list of chosen source documents");
  } catch (const std::exception& e) {
    if (!known) throw OpError(e.what());
    // Still remembered, only not moved to the front of the list.
    log::always("[Import] the chosen source {} is not moved up in the list: {}", JsonWriter::quoted(path.string()),
                e.what());
  }
}

void carryMovedChoices(App* app, const stdfs::path& root, const std::vector<std::string>& known) {
  const std::string id = readProjectIdentity(root);
  const stdfs::path list = chosenSourcesPath();
  if (id.empty() || list.empty()) return;
  StateFile before = readStateFile(list, kMaxListStateBytes);
  std::vector<ChosenSource> entries = decodeChosen(before);
  if (before.damaged()) return;
  const std::string key = projectKey(root);
  // The other folders choices of this identity were made in: those it left,
  // and whether one still holds it.
  std::set<std::string> seen, left;
  bool elsewhere = false;
  for (const auto& e : entries) {
    if (e.id != id || e.project == key || !seen.insert(e.project).second || sameFolder(e.project, root)) continue;
    if (readProjectIdentity(e.project) == id) elsewhere = true;
    else left.insert(e.project);
  }
  if (left.empty()) return;
  for (const auto& folder : known) {
    if (elsewhere) break;
    if (folder.empty()) continue;
    const std::string k = projectKey(folder);
    if (k == key || left.count(k) || sameFolder(k, root)) continue;
    elsewhere = readProjectIdentity(k) == id;
  }
  if (elsewhere) {
    log::always(
        "[Import] the sources chosen for this project in {} folder(s) it left are not carried to {}: another "
        "folder holds the same project",
        left.size(), key);
    return;
  }
  std::vector<ChosenSource> out;
  size_t carried = 0;
  for (auto e : entries) {
    if (e.id == id && left.count(e.project)) e.project = key, ++carried;
    if (std::find(out.begin(), out.end(), e) == out.end()) out.push_back(std::move(e));
  }
  try {
    replaceStateFile(app, before, encodeChosen(out), "the list of chosen source documents");
    log::always("[Import] {} source(s) chosen for this project where it stood before are carried to {}", carried, key);
  } catch (const std::exception& e) {
    log::always("[Import] the sources chosen for this project where it stood before are not carried to {}: {}", key,
                e.what());
  }
}

// What the list says of `source` for the project at `root`, and for
// OtherFolder the folder it was chosen in.
static std::pair<SourceChoice, std::string> choiceFor(const stdfs::path& root, const stdfs::path& source) {
  std::pair<SourceChoice, std::string> found{SourceChoice::Unknown, ""};
  if (!source.is_absolute()) return found;
  const stdfs::path list = chosenSourcesPath();
  if (list.empty()) return found;
  StateFile file = readStateFile(list, kMaxListStateBytes);
  const std::string wanted = source.lexically_normal().string();
  const std::string project = projectKey(root);
  // A choice belongs to a project by the identity it keeps and the folder it
  // was made in (carried along when the project moved), never by its path or
  // its identity alone: another project made later at that path, and a copy
  // (which shows the identity), are not the one that chose.
  const std::string id = readProjectIdentity(root);
  for (const auto& e : decodeChosen(file)) {
    if (e.source != wanted) continue;
    if (e.project.empty()) {
      if (found.first != SourceChoice::OtherFolder) found = {SourceChoice::NoProject, ""};
    } else if (!id.empty() && e.id == id) {
      if (e.project == project || sameFolder(e.project, root)) return {SourceChoice::Chosen, e.project};
      found = {SourceChoice::OtherFolder, e.project};
    } else if (e.id.empty() && e.project == project) {
      continue;  // made at this path before projects kept an identity, and not adopted by this one
    } else if (found.first == SourceChoice::Unknown) {
      found = {SourceChoice::OtherProject, ""};
    }
  }
  return found;
}

SourceChoice sourceChoice(const stdfs::path& root, const stdfs::path& source) { return choiceFor(root, source).first; }

bool sourceInProject(const stdfs::path& root, const stdfs::path& source) {
  if (!source.is_absolute()) return false;
  const stdfs::path p = source.lexically_normal();
  const stdfs::path r = root.lexically_normal();
  const std::string name = p.filename().string();
  return !name.empty() && name != "." && name != ".." && p.parent_path() == (r.has_filename() ? r : r.parent_path());
}

bool linkLeadsOutOfProject(const stdfs::path& root, const stdfs::path& file) {
  struct stat st {};
  if (::lstat(file.c_str(), &st) != 0 || !S_ISLNK(st.st_mode)) return false;
  return !fs::isInside(root, file);
}

// Whether the file `file` of the project at `root` holds the bytes `md5`
// names (a link out of the project never does). Never fails.
static bool holdsBytes(const stdfs::path& root, const stdfs::path& file, const std::string& md5) {
  if (md5.empty() || linkLeadsOutOfProject(root, file)) return false;
  try {
    return sourceDocumentMd5(file.string()) == md5;
  } catch (const std::exception&) {
    return false;
  }
}

// Where the data file's record leads (documentSource without the check of links).
static DocumentSource recordedSource(const stdfs::path& root, std::string_view name, const FileData* data) {
  const DocumentSource own{root / std::string(name), ""};
  if (!data) return own;
  const std::string& stored = data->sourcePath;
  const std::optional<bool> inProject = data->sourceInProject;
  const stdfs::path n = stdfs::path(stored).lexically_normal();
  const std::string what = "the source of " + JsonWriter::quoted(std::string(name)) + ", ";
  const std::string again = "; import it again to follow it in this project";
  // A project file is the source of the document of its name only: a renamed
  // document keeps its old name's file, which is now another document's.
  auto projectFile = [&](const std::string& file) {
    if (file == name) return own;
    return DocumentSource{{},
                          what + (root / file).lexically_normal().string() +
                              ", is not read again: that file of the project folder is the source of the document " +
                              JsonWriter::quoted(file) + ", not of this one"};
  };
  if (inProject == true && n.has_filename()) return projectFile(n.filename().string());
  if (stored.empty() || !n.is_absolute()) {
    if (inProject != false) return own;
    return {{}, what + stored + ", is not read again: it lies outside the project folder and is not a full path"};
  }
  // An earlier version's record of a file in this folder (or this folder by another path).
  if (inProject != false && (sourceInProject(root, n) || sameFolder(n.parent_path(), root)))
    return projectFile(n.filename().string());
  const std::string notRead = what + n.string() + ", is not read again: ";
  DocumentSource none;
  switch (const auto [choice, folder] = choiceFor(root, n); choice) {
    case SourceChoice::Chosen: return {n, ""};
    case SourceChoice::OtherFolder:
      none.notFollowed = notRead + "it was chosen for an import into this project in the folder " + folder +
                         ", and is followed there only (a copy of a project takes none of its choices, nor does a "
                         "moved one while another folder holds the same project)" +
                         again;
      break;
    case SourceChoice::OtherProject:
      none.notFollowed = notRead + "it was chosen for an import into another project" + again;
      break;
    case SourceChoice::NoProject:
      none.notFollowed = notRead +
                         "it was chosen with an earlier version of the program, which did not note for which project" +
                         again;
      break;
    case SourceChoice::Unknown:
      none.notFollowed = notRead +
                         "it is not among the files chosen for imports into this project (a project from elsewhere, "
                         "or a choice no longer remembered: the list keeps the latest " +
                         std::to_string(kMaxChosenSources) + ")" + again;
      break;
  }
  // An earlier version did not note where the source was: the project file of
  // the document's name is its source only while it holds the very bytes the
  // document was made from (a project moved or copied since), never a file
  // that merely shares the name of an outside source.
  if (inProject != false && holdsBytes(root, own.path, data->originalMd5)) return own;
  return none;
}

DocumentSource documentSource(const stdfs::path& root, std::string_view name, const FileData* data) {
  DocumentSource out = recordedSource(root, name, data);
  // A project folder from elsewhere may hold a link to any file of the disk
  // under a document's name: what it leads to is never this project's text.
  if (!out.path.empty() && sourceInProject(root, out.path) && linkLeadsOutOfProject(root, out.path)) {
    out.notFollowed = "the source of " + JsonWriter::quoted(std::string(name)) + ", " + out.path.string() +
                      ", is not read: it is a link that leads outside the project folder";
    out.path.clear();
  }
  return out;
}

}  // namespace pell
