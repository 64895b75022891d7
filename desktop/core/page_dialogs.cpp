// Choosers drawn by the page, for a shell without native dialogs.
#include "core/page_dialogs.h"

#include <dirent.h>
#include <fcntl.h>
#include <fnmatch.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <filesystem>

#include "base/log.h"
#include "base/utf8.h"
#include "core/bindings.h"

namespace pell {

namespace {

namespace stdfs = std::filesystem;

// A listing answers at most this many entries: a chooser is read by a person.
constexpr size_t kMaxEntries = 5000;

bool isDirectory(const std::string& path) {
  struct stat st {};
  return ::stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

// The absolute path, lexically normal ("a/./b/" -> "a/b"); links are kept as
// they are named, so that ".." leaves a link the way it was entered.
std::string normalAbsolute(const std::string& path) {
  if (path.empty() || path.front() != '/') throw OpError("not an absolute path");
  std::string p = stdfs::path(path).lexically_normal().string();
  while (p.size() > 1 && p.back() == '/') p.pop_back();
  return p;
}

bool matchesAny(const std::vector<std::string>& globs, const std::string& name) {
  for (const auto& g : globs)
    if (::fnmatch(g.c_str(), name.c_str(), FNM_PERIOD) == 0) return true;
  return false;
}

struct Entry {
  std::string name;
  std::string kind;
  bool link = false;
};

bool before(const Entry& a, const Entry& b) {
  const bool af = a.kind == "folder", bf = b.kind == "folder";
  if (af != bf) return af;
  const std::string la = utf8::toLower(a.name), lb = utf8::toLower(b.name);
  return la != lb ? la < lb : a.name < b.name;
}

}  // namespace

PageDialogs::PageDialogs(Emit emit, std::string home) : emit_(std::move(emit)), home_(std::move(home)) {}

std::optional<std::string> PageDialogs::run(bool folder, const std::string& title, const std::string& defaultDir,
                                            const std::vector<FileFilter>& filters) {
  std::unique_lock lock(m_);
  const uint64_t id = nextId_++;
  std::string start;
  for (const std::string& candidate : {defaultDir, last_, home_}) {
    if (!candidate.empty() && candidate.front() == '/' && isDirectory(candidate)) {
      start = candidate;
      break;
    }
  }
  if (start.empty()) start = "/";
  json announced = {{"id", id},
                    {"kind", folder ? "folder" : "file"},
                    {"title", title},
                    {"start", start},
                    {"home", home_},
                    {"last", last_},
                    {"filters", json::array()}};
  for (const FileFilter& f : filters) announced["filters"].push_back({{"name", f.displayName}, {"pattern", f.pattern}});
  Chooser& c = open_[id];
  c.announced = announced;
  c.filters = filters;
  c.folder = folder;
  lock.unlock();
  bool listened = false;
  try {
    listened = emit_("dialog:open", announced);
  } catch (const std::exception& e) {
    log::error(std::string("[Dialogs] cannot announce the chooser: ") + e.what());
  }
  lock.lock();
  if (!listened && !open_[id].done) {
    // Nobody would ever answer: the chooser counts as cancelled.
    log::always("[Dialogs] no page is open to show \"{}\"; cancelled", title);
    open_.erase(id);
    return std::nullopt;
  }
  cv_.wait(lock, [&] { return open_[id].done; });
  std::optional<std::string> answer = std::move(open_[id].answer);
  open_.erase(id);
  return answer;
}

std::optional<std::string> PageDialogs::chooseFolder(const std::string& title, const std::string& defaultDir) {
  return run(true, title, defaultDir, {});
}

std::optional<std::string> PageDialogs::chooseFile(const std::string& title, const std::string& defaultDir,
                                                   const std::vector<FileFilter>& filters) {
  return run(false, title, defaultDir, filters);
}

std::string PageDialogs::question(const std::string&, const std::string&, const std::vector<std::string>&,
                                  const std::string&) {
  return "";
}

void PageDialogs::showFolder(const std::string& path) {
  std::error_code ec;
  const stdfs::path abs = stdfs::absolute(path, ec);
  if (path.empty() || ec) throw OpError("no folder given");
  emit_("dialog:show-folder", json{{"path", normalAbsolute(abs.string())}});
}

json PageDialogs::openChoosers() const {
  std::lock_guard lock(m_);
  json out = json::array();
  for (const auto& [id, c] : open_)
    if (!c.done) out.push_back(c.announced);
  return out;
}

json PageDialogs::list(uint64_t id, const std::string& path, int filter) const {
  std::vector<std::string> globs;
  bool folderOnly = false;
  {
    std::lock_guard lock(m_);
    auto it = open_.find(id);
    if (it == open_.end() || it->second.done) throw OpError("no dialog is open");
    folderOnly = it->second.folder;
    if (!folderOnly && !it->second.filters.empty()) {
      if (filter < 0 || static_cast<size_t>(filter) >= it->second.filters.size())
        throw OpError("no filter " + std::to_string(filter));
      globs = caseInsensitiveGlobs(it->second.filters[filter].pattern);
    }
  }
  const std::string dir = normalAbsolute(path);
  const int fd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) {
    const int err = errno;
    if (err == ENOENT) throw OpError("no such folder: " + dir);
    if (err == ENOTDIR) throw OpError("not a folder: " + dir);
    throw OpError("cannot read " + dir + ": " + std::strerror(err));
  }
  DIR* d = ::fdopendir(fd);
  if (!d) {
    const int err = errno;
    ::close(fd);
    throw OpError("cannot read " + dir + ": " + std::strerror(err));
  }
  std::vector<Entry> entries;
  bool truncated = false;
  errno = 0;
  while (dirent* e = ::readdir(d)) {
    const std::string name = e->d_name;
    // Hidden names (and "." and "..") are not shown; a name that JSON cannot
    // carry could not be chosen either.
    if (name.empty() || name.front() == '.' || !utf8::isValid(name)) continue;
    struct stat lst {};
    if (::fstatat(fd, name.c_str(), &lst, AT_SYMLINK_NOFOLLOW) != 0) continue;
    Entry entry{name, "", S_ISLNK(lst.st_mode)};
    struct stat st {};
    if (::fstatat(fd, name.c_str(), &st, 0) != 0) {
      if (!entry.link) continue;
      entry.kind = "broken";
    } else if (S_ISDIR(st.st_mode)) {
      entry.kind = "folder";
    } else if (S_ISREG(st.st_mode)) {
      entry.kind = "file";
    } else {
      continue;  // devices, pipes and sockets are never documents
    }
    if (entry.kind != "folder" && folderOnly) continue;
    if (entry.kind == "file" && !globs.empty() && !matchesAny(globs, name)) continue;
    if (entries.size() == kMaxEntries) {
      truncated = true;
      break;
    }
    entries.push_back(std::move(entry));
    errno = 0;
  }
  const int readErr = truncated ? 0 : errno;
  ::closedir(d);
  if (readErr != 0) throw OpError("cannot read " + dir + ": " + std::strerror(readErr));
  std::sort(entries.begin(), entries.end(), before);
  json out = {{"path", dir},
              {"parent", dir == "/" ? std::string() : stdfs::path(dir).parent_path().string()},
              {"entries", json::array()},
              {"truncated", truncated}};
  for (const Entry& e : entries) out["entries"].push_back({{"name", e.name}, {"kind", e.kind}, {"link", e.link}});
  return out;
}

void PageDialogs::answer(uint64_t id, const std::optional<std::string>& chosen) {
  std::unique_lock lock(m_);
  auto it = open_.find(id);
  if (it == open_.end() || it->second.done) throw OpError("no dialog is open");
  std::optional<std::string> value;
  if (chosen) {
    const std::string p = normalAbsolute(*chosen);
    struct stat st {};
    const bool found = ::stat(p.c_str(), &st) == 0;
    if (it->second.folder && !(found && S_ISDIR(st.st_mode))) throw OpError("not a folder: " + p);
    if (!it->second.folder && !(found && S_ISREG(st.st_mode))) throw OpError("not a file: " + p);
    value = p;
    last_ = it->second.folder ? p : stdfs::path(p).parent_path().string();
  }
  it->second.answer = std::move(value);
  it->second.done = true;
  cv_.notify_all();
  lock.unlock();
  emit_("dialog:closed", json{{"id", id}});
}

}  // namespace pell
