// Platform queries answered from the Linux system.
#include "core/platform_linux.h"

#include <cstdlib>
#include <filesystem>
#include <mutex>
#include <vector>

#include "base/file_digest.h"
#include "base/fs.h"
#include "base/log.h"
#include "base/subprocess.h"
#include "base/utf8.h"
#include "core/bindings.h"
#include "core/launch.h"

namespace pell {

namespace stdfs = std::filesystem;

namespace {

// An os-release value: unquoted, with the shell escapes of double quotes undone.
std::string releaseValue(std::string_view v) {
  // Only a value wrapped in a matching pair of quotes is unwrapped; a lone or mismatched quote
  // leaves the text as written, so "abc' comes back unchanged.
  if (v.size() >= 2 && (v.front() == '"' || v.front() == '\'') && v.back() == v.front()) {
    const char q = v.front();
    v = v.substr(1, v.size() - 2);
    // Single-quoted text is returned as it stands, with no escape handling.
    if (q == '\'') return std::string(v);
    std::string out;
    for (size_t i = 0; i < v.size(); ++i) {
      // A backslash is dropped and the character after it is kept literally, so "a\"b" gives a"b;
      // a backslash at the very end has nothing after it and is kept.
      if (v[i] == '\\' && i + 1 < v.size()) ++i;
      out.push_back(v[i]);
    }
    return out;
  }
  return std::string(v);
}

bool validZoneName(const std::string& name, const std::string& zoneinfoDir) {
  // "UTC" is refused here, so a TZ of UTC falls through to the /etc/localtime link; absolute names
  // and backslashes are refused too.
  if (name.empty() || name == "UTC" || name.front() == '/' || name.find('\\') != std::string::npos) return false;
  // Any ".." element could reach past zoneinfoDir, so "../etc/x" is refused before the file system
  // is asked.
  for (const auto& part : stdfs::path(name))
    if (part == "..") return false;
  std::error_code ec;
  // The name counts only if it names a regular file under zoneinfoDir; a missing folder sets ec
  // and reads as false.
  return stdfs::is_regular_file(stdfs::path(zoneinfoDir) / name, ec);
}

}  // namespace

bool isLidClosedAt(const std::string& acpiLidDir) {
  std::error_code ec;
  // A missing or unreadable lid folder sets ec and gives an empty loop, hence false; the first lid
  // whose state file holds "closed" decides.
  for (const auto& entry : stdfs::directory_iterator(acpiLidDir, ec)) {
    auto text = fs::readFile(entry.path() / "state");
    if (text && text->find("closed") != std::string::npos) return true;
  }
  return false;
}

bool isLidClosed() { return isLidClosedAt("/proc/acpi/button/lid"); }

std::string machineIdentifierFrom(const std::string& machineIdFile) {
  auto text = fs::readFile(machineIdFile);
  // A missing file and a blank one both give the fallback, so the identifier is never empty.
  if (!text) return kMachineIdFallback;
  const std::string_view id = utf8::trimAsciiSpace(*text);
  if (id.empty()) return kMachineIdFallback;
  // The id is trimmed first, so the file's trailing newline does not change the digest.
  return digest::bytesSha256("linux|" + std::string(id));
}

std::string getHardwareUUID() {
  static std::once_flag once;
  static std::string id;
  // call_once makes the first result, the fallback included, the answer for the rest of the
  // process, even when threads race on the first call.
  std::call_once(once, [] { id = machineIdentifierFrom("/etc/machine-id"); });
  return id;
}

std::string osVersionFromRelease(std::string_view osRelease) {
  std::string pretty, name, version;
  while (!osRelease.empty()) {
    auto nl = osRelease.find('\n');
    std::string line(utf8::trimAsciiSpace(osRelease.substr(0, nl)));
    // A last line without a newline consumes the rest, which ends the loop.
    osRelease.remove_prefix(nl == std::string_view::npos ? osRelease.size() : nl + 1);
    auto eq = line.find('=');
    // Blank lines, "#" comments and lines without "=" are skipped; a repeated key keeps its last
    // value.
    if (line.empty() || line[0] == '#' || eq == std::string::npos) continue;
    std::string key = line.substr(0, eq);
    // The value is unquoted before trimming, so NAME=" Debian " gives "Debian".
    std::string value(utf8::trimAsciiSpace(releaseValue(std::string_view(line).substr(eq + 1))));
    if (key == "PRETTY_NAME") pretty = value;
    else if (key == "NAME") name = value;
    else if (key == "VERSION_ID") version = value;
  }
  if (!pretty.empty()) return pretty;
  if (name.empty()) return "";
  // Without PRETTY_NAME, NAME=Fedora and VERSION_ID=39 give "Fedora 39"; VERSION_ID alone gives
  // "".
  return version.empty() ? name : name + " " + version;
}

std::string getOSVersion() {
  // The /usr/lib copy is read only when /etc gives no name.
  for (const char* file : {"/etc/os-release", "/usr/lib/os-release"}) {
    if (auto text = fs::readFile(file)) {
      std::string v = osVersionFromRelease(*text);
      if (!v.empty()) return v;
    }
  }
  return "Linux";
}

std::string countryFromLocale(std::string_view locale) {
  // "de_DE.UTF-8@euro" is cut to "de_DE" and gives "DE"; "C" or "POSIX" has no "_" and gives "".
  locale = locale.substr(0, locale.find_first_of(".@"));
  auto us = locale.rfind('_');
  if (us == std::string_view::npos) return "";
  return std::string(locale.substr(us + 1));
}

std::string getCountryCode() {
  const LocaleSnapshot& s = localeSnapshot();
  // The first non-empty variable decides even when it has no region, so LC_ALL=C gives "" without
  // looking at LANG.
  for (const std::string* v : {&s.lcAll, &s.lcMessages, &s.lang})
    if (!v->empty()) return countryFromLocale(*v);
  return "";
}

std::string systemTimezoneFrom(const char* tz, const std::string& zoneinfoDir, const std::string& localtimeLink) {
  if (tz) {
    std::string name = tz;
    // A leading ":" is dropped; a TZ that fails the checks falls back to the link.
    if (!name.empty() && name.front() == ':') name.erase(0, 1);
    if (validZoneName(name, zoneinfoDir)) return name;
  }
  std::error_code ec;
  // The link target is read as written, not resolved; a /etc/localtime that is no link sets ec and
  // gives "".
  std::string target = stdfs::read_symlink(localtimeLink, ec).string();
  if (ec) return "";
  auto at = target.find("zoneinfo/");
  // 9 is the length of "zoneinfo/": "/usr/share/zoneinfo/Europe/Berlin" gives "Europe/Berlin".
  return at == std::string::npos ? "" : target.substr(at + 9);
}

std::string systemTimezone() { return systemTimezoneFrom(std::getenv("TZ"), "/usr/share/zoneinfo", "/etc/localtime"); }

Timestamp getBirthTime(const struct statx& st) {
  // A btime of zero seconds is treated as unrecorded and the modification time is used.
  if ((st.stx_mask & STATX_BTIME) && st.stx_btime.tv_sec != 0)
    return Timestamp::fromUnix(st.stx_btime.tv_sec, static_cast<int32_t>(st.stx_btime.tv_nsec));
  return Timestamp::fromUnix(st.stx_mtime.tv_sec, static_cast<int32_t>(st.stx_mtime.tv_nsec));
}

void openFolder(const std::string& path) {
  if (path.empty()) throw OpError("no folder given");
  // An absolute path can never be taken for one of the opener's options.
  std::error_code ec;
  // absolute() prefixes the current directory lexically; the folder need not exist.
  stdfs::path abs = stdfs::absolute(path, ec);
  if (ec) throw OpError(ec.message());
  proc::spawnDetached({"xdg-open", abs.string()});
}

void openMicrophoneSettings() { proc::spawnDetached({"gnome-control-center", "sound"}); }

int requestMicrophonePermission() { return 1; }

std::string microphoneAnswer(int code) {
  switch (code) {
    case 1: return "granted";
    case 2: return "restricted";
    case 3: return "denied-after-request";
    // Any code not listed, 0 included, reads as "denied".
    default: return "denied";
  }
}

void bindPlatform(Bindings& b) {
  b.add("GetPlatform", [](App&) { return std::string("linux"); });
  b.add("OpenMicrophoneSettings", [](App&) { openMicrophoneSettings(); });
  b.add("RequestMicrophoneAccess", [](App&) {
    int code = requestMicrophonePermission();
    log::debug("[Mic] RequestMicrophoneAccess result code={}", code);
    return microphoneAnswer(code);
  });
}

}  // namespace pell
