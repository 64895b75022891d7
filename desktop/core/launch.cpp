// Process preparation at launch.
#include "core/launch.h"

#include <fcntl.h>
#include <locale.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <mutex>

#include "base/fs.h"
#include "base/paths.h"
#include "core/app.h"

namespace pell {

namespace {

bool writeAll(int fd, std::string_view data) {
  while (!data.empty()) {
    ssize_t n = ::write(fd, data.data(), data.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    data.remove_prefix(static_cast<size_t>(n));
  }
  return true;
}

// The log, opened for appending only when it is a regular file, else
// replaced by a fresh one; -1 when there is none to write. A data folder may
// hold a link or a FIFO in its place (a copied or restored folder): the log
// never goes through a link (into the linked file, changing its mode) and a
// FIFO without a reader never holds up the start.
int openLogFile(const std::string& path) {
  const int flags = O_WRONLY | O_APPEND | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC | O_NOCTTY;
  int fd = ::open(path.c_str(), flags | O_CREAT, 0600);
  struct stat st {};
  auto ready = [](int f) {
    ::fchmod(f, 0600);  // the log is the user's alone: debug lines carry paths, requests and answers
    ::fcntl(f, F_SETFL, ::fcntl(f, F_GETFL) & ~O_NONBLOCK);
    return f;
  };
  if (fd >= 0 && ::fstat(fd, &st) == 0 && S_ISREG(st.st_mode)) return ready(fd);
  if (fd >= 0) ::close(fd);
  // Not a regular file (a link, a FIFO, a device): its entry goes, and a new log takes its place.
  struct stat entry {};
  if (::lstat(path.c_str(), &entry) != 0 || S_ISDIR(entry.st_mode) || S_ISREG(entry.st_mode) ||
      ::unlink(path.c_str()) != 0)
    return -1;
  fd = ::open(path.c_str(), flags | O_CREAT | O_EXCL, 0600);
  return fd >= 0 ? ready(fd) : -1;
}

std::string envOr(const char* name) {
  const char* v = std::getenv(name);
  return v ? v : "";
}

}  // namespace

void truncateLogKeepTail(const std::string& path, size_t keep) {
  // Only the end of the log is read: the lines kept are found there.
  std::string content;
  bool cut = false;
  try {
    fs::RegularFile log(path);
    // One byte more than the tail kept tells whether its first line is whole.
    cut = log.size() > kMaxLogTailBytes + 1;
    content = log.readTail(kMaxLogTailBytes + 1);
    // The first line read from the middle of the log may be cut: it is dropped.
    if (cut) content.erase(0, std::min(content.size(), content.find('\n') + 1));
  } catch (const fs::ReadError&) {
    return;
  }
  std::vector<std::string_view> lines;
  std::string_view rest(content);
  while (!rest.empty()) {
    size_t nl = rest.find('\n');
    if (nl == std::string_view::npos) {
      lines.push_back(rest);
      break;
    }
    lines.push_back(rest.substr(0, nl));
    rest.remove_prefix(nl + 1);
  }
  if (!cut && lines.size() <= keep) return;  // nothing to cut

  // A new file of our own: a link left in its place is removed, never written through.
  const std::string tmp = path + ".tmp";
  ::unlink(tmp.c_str());
  int fd = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
  if (fd < 0) return;
  ::fchmod(fd, 0600);  // the copy becomes the log, which is the user's alone
  bool ok = true;
  for (size_t i = lines.size() > keep ? lines.size() - keep : 0; i < lines.size() && ok; ++i)
    ok = writeAll(fd, lines[i]) && writeAll(fd, "\n");
  if (::close(fd) != 0) ok = false;
  // A short copy must never replace the log.
  if (!ok) {
    ::unlink(tmp.c_str());
    return;
  }
  ::rename(tmp.c_str(), path.c_str());
}

void redirectStdFile(int fd) {
  ::dup2(fd, STDOUT_FILENO);
  ::dup2(fd, STDERR_FILENO);
}

void setEnvIfEmpty(const char* name, const std::string& value) {
  const char* cur = std::getenv(name);
  if (cur == nullptr || cur[0] == '\0') ::setenv(name, value.c_str(), 1);
}

std::string launchBanner(const std::string& executable) {
  std::string b = "=== Sorvane launched (native launcher) ===\n";
  b += std::string("Version: ") + kAppVersion + " Build: " + kAppBuild + "\n";
  b += "Executable: " + executable + "\n";
  return b;
}

std::string defaultUtf8Locale() {
  locale_t l = ::newlocale(LC_ALL_MASK, "en_US.UTF-8", static_cast<locale_t>(0));
  if (l != static_cast<locale_t>(0)) {
    ::freelocale(l);
    return "en_US.UTF-8";
  }
  return "C.UTF-8";
}

const LocaleSnapshot& localeSnapshot() {
  static const LocaleSnapshot snap = [] {
    return LocaleSnapshot{envOr("LANGUAGE"), envOr("LC_ALL"), envOr("LC_MESSAGES"), envOr("LANG")};
  }();
  return snap;
}

std::vector<std::string> languagesFromLocale(const LocaleSnapshot& s) {
  std::vector<std::string> raw;
  std::string_view list(s.language);
  while (!list.empty()) {
    size_t colon = list.find(':');
    raw.emplace_back(list.substr(0, colon));
    if (colon == std::string_view::npos) break;
    list.remove_prefix(colon + 1);
  }
  raw.push_back(s.lcAll);
  raw.push_back(s.lcMessages);
  raw.push_back(s.lang);

  std::vector<std::string> out;
  for (std::string v : raw) {
    v = v.substr(0, v.find_first_of(".@"));
    if (v.empty() || v == "C" || v == "POSIX") continue;
    std::replace(v.begin(), v.end(), '_', '-');
    if (std::find(out.begin(), out.end(), v) == out.end()) out.push_back(v);
  }
  return out;
}

void initLauncherEnv() {
  // The user's own locale is read before LANG/LC_ALL may be filled in below.
  localeSnapshot();

  const auto dataDir = paths::appDataPath();
  if (dataDir.empty()) return;
  try {
    fs::ensureDir(dataDir);
  } catch (const std::exception&) {
    // Start without the log file: the program works without one, and open() below then fails quietly.
  }

  const std::string logPath = (dataDir / "app.log").string();
  struct stat st {};
  if (::lstat(logPath.c_str(), &st) == 0 && S_ISREG(st.st_mode) && st.st_size > kLogCutSize)
    truncateLogKeepTail(logPath, kLogKeepLines);

  int fd = openLogFile(logPath);
  if (fd >= 0) {
    redirectStdFile(fd);
    if (fd > STDERR_FILENO) ::close(fd);
  }

  writeAll(STDOUT_FILENO, launchBanner(paths::executablePath().string()));

  // LC_ALL overrides every category of the user's locale, so it is only
  // supplied when the user chose no locale at all.
  const std::string loc = defaultUtf8Locale();
  const bool userChoseLocale = !envOr("LC_ALL").empty() || !envOr("LANG").empty();
  setEnvIfEmpty("LANG", loc);
  if (!userChoseLocale) setEnvIfEmpty("LC_ALL", loc);
  setEnvIfEmpty("PYTHONIOENCODING", "utf-8");
}

}  // namespace pell
