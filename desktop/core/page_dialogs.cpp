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
#include <exception>
#include <filesystem>
#include <memory>
#include <set>
#include <thread>

#include "base/log.h"
#include "base/utf8.h"
#include "core/bindings.h"

namespace pell {

namespace {

namespace stdfs = std::filesystem;

// A listing answers at most this many entries: a chooser is read by a person.
constexpr size_t kMaxEntries = 5000;

thread_local const PageDialogs::PageCall* tCall = nullptr;

// File-system calls run on a thread of their own and are waited for a bounded
// time: a share that stops answering blocks its caller in the kernel for as
// long as it likes. A path whose call is still out after the wait is "stuck":
// further calls to it fail at once instead of hanging one more thread beside it.
struct Outstanding {
  std::mutex m;
  std::condition_variable cv;
  std::set<std::string> stuck;
};

Outstanding& outstanding() {
  // Never destroyed: a hung call's thread may come back while the program exits.
  static auto* o = new Outstanding;
  return *o;
}

template <class T>
T bounded(const std::string& path, std::chrono::milliseconds patience, std::function<T()> fn) {
  Outstanding& o = outstanding();
  struct Result {
    bool done = false, late = false;
    std::optional<T> value;
    std::exception_ptr error;
  };
  auto r = std::make_shared<Result>();
  {
    std::lock_guard lock(o.m);
    if (o.stuck.count(path)) throw OpError(path + " does not answer");
  }
  std::thread([r, path, fn = std::move(fn)] {
    std::optional<T> v;
    std::exception_ptr err;
    try {
      v = fn();
    } catch (...) {
      err = std::current_exception();
    }
    Outstanding& o = outstanding();
    std::lock_guard lock(o.m);
    r->value = std::move(v);
    r->error = err;
    r->done = true;
    if (r->late) o.stuck.erase(path);
    o.cv.notify_all();
  }).detach();
  std::unique_lock lock(o.m);
  if (!o.cv.wait_for(lock, patience, [&] { return r->done; })) {
    r->late = true;
    o.stuck.insert(path);
    throw OpError(path + " does not answer");
  }
  if (r->error) std::rethrow_exception(r->error);
  return std::move(*r->value);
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

PageDialogs::CallScope::CallScope(PageCall call) : outer_(tCall), call_(std::move(call)) { tCall = &call_; }
PageDialogs::CallScope::~CallScope() { tCall = outer_; }
const PageDialogs::PageCall* PageDialogs::currentCall() { return tCall; }

PageDialogs::PageDialogs(Emit emit, std::string home, std::chrono::milliseconds patience, Probe probe)
    : emit_(std::move(emit)), home_(std::move(home)), patience_(patience), probe_(std::move(probe)) {}

bool PageDialogs::isFolder(const std::string& path) const {
  try {
    return bounded<bool>(path, patience_, [path, probe = probe_] {
      if (probe) probe(path);
      struct stat st {};
      return ::stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
    });
  } catch (const OpError& e) {
    log::always("[Dialogs] {}", e.what());
    return false;
  }
}

std::optional<std::string> PageDialogs::run(bool folder, const std::string& title, const std::string& defaultDir,
                                            const std::vector<FileFilter>& filters) {
  std::unique_lock lock(m_);
  const uint64_t id = nextId_++;
  const std::string last = last_;
  lock.unlock();
  std::string start;
  for (const std::string& candidate : {defaultDir, last, home_}) {
    if (!candidate.empty() && candidate.front() == '/' && isFolder(candidate)) {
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
                    {"last", last},
                    {"filters", json::array()},
                    {"for", {{"method", tCall ? tCall->method : ""}, {"args", tCall ? tCall->args : json::array()}}}};
  for (const FileFilter& f : filters) announced["filters"].push_back({{"name", f.displayName}, {"pattern", f.pattern}});
  lock.lock();
  Chooser& c = open_[id];
  c.announced = announced;
  c.asker = tCall ? tCall->page : "";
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
    // Nobody would ever answer: the chooser counts as cancelled. A page whose
    // stream opened just as it was announced may have drawn it: it is closed.
    log::always("[Dialogs] no page is open to show \"{}\"; cancelled", title);
    open_.erase(id);
    lock.unlock();
    try {
      emit_("dialog:closed", json{{"id", id}});
    } catch (const std::exception& e) {
      log::error(std::string("[Dialogs] cannot close the chooser: ") + e.what());
    }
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
  struct Read {
    std::vector<Entry> entries;
    bool truncated = false;
  };
  const auto patience = patience_;
  Read read = bounded<Read>(dir, patience_, [dir, folderOnly, globs, patience, probe = probe_] {
    if (probe) probe(dir);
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
    Read out;
    // Links are followed within part of the listing's own time, whatever
    // their number: a folder holding many links into a share that stops
    // answering is still listed. Links left once that time is spent are
    // listed as a link that does not answer is (leading nowhere).
    const auto linksUntil = std::chrono::steady_clock::now() + patience * 3 / 4;
    errno = 0;
    while (dirent* e = ::readdir(d)) {
      const std::string name = e->d_name;
      // Hidden names (and "." and "..") are not shown; a name that JSON cannot
      // carry could not be chosen either.
      if (name.empty() || name.front() == '.' || !utf8::isValid(name)) {
        errno = 0;
        continue;
      }
      // The kind the folder itself records is taken as it is: a mount point
      // of a share that hangs is then listed without touching the share.
      Entry entry{name, "", false};
      unsigned char type = e->d_type;
      if (type == DT_UNKNOWN) {
        struct stat lst {};
        if (::fstatat(fd, name.c_str(), &lst, AT_SYMLINK_NOFOLLOW) != 0) {
          errno = 0;
          continue;
        }
        type = S_ISLNK(lst.st_mode) ? DT_LNK : S_ISDIR(lst.st_mode) ? DT_DIR : S_ISREG(lst.st_mode) ? DT_REG : DT_FIFO;
      }
      if (type == DT_LNK) {
        // Where a link leads is asked on its own, bounded: a link into a
        // share that hangs shows as leading nowhere.
        entry.link = true;
        const std::string target = dir == "/" ? "/" + name : dir + "/" + name;
        int kind = 0;  // 0 nothing, 1 folder, 2 file, 3 other
        const auto left =
            std::chrono::duration_cast<std::chrono::milliseconds>(linksUntil - std::chrono::steady_clock::now());
        try {
          if (left.count() > 0)
            kind = bounded<int>(target, std::min(patience / 4, left), [target, probe] {
              if (probe) probe(target);
              struct stat st {};
              if (::stat(target.c_str(), &st) != 0) return 0;
              return S_ISDIR(st.st_mode) ? 1 : S_ISREG(st.st_mode) ? 2 : 3;
            });
        } catch (const OpError&) {
          kind = 0;
        }
        if (kind == 3) {
          errno = 0;
          continue;
        }
        entry.kind = kind == 1 ? "folder" : kind == 2 ? "file" : "broken";
      } else if (type == DT_DIR) {
        entry.kind = "folder";
      } else if (type == DT_REG) {
        entry.kind = "file";
      } else {
        errno = 0;
        continue;  // devices, pipes and sockets are never documents
      }
      errno = 0;
      if (entry.kind != "folder" && folderOnly) continue;
      if (entry.kind == "file" && !globs.empty() && !matchesAny(globs, name)) continue;
      if (out.entries.size() == kMaxEntries) {
        out.truncated = true;
        break;
      }
      out.entries.push_back(std::move(entry));
    }
    const int readErr = out.truncated ? 0 : errno;
    ::closedir(d);
    if (readErr != 0) throw OpError("cannot read " + dir + ": " + std::strerror(readErr));
    return out;
  });
  std::vector<Entry>& entries = read.entries;
  const bool truncated = read.truncated;
  std::sort(entries.begin(), entries.end(), before);
  json out = {{"path", dir},
              {"parent", dir == "/" ? std::string() : stdfs::path(dir).parent_path().string()},
              {"entries", json::array()},
              {"truncated", truncated}};
  for (const Entry& e : entries) out["entries"].push_back({{"name", e.name}, {"kind", e.kind}, {"link", e.link}});
  return out;
}

json PageDialogs::answer(uint64_t id, const std::optional<std::string>& chosen, const std::string& page) {
  bool folder = false;
  {
    std::lock_guard lock(m_);
    auto it = open_.find(id);
    if (it == open_.end() || it->second.done) throw OpError("no dialog is open");
    folder = it->second.folder;
  }
  std::optional<std::string> value;
  if (chosen) {
    const std::string p = normalAbsolute(*chosen);
    const int kind = bounded<int>(p, patience_, [p, probe = probe_] {
      if (probe) probe(p);
      struct stat st {};
      if (::stat(p.c_str(), &st) != 0) return 0;
      return S_ISDIR(st.st_mode) ? 1 : S_ISREG(st.st_mode) ? 2 : 3;
    });
    if (folder && kind != 1) throw OpError("not a folder: " + p);
    if (!folder && kind != 2) throw OpError("not a file: " + p);
    value = p;
  }
  std::unique_lock lock(m_);
  // Looked up again: another page may have answered while the path was read.
  auto it = open_.find(id);
  if (it == open_.end() || it->second.done) throw OpError("no dialog is open");
  if (value) last_ = folder ? *value : stdfs::path(*value).parent_path().string();
  // The page that asked gets the answer; any other answering page carries it
  // out itself, and the call it was not made for ends as a cancel.
  const std::string& asker = it->second.asker;
  const bool carryOut = value && !asker.empty() && !page.empty() && page != asker;
  it->second.answer = carryOut ? std::nullopt : value;
  it->second.done = true;
  cv_.notify_all();
  lock.unlock();
  emit_("dialog:closed", json{{"id", id}});
  return json{{"path", value ? json(*value) : json(nullptr)}, {"carryOut", carryOut}};
}

}  // namespace pell
