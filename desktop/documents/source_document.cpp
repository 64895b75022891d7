// Reading a source document: regular files of real file systems only, within a bound.
#include "documents/source_document.h"

#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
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
#include "core/app.h"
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

// The path of `source` (absolute, normalized) relative to the project folder
// `root` when it lies under it, by its path or through a folder that is the
// project's (opened by another path); "" otherwise. Never fails.
static std::string relativeUnder(const stdfs::path& root, const stdfs::path& source) {
  if (!source.is_absolute()) return "";
  const stdfs::path p = source.lexically_normal();
  const stdfs::path r = stdfs::path(projectKey(root));
  stdfs::path rel;
  auto pit = p.begin();
  bool under = true;
  for (auto rit = r.begin(); rit != r.end(); ++rit, ++pit) {
    if (rit->empty()) break;  // a trailing separator
    if (pit == p.end() || *rit != *pit) {
      under = false;
      break;
    }
  }
  if (under) {
    for (; pit != p.end(); ++pit) rel /= *pit;
  } else {
    // Bounded: a path has few folders above it.
    int depth = 0;
    for (stdfs::path a = p.parent_path(); a.has_relative_path() && depth < 64; a = a.parent_path(), ++depth) {
      if (sameFolder(a, root)) {
        rel = p.lexically_relative(a);
        break;
      }
    }
  }
  if (rel.empty()) return "";
  for (const auto& part : rel)
    if (part.empty() || part == "." || part == "..") return "";
  return rel.generic_string();
}

// Whether `rel` is a path a record may name inside the project folder: relative,
// without "." or ".." (a crafted record names no file beside the project).
static bool validProjectSource(const std::string& rel) {
  const stdfs::path p(rel);
  if (rel.empty() || p.is_absolute() || p.has_root_name() || p.has_root_directory()) return false;
  for (const auto& part : p)
    if (part.empty() || part == "." || part == "..") return false;
  return true;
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
  // A file of the project folder, in it or below it, is followed there.
  if (sourceInProject(root, path) || !projectSourceOf(root, path).empty()) return;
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

// Whether the folder at `folder` holds the project of identity `id`, now.
enum class Holding { Holds, Not, Unreachable };
static Holding holding(const stdfs::path& folder, const std::string& id) {
  struct stat st {};
  if (::stat(folder.c_str(), &st) != 0) {
    if (errno != ENOENT) return Holding::Unreachable;
    // Gone only from a folder that is there and can be read: a missing
    // parent, or an empty one (a disk's mount point while it is unplugged),
    // says nothing of where the project is.
    const stdfs::path parent = stdfs::path(projectKey(folder)).parent_path();
    std::error_code ec;
    stdfs::directory_iterator it(parent, ec);
    if (ec || it == stdfs::directory_iterator()) return Holding::Unreachable;
    return Holding::Not;
  }
  if (!S_ISDIR(st.st_mode)) return Holding::Not;
  const stdfs::path file = identityPath(folder);
  if (::lstat(file.c_str(), &st) != 0) return errno == ENOENT || errno == ENOTDIR ? Holding::Not : Holding::Unreachable;
  if (!S_ISREG(st.st_mode)) return Holding::Not;
  try {
    fs::RegularFile(file, false).readAll(256);
  } catch (const std::exception&) {
    return Holding::Unreachable;
  }
  return readProjectIdentity(folder) == id ? Holding::Holds : Holding::Not;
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
  // those that still hold it, and those that cannot be reached now (an
  // unplugged disk), which are neither left nor holding.
  std::set<std::string> seen, left, holders, unreachable;
  bool own = false;
  for (const auto& e : entries) {
    if (e.id != id) continue;
    if (e.project == key || sameFolder(e.project, root)) {
      own = true;
      continue;
    }
    if (!seen.insert(e.project).second) continue;
    switch (holding(e.project, id)) {
      case Holding::Holds: holders.insert(e.project); break;
      case Holding::Not: left.insert(e.project); break;
      case Holding::Unreachable: unreachable.insert(e.project); break;
    }
  }
  // The recent projects: one of them may hold the identity without a choice
  // made there (the original of a copy, before any import from outside).
  for (const auto& folder : known) {
    if (folder.empty()) continue;
    const std::string k = projectKey(folder);
    if (k == key || seen.count(k) || sameFolder(k, root)) continue;
    seen.insert(k);
    if (holding(k, id) == Holding::Holds) holders.insert(k);
  }
  if (!unreachable.empty()) {
    log::always(
        "[Import] the sources chosen for this project are not carried to {}, nor is it told from a copy: {} folder(s) "
        "they were chosen in cannot be reached now",
        key, unreachable.size());
    return;
  }
  if (!holders.empty()) {
    if (!own && left.empty()) {
      // Another folder holds the project where it was opened or chose its
      // sources: this one is a copy, and from now on a project of its own,
      // so that a later move of the original meets no second holder.
      try {
        const std::string mine = random::hex(16);
        fs::writeFileAtomic(identityPath(root), mine + "\n", 0644);
        log::always("[Import] {} holds a copy of the project in {}: it is given an identity of its own", key,
                    *holders.begin());
      } catch (const std::exception& e) {
        log::always("[Import] {} holds a copy of the project in {}, and cannot be given an identity of its own: {}",
                    key, *holders.begin(), e.what());
      }
      return;
    }
    if (!left.empty())
      log::always(
          "[Import] the sources chosen for this project in {} folder(s) it left are not carried to {}: another "
          "folder holds the same project",
          left.size(), key);
    return;
  }
  if (left.empty()) return;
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

std::string projectSourceOf(const stdfs::path& root, const stdfs::path& source) {
  std::string rel = relativeUnder(root, source);
  // Reached through a link that leads out of the folder: not the project's.
  if (!rel.empty() && !fs::isInside(root, source)) return "";
  return rel;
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
  // A source under the project folder, wherever the project is now.
  if (!data->projectSource.empty()) {
    if (!validProjectSource(data->projectSource))
      return {{}, what + data->projectSource + ", is not read again: it is not a path inside the project folder"};
    const stdfs::path rel(data->projectSource);
    if (std::next(rel.begin()) == rel.end()) return projectFile(data->projectSource);
    return {root / rel, ""};
  }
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
  if (!out.path.empty() && ((sourceInProject(root, out.path) && linkLeadsOutOfProject(root, out.path)) ||
                            (data && !data->projectSource.empty() && !fs::isInside(root, out.path)))) {
    out.notFollowed = "the source of " + JsonWriter::quoted(std::string(name)) + ", " + out.path.string() +
                      ", is not read: it is a link that leads outside the project folder";
    out.path.clear();
  }
  return out;
}

// The value of `key` as the data file writer puts it after the cells (two
// spaces in, one key a line), found in the end of the file `tail`.
static std::optional<json> tailField(const std::string& tail, std::string_view key) {
  const std::string marker = "\n  \"" + std::string(key) + "\": ";
  const size_t at = tail.rfind(marker);
  if (at == std::string::npos) return std::nullopt;
  std::string_view value = std::string_view(tail).substr(at + marker.size());
  value = value.substr(0, value.find('\n'));
  if (value.ends_with(",")) value.remove_suffix(1);
  json v = json::parse(value, nullptr, false);
  if (v.is_discarded()) return std::nullopt;
  return v;
}

// For an earlier version's record of a project moved since: the file of a
// subfolder of `root` at the stored path's place (its last folders and name,
// "sources/ch1.txt" for /old/book/sources/ch1.txt) that holds the very bytes
// `md5` the document was made from, as a path relative to `root`; "" when
// none does. Never fails.
static std::string subfolderHolding(const stdfs::path& root, const stdfs::path& stored, const std::string& md5) {
  if (md5.empty()) return "";
  std::vector<stdfs::path> parts;
  for (const auto& part : stored.relative_path()) parts.push_back(part);
  if (parts.size() < 2 || parts.size() > 64) return "";
  stdfs::path rel = parts.back();
  for (size_t i = parts.size() - 1; i-- > 0;) {
    rel = parts[i] / rel;
    const stdfs::path file = root / rel;
    // Never read through a link that leads out of the folder.
    if (fs::isInside(root, file) && holdsBytes(root, file, md5)) return rel.generic_string();
  }
  return "";
}

void settleSourceRecords(App* app, const stdfs::path& root) {
  if (!app) return;
  const std::string id = readProjectIdentity(root);
  std::vector<ChosenSource> entries;
  if (const stdfs::path list = chosenSourcesPath(); !list.empty()) {
    StateFile file = readStateFile(list, kMaxListStateBytes);
    entries = decodeChosen(file);
  }
  std::error_code ec;
  stdfs::directory_iterator it(projectFilesDir(root), ec), end;
  size_t seen = 0, settled = 0;
  for (; !ec && it != end && seen < kMaxScannedDataFiles; it.increment(ec)) {
    const std::string file = it->path().filename().string();
    if (file.size() <= 5 || !file.ends_with(".json")) continue;
    ++seen;
    const std::string name = file.substr(0, file.size() - 5);
    try {
      // Most records are settled already, or need nothing: told by the end of
      // the file, without reading the cells.
      const std::string tail = fs::RegularFile(it->path(), false).readTail(kScannedTailBytes);
      if (tailField(tail, "projectSource")) continue;
      const auto stored = tailField(tail, "sourcePath");
      if (!stored || !stored->is_string()) continue;
      const stdfs::path n = stdfs::path(stored->get<std::string>()).lexically_normal();
      if (!n.is_absolute()) continue;
      const auto inProject = tailField(tail, "sourceInProject");
      const bool earlier = !inProject || !inProject->is_boolean();
      if (!earlier && inProject->get<bool>()) continue;
      // Where the folder as opened holds the stored path, the source is that
      // file of the project.
      std::string rel = relativeUnder(root, n);
      if (rel.empty() && !earlier && !id.empty()) {
        // A file of a subfolder of the project, imported where it stood then
        // (the list notes that folder): the same file of this folder.
        for (const auto& e : entries)
          if (e.id == id && e.source == n.string() && !(rel = relativeUnder(e.project, n)).empty()) break;
      }
      if (rel.empty() && !earlier) continue;
      // Decided from the end of the file; the whole record is read only to be settled.
      std::optional<bool> direct;
      if (rel.empty()) {
        const auto md5 = tailField(tail, "originalMd5");
        const std::string made = md5 && md5->is_string() ? md5->get<std::string>() : "";
        if (choiceFor(root, n).first == SourceChoice::Chosen) {
          direct = false;  // an outside file chosen for this project
        } else if (holdsBytes(root, root / name, made)) {
          // The project's file of its name still holds the very bytes the
          // document was made from: the project moved or was copied since.
          rel = name;
          direct = true;
        } else if (rel = subfolderHolding(root, n, made); !rel.empty()) {
          direct = false;
        } else {
          continue;  // left to the record as it is
        }
      } else if (earlier) {
        direct = rel.find('/') == std::string::npos;
      }
      FileData d = loadFileData(*app, name);
      if (d.sourcePath != stored->get<std::string>() || !d.projectSource.empty()) continue;
      d.projectSource = rel;
      if (direct) d.sourceInProject = direct;
      resaveFileDataRecord(*app, std::move(d));
      ++settled;
    } catch (const std::exception& e) {
      log::always("[Import] where the source of {} lies is not noted in its record: {}", JsonWriter::quoted(name),
                  e.what());
    }
  }
  if (settled) log::always("[Import] {} document record(s) now note where their source lies in the project", settled);
}

}  // namespace pell
