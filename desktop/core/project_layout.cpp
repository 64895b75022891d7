// The project folder layout and the names of documents' audio folders and files.
#include "core/project_layout.h"

#include <utility>

#include "base/fs.h"
#include "base/paths.h"
#include "base/utf8.h"
#include "core/app.h"
#include "core/bindings.h"

namespace pell {

namespace stdfs = std::filesystem;

// Forbidden characters become "_", tabs and line breaks are dropped, runs of "_" merge, then
// spaces, dots and "_" are trimmed from both ends: "a/b:c." gives "a_b_c".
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
    // Underscores already in the text merge too, so "a__b" gives "a_b".
    if (c == '_' && !out.empty() && out.back() == '_') continue;  // runs of "_" become one
    out.push_back(c);
  }
  size_t b = 0, e = out.size();
  auto trimmed = [](char c) { return c == ' ' || c == '.' || c == '_'; };
  while (b < e && trimmed(out[b])) ++b;
  while (e > b && trimmed(out[e - 1])) --e;
  // Text that trims away entirely ("..", "", "***") gives "_", so the result is never empty, "."
  // or "..".
  if (b == e) return "_";
  return out.substr(b, e - b);
}

std::string pathExtension(std::string_view path) {
  // The scan stops at the last "/": "v2.d/file" has no extension, "a.tar.gz" gives ".gz", and
  // ".bashrc" counts as all extension.
  for (size_t i = path.size(); i > 0; --i) {
    char c = path[i - 1];
    if (c == '/') break;
    if (c == '.') return std::string(path.substr(i - 1));
  }
  return "";
}

std::string fileAudioDirName(std::string_view fileName) {
  std::string name = sanitizeForPath(fileName);
  // The test lowercases, so "Book.EPUB" also gets ".dir".
  if (utf8::asciiLower(pathExtension(fileName)) == ".epub") name += ".dir";
  return name;
}

std::string cellAudioName(int64_t index, std::string_view text) {
  // prefixBytes gives the byte length of the first ten characters, so a multibyte character is
  // never split.
  std::string_view head = text.substr(0, utf8::prefixBytes(text, 10));
  std::string safe = sanitizeForPath(utf8::trimSpace(head));
  if (safe == "_") safe = "empty";
  std::string num = std::to_string(index + 1);
  // Index 0 with "Hello world" gives "00001_Hello worl"; past 99999 the number simply grows wider.
  if (num.size() < 5) num.insert(0, 5 - num.size(), '0');
  return num + "_" + safe;
}

bool validDocName(std::string_view name) {
  return !(name.empty() || name == "." || name == ".." || name.find('/') != std::string_view::npos ||
           name.find('\0') != std::string_view::npos || name.size() > kMaxDocNameBytes);
}

void checkDocName(std::string_view name) {
  if (validDocName(name)) return;
  // A file of the project folder may have a longer name than its data file can.
  if (name.size() > kMaxDocNameBytes && name.find('/') == std::string_view::npos &&
      name.find('\0') == std::string_view::npos)
    throw OpError("file name too long (" + std::to_string(name.size()) + " bytes; the limit is " +
                  std::to_string(kMaxDocNameBytes) + " bytes)");
  throw OpError("invalid file name");
}

// Normalized lexically only; links are not resolved here.
static stdfs::path projectRoot(const App& app) { return stdfs::path(app.projectPath.get()).lexically_normal(); }

static stdfs::path cleanJoin(stdfs::path p) {
  p = p.lexically_normal();
  // Drops the empty last element that normalizing leaves after a trailing "/", so "a/b/" becomes
  // "a/b"; the root stays as it is.
  if (!p.has_filename() && p.has_parent_path() && p != p.root_path()) p = p.parent_path();
  return p;
}

void checkInsideProject(const stdfs::path& root, const stdfs::path& path) {
  // An empty root, no project open, is refused like a path outside it.
  if (root.empty() || !fs::isInside(root, path))
    throw OpError(path.lexically_normal().string() + " leads outside the project folder through a link");
}

std::string currentProjectPath(App& app) { return app.projectPath.get(); }

namespace {
// One value per thread, so concurrent calls each see their own project.
thread_local std::string callProject;

std::string folderText(const std::string& path) {
  // "/p/x/" and "/p/x" compare equal; "/" keeps its slash.
  std::string p = stdfs::path(path).lexically_normal().string();
  while (p.size() > 1 && p.back() == '/') p.pop_back();
  return p;
}
}  // namespace

// The outer value is kept and restored by the destructor, so nested scopes unwind in order.
CallProjectScope::CallProjectScope(std::string project) : before_(std::exchange(callProject, std::move(project))) {}
CallProjectScope::~CallProjectScope() { callProject = std::move(before_); }

void checkCallProject(const App& app) {
  // A call naming no project is not checked.
  if (callProject.empty()) return;
  const std::string open = app.projectPath.get();
  if (folderText(open) == folderText(callProject)) return;
  throw OpError(std::string(kProjectChanged) + ": the project " + callProject + " is no longer open" +
                (open.empty() ? std::string() : " (" + open + " was opened since)"));
}

stdfs::path projectMetaDir(const stdfs::path& root) { return root / ".dravik_tts"; }
stdfs::path projectFilesDir(const stdfs::path& root) { return projectMetaDir(root) / "files"; }

stdfs::path filesMetaPath(const App& app) { return cleanJoin(projectFilesDir(projectRoot(app))); }
stdfs::path configPath(const App& app) { return cleanJoin(projectMetaDir(projectRoot(app)) / ".project.json"); }
stdfs::path audioBasePath(const App& app) { return cleanJoin(projectRoot(app) / "dravik_audio"); }

stdfs::path fileDataPath(const App& app, std::string_view fileName) {
  return cleanJoin(filesMetaPath(app) / (std::string(fileName) + ".json"));
}

stdfs::path fileAudioDir(const App& app, std::string_view fileName) {
  return cleanJoin(audioBasePath(app) / fileAudioDirName(fileName));
}

stdfs::path recentPath() {
  stdfs::path dir = paths::appDataPath();
  try {
    // When ensureDir fails the path is still returned; an empty data folder leaves the bare
    // relative name "recent.json".
    if (!dir.empty()) fs::ensureDir(dir);
  } catch (const std::exception&) {
    // The list then reads as empty and is not saved, which costs only the convenience.
  }
  return dir / "recent.json";
}

}  // namespace pell
