// Document conversion.
#include "convert.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>
#include <zip.h>

#include <algorithm>
#include <cctype>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <map>
#include <nlohmann/json.hpp>
#include <optional>
#include <set>
#include <sstream>

#include "base/random.h"
#include "base/subprocess.h"
#include "base/utf8.h"
#include "config.h"
#include "http_util.h"

namespace fs = std::filesystem;
using nlohmann::ordered_json;

namespace vocald {

uint64_t toolMemoryBound(const rlimit& inForce) {
  uint64_t bound = kToolMemory;
  for (rlim_t limit : {inForce.rlim_cur, inForce.rlim_max})
    if (limit != RLIM_INFINITY) bound = std::min<uint64_t>(bound, limit);
  return bound;
}

namespace {

namespace proc = pell::proc;

constexpr auto kToolTimeout = std::chrono::seconds(300);
constexpr auto kPageToolTimeout = std::chrono::seconds(30);
constexpr auto kOcrTimeout = std::chrono::seconds(80);  // the client gives a page 120 s
// A page with a text layer whose images cover kScannedShare of it holds a
// scan beside or under typed text; of its images those of kScanPieceShare of
// the page or more are recognised (not logos or stamps). What is recognised
// is added unless kHeldShare of its word pairs are already in the text
// layer: a searchable scan's layer is the recognised text of its image.
constexpr double kScannedShare = 0.5;
constexpr double kHeldShare = 0.5;
constexpr double kScanPieceShare = 0.1;
constexpr size_t kZipEntryLimit = 64u << 20;
constexpr size_t kZipTotalLimit = 256u << 20;
constexpr auto kSessionMaxAge = std::chrono::hours(12);
constexpr const char* kConvPrefix = "conv-";
constexpr const char* kPdfPrefix = "pdf-";

// Runs `f` when the scope ends, however it ends.
template <typename F>
struct AtExit {
  F f;
  ~AtExit() { f(); }
};
template <typename F>
AtExit(F) -> AtExit<F>;

// A size for messages: whole GiB when it is one, else whole MiB rounded up.
std::string sizeText(uint64_t bytes) {
  if (bytes >= (uint64_t{1} << 30) && bytes % (uint64_t{1} << 30) == 0) return std::to_string(bytes >> 30) + " GiB";
  return std::to_string(bytes / (1u << 20) + (bytes % (1u << 20) != 0)) + " MiB";
}

// The document's name as its messages show it: the last part of the name the
// client gave, at most 200 characters of valid UTF-8.
std::string documentName(const std::string& filename) {
  size_t slash = filename.find_last_of("/\\");
  std::string_view base(filename);
  if (slash != std::string::npos) base.remove_prefix(slash + 1);
  base = base.substr(0, pell::utf8::prefixBytes(base, 200));
  return base.empty() ? std::string("the document") : pell::utf8::sanitize(base);
}

Reply tooLarge(const std::string& subject, const std::string& why) {
  return textReply(413, subject + " is too large to convert: " + why);
}

std::string textBoundPassed() { return "its text passes " + sizeText(kMaxConvertedText); }

std::string jsonDump(const ordered_json& j) { return j.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace); }

std::string lowerExt(const std::string& filename) {
  std::string base =
      filename.substr(filename.find_last_of("/\\") == std::string::npos ? 0 : filename.find_last_of("/\\") + 1);
  size_t dot = base.rfind('.');
  if (dot == std::string::npos || dot + 1 >= base.size()) return {};
  return pell::utf8::asciiLower(base.substr(dot + 1));
}

bool writeNewFile(const std::string& path, const std::string& data) {
  int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, 0600);
  if (fd < 0) return false;
  size_t off = 0;
  while (off < data.size()) {
    ssize_t n = ::write(fd, data.data() + off, data.size() - off);
    if (n <= 0) {
      ::close(fd);
      return false;
    }
    off += static_cast<size_t>(n);
  }
  return ::close(fd) == 0;
}

// What statx tells of `name` in the folder `dirFd` (of the folder itself
// with an empty name), links not followed; nullopt when it cannot be looked at.
struct Node {
  mode_t mode = 0;
  uint64_t mount = 0;
  uint64_t device = 0;
  bool mountRoot = false;  // the root of a mount: another file system or a bind mount
  int64_t mtime = 0;
};
std::optional<Node> lookAt(int dirFd, const char* name) {
  struct statx sx {};
  const int flags = AT_SYMLINK_NOFOLLOW | AT_NO_AUTOMOUNT | (*name ? 0 : AT_EMPTY_PATH);
  if (::statx(dirFd, name, flags, STATX_TYPE | STATX_MTIME | STATX_MNT_ID, &sx) != 0) return std::nullopt;
  Node n;
  n.mode = sx.stx_mode;
  n.mount = (sx.stx_mask & STATX_MNT_ID) ? sx.stx_mnt_id : 0;
  n.device = (uint64_t{sx.stx_dev_major} << 32) | sx.stx_dev_minor;
  n.mountRoot = (sx.stx_attributes_mask & STATX_ATTR_MOUNT_ROOT) && (sx.stx_attributes & STATX_ATTR_MOUNT_ROOT);
  n.mtime = sx.stx_mtime.tv_sec;
  return n;
}

// Whether a folder met within a tree that lies on the mount of `top` leads to another mount.
bool otherMount(const Node& n, const Node& top) {
  return n.mountRoot || n.device != top.device || (n.mount != 0 && top.mount != 0 && n.mount != top.mount);
}

// Removes `name` in the folder `dirFd` with all it holds, on the folder's own
// mount only: a folder that is a mount point (another file system, a bind
// mount) is left as it is, and so are the folders that lead to it. Links are
// removed, never followed. Folders deeper than a work folder ever grows are
// left too. Never fails.
void removeEntry(int dirFd, const char* name, const Node& top, int depth = 0) {
  const std::optional<Node> n = lookAt(dirFd, name);
  if (!n) return;
  if (!S_ISDIR(n->mode)) {
    ::unlinkat(dirFd, name, 0);
    return;
  }
  if (otherMount(*n, top) || depth > 32) return;
  const int fd = ::openat(dirFd, name, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
  if (fd < 0) return;
  // The folder opened is the one looked at: still on the same mount.
  if (const std::optional<Node> opened = lookAt(fd, ""); !opened || otherMount(*opened, top)) {
    ::close(fd);
    return;
  }
  if (DIR* d = ::fdopendir(::dup(fd))) {
    std::vector<std::string> names;
    while (dirent* e = ::readdir(d))
      if (std::strcmp(e->d_name, ".") != 0 && std::strcmp(e->d_name, "..") != 0) names.emplace_back(e->d_name);
    ::closedir(d);
    for (const auto& child : names) removeEntry(fd, child.c_str(), top, depth + 1);
  }
  ::close(fd);
  ::unlinkat(dirFd, name, AT_REMOVEDIR);
}

// Removes the file or folder at `path` as removeEntry does, on the mount of
// the folder that holds it. Never fails.
void removeTree(const std::string& path) {
  const size_t slash = path.rfind('/');
  if (slash == std::string::npos || slash + 1 >= path.size()) return;
  const std::string parent = slash == 0 ? "/" : path.substr(0, slash);
  const int fd = ::open(parent.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return;
  if (const std::optional<Node> p = lookAt(fd, "")) removeEntry(fd, path.c_str() + slash + 1, *p);
  ::close(fd);
}

// Why a folder (an absolute path without links) is not one that only this
// user can change: a folder on the way owned by another account, or one that
// others may write to without the sticky bit, lets its owner or writers put
// something else in place of what it holds. Empty when it is safe.
std::string unsafeFolder(const std::string& path) {
  std::string at = path;
  for (;;) {
    struct stat st;
    if (::lstat(at.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) return at + " is not a folder";
    if (st.st_uid != 0 && st.st_uid != ::getuid()) return at + " belongs to another account";
    if ((st.st_mode & (S_IWGRP | S_IWOTH)) != 0 && (st.st_mode & S_ISVTX) == 0)
      return at + " may be written to by other accounts";
    if (at == "/") return {};
    const size_t slash = at.rfind('/');
    at = slash == 0 ? "/" : at.substr(0, slash);
  }
}

// A private folder removed with its contents when the holder goes away.
class TempDir {
 public:
  explicit TempDir(const std::string& parent, const char* prefix) {
    std::string tmpl = parent + "/" + prefix + "XXXXXX";
    if (::mkdtemp(tmpl.data())) path_ = tmpl;
  }
  ~TempDir() {
    if (!path_.empty()) removeTree(path_);
  }
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;
  bool ok() const { return !path_.empty(); }
  const std::string& path() const { return path_; }

 private:
  std::string path_;
};

bool blank(std::string_view s) {
  return std::all_of(s.begin(), s.end(), [](unsigned char c) { return std::isspace(c) || c == '\f'; });
}

std::string trimPageText(std::string s) {
  while (!s.empty() && (s.back() == '\f' || std::isspace(static_cast<unsigned char>(s.back())))) s.pop_back();
  return s;
}

// A pandoc Lua filter that leaves only text a voice can read. Wrappers and
// links (sections, spans, EPUB chapter anchors, links within the document or
// away from it) give way to what they hold, so no address is left to be read
// out; the writer then has no reason to keep them as raw HTML, and raw HTML is
// not written at all. Each table cell becomes one line of its text, so that a
// table stays a Markdown table instead of an HTML one. Reaching into a cell
// from Lua is costly (and grows faster than the table), so a table whose own
// Markdown is already a table of plain text, without a single markup or escape
// character, is left as it is. A footnote's call and the link back from its
// note are marks, not text (a voice reads "superscript one", "arrow"): a link
// within the document goes whole when it is marked as one (pandoc's and EPUB's
// classes and roles) or holds nothing but a superscript, a bracketed number or
// a back arrow; a superscript left empty by that goes too. The note itself stays.
constexpr const char* kReadableFilter = R"lua(
function Div(el) return el.content end
function Span(el) return el.content end

local noteClasses = {['footnote-ref'] = true, ['footnote-back'] = true, footnoteRef = true, noteref = true}
local noteRoles = {['doc-noteref'] = true, ['doc-backlink'] = true}
local backArrows = {['\u{21A9}'] = true, ['\u{21A9}\u{FE0E}'] = true, ['\u{21A9}\u{FE0F}'] = true}

local function noteMark(el)
  local target = el.target
  if not (target:sub(1, 1) == '#' or (target:find('#', 1, true) and not target:find(':', 1, true))) then
    return false
  end
  for _, c in ipairs(el.classes) do
    if noteClasses[c] then return true end
  end
  if noteRoles[el.attributes['role']] or el.attributes['epub:type'] == 'noteref' then return true end
  if #el.content == 1 and el.content[1].t == 'Superscript' then return true end
  local text = pandoc.utils.stringify(el.content)
  return text:match('^%[%d+%]$') ~= nil or backArrows[text] ~= nil
end

function Link(el)
  if noteMark(el) then return {} end
  return el.content
end

function Superscript(el)
  if pandoc.utils.stringify(el.content) == '' then return {} end
end

local function texts(blocks, out)
  for _, b in ipairs(blocks) do
    if b.t == 'BulletList' or b.t == 'OrderedList' then
      for _, item in ipairs(b.content) do texts(item, out) end
    elseif b.t == 'Div' or b.t == 'BlockQuote' then
      texts(b.content, out)
    else
      local s = pandoc.utils.stringify(b)
      if s ~= '' then out[#out + 1] = s end
    end
  end
  return out
end

local function flatten(rows)
  for _, row in ipairs(rows) do
    for _, cell in ipairs(row.cells) do
      local text = table.concat(texts(cell.contents, {}), ' ')
      cell.contents = text == '' and {} or {pandoc.Plain({pandoc.Str(text)})}
      cell.row_span = 1
      cell.col_span = 1
    end
  end
end

local function plainTable(t)
  local md = pandoc.write(pandoc.Pandoc({t}), 'gfm-raw_html', {wrap_text = 'wrap-none'})
  return md:sub(1, 1) == '|' and not md:find('[\\*_`~%[%]!<>$^]')
end

function Table(t)
  if plainTable(t) then return nil end
  flatten(t.head.rows)
  for _, body in ipairs(t.bodies) do
    flatten(body.head)
    flatten(body.body)
  end
  flatten(t.foot.rows)
  for i, spec in ipairs(t.colspecs) do t.colspecs[i] = {spec[1], nil} end
  return t
end
)lua";

// The server's own address-space limit applied to toolMemoryBound.
uint64_t toolMemory() {
  rlimit inForce{RLIM_INFINITY, RLIM_INFINITY};
  ::getrlimit(RLIMIT_AS, &inForce);
  return toolMemoryBound(inForce);
}

// Runs a tool from an argument list (never through a shell) in a process
// group of its own, which a time-out, too much output (on either pipe) or the
// server's end kills whole; both outputs are captured up to their limits. The
// tool's address space is bounded (kToolMemory): prlimit sets the bound on
// itself and then becomes the tool, so the bound holds from the tool's first
// instruction and nothing of this program runs under it. The time limit
// lives in the server, so the tool must not outlive it: setpriv, ahead of
// prlimit, has the kernel kill the tool when the thread that started it (the
// request's, which waits for it) is gone, a killed server's among them. The
// tool inherits the server's environment without its access token (a tool
// has no business with it, and its environment is readable by whatever it
// runs); `env` entries override the inherited ones.
proc::RunResult runTool(std::vector<std::string> argv, std::chrono::milliseconds timeout,
                        const std::string& workDir = {}, const std::vector<std::string>& env = {}) {
  proc::SpawnOptions o;
  o.argv = {"setpriv", "--pdeathsig", "KILL", "--", "prlimit", "--as=" + std::to_string(toolMemory()), "--"};
  o.argv.insert(o.argv.end(), std::make_move_iterator(argv.begin()), std::make_move_iterator(argv.end()));
  o.cwd = workDir;
  o.captureStderr = true;
  o.newProcessGroup = true;
  std::vector<std::string> all;
  for (std::string& e : proc::currentEnvironment())
    if (e.rfind("TTS_AUTH_TOKEN=", 0) != 0) all.push_back(std::move(e));
  all.insert(all.end(), env.begin(), env.end());
  o.env = proc::dedupeEnvironment(all);
  proc::RunLimits limits;
  limits.timeout = timeout;
  limits.maxOutput = kMaxConvertedText;
  limits.maxError = 64u << 10;
  limits.maxErrorRead = 64u << 20;
  return proc::runWith(std::move(o), limits);
}

// First non-empty line of a tool's error output (at most 300 bytes), for messages.
std::string firstLine(const std::string& s) {
  size_t i = 0;
  while (i < s.size()) {
    size_t e = s.find('\n', i);
    if (e == std::string::npos) e = s.size();
    std::string line = s.substr(i, e - i);
    while (!line.empty() && (line.back() == '\r' || line.back() == ' ')) line.pop_back();
    if (!line.empty()) return line.size() > 300 ? line.substr(0, 300) : line;
    i = e + 1;
  }
  return {};
}

// Whether a failed tool says that an allocation failed: what a tool that
// reached its memory bound answers (pandoc "out of memory", C++ tools
// std::bad_alloc, C tools ENOMEM).
bool ranOutOfMemory(const proc::RunResult& r) {
  const std::string err = pell::utf8::asciiLower(r.err);
  for (const char* sign : {"out of memory", "bad_alloc", "cannot allocate memory", "memory exhausted"})
    if (err.find(sign) != std::string::npos) return true;
  return false;
}

// The answer to a failed tool run of `tool` on behalf of `subject` (the
// document, or a page of it), for which `what` names the step.
Reply toolFailure(const std::string& what, const std::string& tool, const std::string& subject,
                  const proc::RunResult& r) {
  if (!r.started) return textReply(500, what + ": tool not available (cannot run " + r.error + ")");
  // setpriv or prlimit could not become the next program (127: no such
  // program, 126: not runnable).
  if (r.status.kind == proc::WaitStatus::Exited && (r.status.code == 126 || r.status.code == 127))
    for (std::string_view failed : {"setpriv: failed to execute ", "prlimit: failed to execute "})
      if (r.err.rfind(failed, 0) == 0)
        return textReply(500,
                         what + ": tool not available (cannot run " + firstLine(r.err.substr(failed.size())) + ")");
  if (r.timedOut) return textReply(504, what + ": timed out");
  if (r.outTruncated) return tooLarge(subject, textBoundPassed());
  if (r.errFlooded) return textReply(413, what + ": output too large");
  if (ranOutOfMemory(r))
    return tooLarge(subject,
                    tool + " needed more than the " + sizeText(toolMemory()) + " of memory a converter may use");
  std::string detail = firstLine(r.err);
  return textReply(422, what + " failed" + (detail.empty() ? "" : ": " + detail));
}

// What the entries of a zip archive declare they unpack to, all together
// (saturating); nullopt when it is no zip archive libzip can open, which is
// then left to the tool to refuse.
std::optional<uint64_t> declaredUnpackedSize(const std::string& path) {
  int zerr = 0;
  zip_t* z = zip_open(path.c_str(), ZIP_RDONLY, &zerr);
  if (!z) return std::nullopt;
  uint64_t total = 0;
  const zip_int64_t n = zip_get_num_entries(z, 0);
  for (zip_int64_t i = 0; i < n; ++i) {
    zip_stat_t st;
    if (zip_stat_index(z, static_cast<zip_uint64_t>(i), 0, &st) != 0 || !(st.valid & ZIP_STAT_SIZE)) continue;
    total = st.size > UINT64_MAX - total ? UINT64_MAX : total + st.size;
  }
  zip_discard(z);
  return total;
}

// The most entries that the end records of a zip archive declare (the plain
// one and, when it defers to it, the 64-bit one); every candidate record in
// the archive's tail counts, so that a forged one cannot hide the real one.
// Read from those records alone: a directory is never read here. nullopt
// when no end record is found (no zip archive).
std::optional<uint64_t> declaredEntries(const std::string& path) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW);
  if (fd < 0) return std::nullopt;
  AtExit closeFd{[fd] { ::close(fd); }};
  struct stat st;
  if (::fstat(fd, &st) != 0 || st.st_size < 22) return std::nullopt;
  const uint64_t size = static_cast<uint64_t>(st.st_size);
  // The end record (22 bytes) is followed by a comment of at most 64 KiB.
  const uint64_t tailStart = size > 22 + 0xFFFF ? size - 22 - 0xFFFF : 0;
  std::string tail(size - tailStart, '\0');
  if (::pread(fd, tail.data(), tail.size(), static_cast<off_t>(tailStart)) != static_cast<ssize_t>(tail.size()))
    return std::nullopt;
  auto le = [](const char* p, int bytes) {
    uint64_t v = 0;
    for (int i = bytes - 1; i >= 0; --i) v = (v << 8) | static_cast<unsigned char>(p[i]);
    return v;
  };
  std::optional<uint64_t> most;
  for (size_t at = tail.size() - 22 + 1; at-- > 0;) {
    if (le(tail.data() + at, 4) != 0x06054b50) continue;
    uint64_t entries = std::max(le(tail.data() + at + 8, 2), le(tail.data() + at + 10, 2));
    // The 64-bit end record, found through its locator just before this record.
    const uint64_t recordAt = tailStart + at;
    char locator[20];
    char record[56];
    if (recordAt >= 20 && ::pread(fd, locator, 20, static_cast<off_t>(recordAt - 20)) == 20 &&
        le(locator, 4) == 0x07064b50) {
      const uint64_t zip64At = le(locator + 8, 8);
      if (zip64At <= size - 56 && ::pread(fd, record, 56, static_cast<off_t>(zip64At)) == 56 &&
          le(record, 4) == 0x06064b50)
        entries = std::max({entries, le(record + 24, 8), le(record + 32, 8)});
    }
    most = std::max(most.value_or(0), entries);
  }
  return most;
}

// Bytes of the JSON string (quotes included) that the answer writer makes of
// the text: control characters escaped (six bytes, or two for the short
// escapes), quotes and backslashes two, valid UTF-8 as it is, and at most
// the three bytes of U+FFFD for each invalid byte.
size_t jsonTextSize(std::string_view text) {
  size_t n = 2;
  for (size_t i = 0; i < text.size();) {
    const unsigned char c = static_cast<unsigned char>(text[i]);
    if (c < 0x80) {
      if (c == '"' || c == '\\' || c == '\b' || c == '\f' || c == '\n' || c == '\r' || c == '\t') n += 2;
      else if (c < 0x20) n += 6;
      else n += 1;
      ++i;
      continue;
    }
    size_t len = 1;
    const bool replaced =
        pell::utf8::decode(text, i, len) == pell::utf8::kReplacement && text.substr(i, 3) != "\xEF\xBF\xBD";
    n += replaced ? 3 : len;
    i += len;
  }
  return n;
}

// The answer carrying a text: refused when it would pass what the program
// reads of an answer.
// `missing`: recognition languages asked for that are not installed (a page
// recognised with the others).
Reply textAnswer(const std::string& subject, const std::string& text, std::optional<long> page = std::nullopt,
                 const std::vector<std::string>& missing = {}) {
  // Room for the member names and a page number besides the text.
  size_t room = 64;
  for (const std::string& code : missing) room += code.size() + 4;
  if (jsonTextSize(text) > kMaxAnswer - room)
    return tooLarge(subject, "its text, written as an answer, passes the " + sizeText(kMaxAnswer) +
                                 " an answer may have (it holds many control characters)");
  ordered_json j{{"text", text}};
  if (page) j["page"] = *page;
  if (!missing.empty()) j["missing_languages"] = missing;
  return Reply{200, jsonDump(j)};
}

// A numeric character reference to a code point that is not a character
// (NUL, a surrogate, beyond U+10FFFF) is dropped.
void appendReference(std::string& out, unsigned long cp) {
  if (cp == 0 || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) return;
  pell::utf8::append(out, static_cast<char32_t>(cp));
}

std::string xmlUnescape(std::string_view s) {
  std::string out;
  for (size_t i = 0; i < s.size(); ++i) {
    if (s[i] != '&') {
      out += s[i];
      continue;
    }
    size_t semi = s.find(';', i);
    if (semi == std::string_view::npos || semi - i > 12) {
      out += s[i];
      continue;
    }
    std::string_view ent = s.substr(i + 1, semi - i - 1);
    if (ent == "amp") out += '&';
    else if (ent == "lt") out += '<';
    else if (ent == "gt") out += '>';
    else if (ent == "quot") out += '"';
    else if (ent == "apos") out += '\'';
    else if (!ent.empty() && ent[0] == '#') {
      bool hex = ent.size() > 1 && (ent[1] == 'x' || ent[1] == 'X');
      std::string digits(ent.substr(hex ? 2 : 1));
      char* end = nullptr;
      unsigned long cp = std::strtoul(digits.c_str(), &end, hex ? 16 : 10);
      if (!digits.empty() && end && *end == '\0') appendReference(out, cp);
    } else {
      out.append(s.substr(i, semi - i + 1));
    }
    i = semi;
  }
  return out;
}

// Element name of a tag starting at s[i] == '<' (without '/'), and whether it closes.
struct Tag {
  std::string_view name;
  std::string_view attrs;
  bool closing = false;
  bool selfClosing = false;
  size_t end = 0;  // index after '>'
};

bool nextTag(std::string_view xml, size_t from, Tag& t) {
  size_t lt = xml.find('<', from);
  if (lt == std::string_view::npos) return false;
  size_t gt = xml.find('>', lt);
  if (gt == std::string_view::npos) return false;
  std::string_view body = xml.substr(lt + 1, gt - lt - 1);
  t = {};
  t.end = gt + 1;
  if (!body.empty() && body[0] == '/') {
    t.closing = true;
    body.remove_prefix(1);
  }
  if (!body.empty() && body.back() == '/') {
    t.selfClosing = true;
    body.remove_suffix(1);
  }
  size_t sp = body.find_first_of(" \t\r\n");
  t.name = body.substr(0, sp);
  t.attrs = sp == std::string_view::npos ? std::string_view{} : body.substr(sp);
  return true;
}

std::string attr(std::string_view attrs, std::string_view key) {
  size_t p = 0;
  while ((p = attrs.find(key, p)) != std::string_view::npos) {
    bool startOk = p == 0 || std::isspace(static_cast<unsigned char>(attrs[p - 1]));
    size_t eq = p + key.size();
    if (startOk && eq + 1 < attrs.size() && attrs[eq] == '=' && (attrs[eq + 1] == '"' || attrs[eq + 1] == '\'')) {
      char q = attrs[eq + 1];
      size_t e = attrs.find(q, eq + 2);
      if (e == std::string_view::npos) return {};
      return std::string(attrs.substr(eq + 2, e - eq - 2));
    }
    p = eq;
  }
  return {};
}

// Concatenated text of every <textTag> element; a line break after each </paraTag>.
std::string xmlText(std::string_view xml, std::string_view textTag, std::string_view paraTag) {
  std::string out;
  Tag t;
  size_t pos = 0;
  while (nextTag(xml, pos, t)) {
    if (!t.closing && !t.selfClosing && t.name == textTag) {
      size_t close = xml.find("</" + std::string(textTag) + ">", t.end);
      if (close == std::string_view::npos) break;
      out += xmlUnescape(xml.substr(t.end, close - t.end));
      pos = close;
      continue;
    }
    if (t.closing && t.name == paraTag) out += '\n';
    pos = t.end;
  }
  return out;
}

struct Zip {
  zip_t* z = nullptr;
  size_t total = 0;
  ~Zip() {
    if (z) zip_discard(z);
  }
  bool read(const std::string& name, std::string& out) {
    zip_stat_t st;
    if (zip_stat(z, name.c_str(), 0, &st) != 0 || !(st.valid & ZIP_STAT_SIZE)) return false;
    if (st.size > kZipEntryLimit || total + st.size > kZipTotalLimit) return false;
    zip_file_t* f = zip_fopen(z, name.c_str(), 0);
    if (!f) return false;
    // Grown as the bytes arrive, not sized to the declared size up front: a
    // header of a few bytes may declare 64 MB, and zero-filling that much for
    // every such entry made a small upload cost a converter seconds.
    out.clear();
    std::string piece(std::min<zip_uint64_t>(st.size, 1u << 16), '\0');
    while (out.size() < st.size) {
      const zip_int64_t n = zip_fread(f, piece.data(), std::min<zip_uint64_t>(piece.size(), st.size - out.size()));
      if (n <= 0) break;
      out.append(piece.data(), static_cast<size_t>(n));
    }
    zip_fclose(f);
    if (out.size() != st.size) return false;
    total += out.size();
    return true;
  }
  // Entries "<prefix><number>.xml", in numeric order.
  std::vector<std::string> numbered(const std::string& prefix) {
    std::vector<std::pair<long, std::string>> found;
    zip_int64_t n = zip_get_num_entries(z, 0);
    for (zip_int64_t i = 0; i < n && i < 20000; ++i) {
      const char* nm = zip_get_name(z, static_cast<zip_uint64_t>(i), 0);
      if (!nm) continue;
      std::string s(nm);
      if (s.rfind(prefix, 0) != 0 || s.size() <= prefix.size() + 4 || s.substr(s.size() - 4) != ".xml") continue;
      std::string num = s.substr(prefix.size(), s.size() - prefix.size() - 4);
      if (num.empty() || num.size() > 6 || !std::all_of(num.begin(), num.end(), ::isdigit)) continue;
      found.emplace_back(std::stol(num), s);
    }
    std::sort(found.begin(), found.end());
    std::vector<std::string> out;
    for (auto& f : found) out.push_back(f.second);
    return out;
  }
};

// Appends the sheet's text to `out`, a row a line and its cells apart by
// tabs; false (with `out` cut back) once `out` would pass maxText bytes: one
// shared string may be referenced by any number of cells.
bool xlsxSheetText(std::string_view xml, const std::vector<std::string>& shared, size_t maxText, std::string& out) {
  const size_t start = out.size();
  Tag t;
  size_t pos = 0;
  std::string row;
  bool rowHasCell = false;
  while (nextTag(xml, pos, t)) {
    pos = t.end;
    if (t.name == "row" && t.closing) {
      if (rowHasCell) {
        if (row.size() + 1 > maxText - out.size()) {
          out.resize(start);
          return false;
        }
        out += row;
        out += '\n';
      }
      row.clear();
      rowHasCell = false;
      continue;
    }
    if (t.name != "c" || t.closing || t.selfClosing) continue;
    std::string type = attr(t.attrs, "t");
    size_t close = xml.find("</c>", t.end);
    if (close == std::string_view::npos) break;
    std::string_view cell = xml.substr(t.end, close - t.end);
    pos = close + 4;
    std::string value;
    std::string_view shown;  // the cell's text: `value`, or a shared string in place
    if (type == "inlineStr") {
      value = xmlText(cell, "t", "");
    } else {
      size_t v = cell.find("<v>");
      size_t ve = cell.find("</v>");
      if (v != std::string_view::npos && ve != std::string_view::npos && ve > v) {
        value = xmlUnescape(cell.substr(v + 3, ve - v - 3));
        if (type == "s") {
          char* end = nullptr;
          unsigned long idx = std::strtoul(value.c_str(), &end, 10);
          if (end && *end == '\0' && idx < shared.size()) shown = shared[idx];
          value.clear();
        } else if (type == "b") {
          value = value == "1" ? "TRUE" : "FALSE";
        }
      }
    }
    if (shown.empty()) shown = value;
    if (shown.empty()) continue;
    // The row, its tab and line end must still fit.
    if (out.size() > maxText || row.size() + shown.size() + 2 > maxText - out.size()) {
      out.resize(start);
      return false;
    }
    if (rowHasCell) row += '\t';
    row += shown;
    rowHasCell = true;
  }
  return true;
}

// ^[a-z_]+(\+[a-z_]+)*$
bool validOcrLanguage(const std::string& s) {
  if (s.empty() || s.front() == '+' || s.back() == '+' || s.find("++") != std::string::npos) return false;
  return std::all_of(s.begin(), s.end(), [](char c) { return (c >= 'a' && c <= 'z') || c == '_' || c == '+'; });
}

bool isLangCode(const std::string& s) {
  return !s.empty() && std::all_of(s.begin(), s.end(),
                                   [](char c) { return std::isalpha(static_cast<unsigned char>(c)) || c == '_'; });
}

// "Pages:          12" in pdfinfo's report; -1 when absent.
long pdfPageCount(const std::string& report) {
  size_t i = 0;
  while (i < report.size()) {
    size_t e = report.find('\n', i);
    if (e == std::string::npos) e = report.size();
    std::string line = report.substr(i, e - i);
    if (line.rfind("Pages:", 0) == 0) {
      std::string digits;
      for (char c : line.substr(6))
        if (std::isdigit(static_cast<unsigned char>(c))) digits += c;
        else if (!digits.empty() || !std::isspace(static_cast<unsigned char>(c))) break;
      if (!digits.empty() && digits.size() < 9) return std::stol(digits);
    }
    i = e + 1;
  }
  return -1;
}

// The lines of a tool's report.
std::vector<std::string> reportLines(const std::string& report) {
  std::vector<std::string> lines;
  std::istringstream in(report);
  for (std::string line; std::getline(in, line);) lines.push_back(line);
  return lines;
}

// The page's size in points from "Page    1 size: 612 x 792 pts" of pdfinfo's
// report for that page; 0 when absent.
double pdfPageArea(const std::string& report) {
  for (const std::string& line : reportLines(report)) {
    if (line.rfind("Page", 0) != 0) continue;
    size_t at = line.find("size:");
    if (at == std::string::npos) continue;
    double w = 0, h = 0;
    if (std::sscanf(line.c_str() + at + 5, " %lf x %lf", &w, &h) == 2 && w > 0 && h > 0) return w * h;
  }
  return 0;
}

struct PdfImage {
  long num = 0;     // the image's number in pdfimages' list (its file name's)
  double area = 0;  // its placed area on the page, in square points
};

// The images (not masks) of `pdfimages -list`, with their placed area from
// their pixels and resolution.
std::vector<PdfImage> pdfImageList(const std::string& report) {
  std::vector<PdfImage> out;
  for (const std::string& line : reportLines(report)) {
    std::istringstream row(line);
    std::string page, num, type, width, height, color, comp, bpc, enc, interp, object, id, xppi, yppi;
    if (!(row >> page >> num >> type >> width >> height >> color >> comp >> bpc >> enc >> interp >> object >> id >>
          xppi >> yppi))
      continue;
    if (type != "image" || !std::all_of(num.begin(), num.end(), ::isdigit) || num.size() > 6) continue;
    const double w = std::atof(width.c_str()), h = std::atof(height.c_str());
    const double xr = std::atof(xppi.c_str()), yr = std::atof(yppi.c_str());
    if (w <= 0 || h <= 0 || xr <= 0 || yr <= 0) continue;
    out.push_back({std::atol(num.c_str()), (w * 72 / xr) * (h * 72 / yr)});
  }
  return out;
}

// The words of a text as recognition and text layers share them: runs of
// letters and digits (every byte of a multi-byte character counts as one),
// ASCII lowered; punctuation and hyphens split words.
std::vector<std::string> comparableWords(std::string_view s) {
  std::vector<std::string> words;
  std::string w;
  for (char ch : s) {
    const auto c = static_cast<unsigned char>(ch);
    if (c >= 0x80 || std::isalnum(c)) {
      w += static_cast<char>(std::tolower(c));
    } else if (!w.empty()) {
      words.push_back(std::move(w));
      w.clear();
    }
  }
  if (!w.empty()) words.push_back(std::move(w));
  return words;
}

// Whether the text layer already holds what was recognised: half its pairs
// of neighbouring words (its word, when it has one) are found there. Pairs
// tell a searchable scan's own words from a cover note that shares the
// common words of the letter beneath it.
bool heldByTextLayer(std::string_view layer, std::string_view recognised) {
  const std::vector<std::string> seen = comparableWords(layer), got = comparableWords(recognised);
  if (got.empty()) return true;
  if (got.size() == 1) return std::find(seen.begin(), seen.end(), got[0]) != seen.end();
  std::set<std::pair<std::string_view, std::string_view>> pairs;
  for (size_t i = 1; i < seen.size(); ++i) pairs.emplace(seen[i - 1], seen[i]);
  size_t held = 0;
  for (size_t i = 1; i < got.size(); ++i) held += pairs.count({got[i - 1], got[i]});
  return static_cast<double>(held) >= kHeldShare * static_cast<double>(got.size() - 1);
}

bool validSessionId(const std::string& id) {
  return id.size() == 32 &&
         std::all_of(id.begin(), id.end(), [](char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'); });
}

}  // namespace

Reply textReply(int status, std::string msg) { return Reply{status, std::move(msg), "text/plain; charset=utf-8"}; }

namespace {

// The names of the folders of conversions and PDF sessions.
bool leftoverName(const std::string& name) {
  const bool conv = name.rfind(kConvPrefix, 0) == 0 && name.size() == std::strlen(kConvPrefix) + 6;
  const bool pdf = name.rfind(kPdfPrefix, 0) == 0 && validSessionId(name.substr(std::strlen(kPdfPrefix)));
  return conv || pdf;
}

// Names in a folder, "." and ".." left out.
std::vector<std::string> folderNames(int dirFd) {
  std::vector<std::string> names;
  if (DIR* d = ::fdopendir(::dup(dirFd))) {
    ::rewinddir(d);  // the copy shares its place in the folder with `dirFd`, read before
    while (dirent* e = ::readdir(d))
      if (std::strcmp(e->d_name, ".") != 0 && std::strcmp(e->d_name, "..") != 0) names.emplace_back(e->d_name);
    ::closedir(d);
  }
  return names;
}

// Removes the leftovers of conversions and sessions (older than maxAge, when
// given) in the folder `dirFd`: folders of such names on the folder's own
// mount; a link of that name is not followed, nor removed.
void sweepFolder(int dirFd, std::optional<std::chrono::hours> maxAge) {
  const std::optional<Node> folder = lookAt(dirFd, "");
  if (!folder) return;
  const auto now = std::chrono::system_clock::now();
  for (const auto& name : folderNames(dirFd)) {
    if (!leftoverName(name)) continue;
    const std::optional<Node> n = lookAt(dirFd, name.c_str());
    if (!n || !S_ISDIR(n->mode) || otherMount(*n, *folder)) continue;
    if (maxAge && now - std::chrono::system_clock::from_time_t(n->mtime) <= *maxAge) continue;
    removeEntry(dirFd, name.c_str(), *folder);
  }
}

}  // namespace

std::string defaultWorkRoot() {
  auto trimmed = [](std::string dir) {
    while (dir.size() > 1 && dir.back() == '/') dir.pop_back();
    return dir;
  };
  // A folder that only this user can make things in (the session's runtime folder).
  if (const char* x = std::getenv("XDG_RUNTIME_DIR"); x && *x == '/') {
    struct stat st;
    if (::lstat(x, &st) == 0 && S_ISDIR(st.st_mode) && st.st_uid == ::getuid() && (st.st_mode & 077) == 0)
      return trimmed(x) + "/vocald";
  }
  const char* t = std::getenv("TMPDIR");
  return trimmed((t && *t == '/') ? t : "/tmp") + "/vocald-" + std::to_string(::getuid());
}

std::optional<Reply> Converter::unavailable() const {
  if (unavailable_.empty()) return std::nullopt;
  return textReply(503, "document conversion is not available: " + unavailable_);
}

// Opens root_ when it is (or could be made) a folder of this user's, made
// private; it is then held in lockFd_.
bool Converter::openPrivateRoot() {
  if (::mkdir(root_.c_str(), 0700) != 0 && errno != EEXIST) return false;
  const int fd = ::open(root_.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
  if (fd < 0) return false;
  struct stat st;
  if (::fstat(fd, &st) != 0 || !S_ISDIR(st.st_mode) || st.st_uid != ::getuid() ||
      ((st.st_mode & 07777) != 0700 && ::fchmod(fd, 0700) != 0)) {
    ::close(fd);
    return false;
  }
  lockFd_ = fd;
  return true;
}

bool Converter::prepare(std::string& err) {
  if (lockFd_ >= 0) return true;
  unavailable_ = "no private work folder";
  const size_t slash = root_.rfind('/');
  if (root_.empty() || root_[0] != '/' || slash + 1 >= root_.size()) {
    err = "work folder " + root_ + " is not an absolute path";
    return false;
  }
  // The folder that holds the root, where it really is: no link on the way
  // is looked at again.
  const std::string name = root_.substr(slash + 1);
  char real[PATH_MAX];
  if (!::realpath(slash == 0 ? "/" : root_.substr(0, slash).c_str(), real)) {
    err = "cannot reach the folder of work folder " + root_;
    return false;
  }
  const std::string parent = real;
  if (std::string why = unsafeFolder(parent); !why.empty()) {
    err = "work folder " + root_ + " is not private: " + why;
    unavailable_ = "no private work folder (" + why + ")";
    return false;
  }
  const std::string shared = (parent == "/" ? "" : parent) + "/" + name;
  root_ = shared;
  if (!openPrivateRoot()) {
    // The name is taken by another account (or by a link, a file): a folder
    // under a name no one can guess, this server's alone.
    std::string tmpl = shared + "-XXXXXX";
    if (!::mkdtemp(tmpl.data())) {
      err = "cannot create a private work folder beside " + shared;
      return false;
    }
    root_ = tmpl;
    if (!openPrivateRoot()) {
      ::rmdir(tmpl.c_str());
      err = "cannot open work folder " + tmpl;
      return false;
    }
    ownRoot_ = true;
    logWarn(shared + " is not a private folder of this user's; converting documents in " + root_);
  }
  unavailable_.clear();
  // Every server that uses the root holds a shared lock on it while it runs:
  // one that gets the root to itself may take what it finds there for
  // leftovers, another's conversions are left alone.
  if (::flock(lockFd_, LOCK_EX | LOCK_NB) == 0) sweepLeftovers(std::nullopt);
  ::flock(lockFd_, LOCK_SH | LOCK_NB);
  // The unguessable roots of earlier servers that ended without removing them.
  if (const int up = ::open(parent.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC); up >= 0) {
    const std::string prefix = name + "-";
    for (const auto& entry : folderNames(up)) {
      if (entry.size() != prefix.size() + 6 || entry.rfind(prefix, 0) != 0 || parent + "/" + entry == root_) continue;
      const int fd = ::openat(up, entry.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
      if (fd < 0) continue;
      struct stat st;
      const std::optional<Node> n = lookAt(fd, "");
      const std::optional<Node> p = lookAt(up, "");
      if (::fstat(fd, &st) == 0 && st.st_uid == ::getuid() && n && p && !otherMount(*n, *p) &&
          ::flock(fd, LOCK_EX | LOCK_NB) == 0) {
        sweepFolder(fd, std::nullopt);
        ::unlinkat(up, entry.c_str(), AT_REMOVEDIR);  // only when nothing else is left in it
      }
      ::close(fd);
    }
    ::close(up);
  }
  return true;
}

void Converter::sweepLeftovers(std::optional<std::chrono::hours> maxAge) {
  sweepFolder(lockFd_, maxAge);
  // What of this server's own is gone now.
  std::lock_guard lk(dirsMu_);
  for (auto it = dirs_.begin(); it != dirs_.end();) {
    struct stat st;
    it = ::lstat(it->c_str(), &st) != 0 ? dirs_.erase(it) : std::next(it);
  }
}

Converter::~Converter() {
  if (lockFd_ >= 0) ::close(lockFd_);
}

void Converter::track(const std::string& dir) {
  std::lock_guard lk(dirsMu_);
  dirs_.insert(dir);
}

void Converter::removeTracked(const std::string& dir) {
  removeTree(dir);
  std::lock_guard lk(dirsMu_);
  dirs_.erase(dir);
}

void Converter::removeWorkFiles() {
  std::lock_guard lk(dirsMu_);
  for (const auto& dir : dirs_) removeTree(dir);
  dirs_.clear();
  if (ownRoot_) ::rmdir(root_.c_str());
}

Converter::OoxmlResult Converter::ooxmlText(const std::string& path, const std::string& ext, size_t maxText,
                                            std::string& text, std::string& err) {
  Zip zip;
  int zerr = 0;
  zip.z = zip_open(path.c_str(), ZIP_RDONLY, &zerr);
  if (!zip.z) {
    err = "not a valid ." + ext + " file";
    return OoxmlResult::failed;
  }
  text.clear();
  if (ext == "pptx") {
    for (auto& name : zip.numbered("ppt/slides/slide")) {
      std::string xml;
      if (!zip.read(name, xml)) {
        err = "cannot read " + name;
        return OoxmlResult::failed;
      }
      std::string slide = trimPageText(xmlText(xml, "a:t", "a:p"));
      if (blank(slide)) continue;
      if (slide.size() + 2 > maxText - text.size()) return OoxmlResult::tooLarge;
      text += slide + "\n\n";
    }
    return OoxmlResult::ok;
  }
  std::vector<std::string> shared;
  std::string sst;
  if (zip.read("xl/sharedStrings.xml", sst)) {
    Tag t;
    size_t pos = 0;
    while (nextTag(sst, pos, t)) {
      pos = t.end;
      if (t.name != "si" || t.closing || t.selfClosing) continue;
      size_t close = sst.find("</si>", t.end);
      if (close == std::string::npos) break;
      shared.push_back(xmlText(std::string_view(sst).substr(t.end, close - t.end), "t", ""));
      pos = close + 5;
    }
  }
  auto sheets = zip.numbered("xl/worksheets/sheet");
  if (sheets.empty()) {
    err = "workbook has no sheets";
    return OoxmlResult::failed;
  }
  for (auto& name : sheets) {
    std::string xml;
    if (!zip.read(name, xml)) {
      err = "cannot read " + name;
      return OoxmlResult::failed;
    }
    const size_t start = text.size();
    // The sheet's own text and the line that ends it.
    if (text.size() >= maxText || !xlsxSheetText(xml, shared, maxText - 1, text)) return OoxmlResult::tooLarge;
    if (blank(std::string_view(text).substr(start))) text.resize(start);
    else text += '\n';
  }
  return OoxmlResult::ok;
}

Reply Converter::convert(const std::string& filename, const std::string& data) {
  static const std::map<std::string, std::string> pandocFormats = {
      {"docx", "docx"}, {"epub", "epub"}, {"html", "html"}, {"htm", "html"}, {"xhtml", "html"}, {"odt", "odt"}};
  std::string ext = lowerExt(filename);
  bool known = pandocFormats.count(ext) || ext == "doc" || ext == "ppt" || ext == "xls" || ext == "pptx" ||
               ext == "xlsx" || ext == "pdf";
  // A type no tool here reads is not an error: an empty text tells the caller to read the file itself,
  // which is how plain text under an unusual name (or none) gets imported.
  if (!known) return Reply{200, jsonDump(ordered_json{{"text", ""}})};
  const std::string name = documentName(filename);
  if (auto refused = unavailable()) return *refused;
  TempDir dir(root_, kConvPrefix);
  if (!dir.ok()) return textReply(500, "cannot create a work folder");
  track(dir.path());
  AtExit forget{[&] { removeTracked(dir.path()); }};
  std::string input = dir.path() + "/input." + ext;
  if (!writeNewFile(input, data)) return textReply(500, "cannot store the upload");
  // What a zip-based document unpacks to is known from its directory before
  // any tool reads it; a tool that is given more runs out of memory slowly.
  if (ext == "docx" || ext == "epub" || ext == "odt" || ext == "pptx" || ext == "xlsx") {
    // Counted from its end records first: reading the directory of an
    // archive of millions of entries takes memory in proportion.
    if (auto entries = declaredEntries(input); entries && *entries > kMaxArchiveEntries)
      return tooLarge(name, "it holds " + std::to_string(*entries) + " entries, more than the " +
                                std::to_string(kMaxArchiveEntries) + " a document may hold");
    if (auto unpacked = declaredUnpackedSize(input); unpacked && *unpacked > kMaxUnpackedSize)
      return tooLarge(name, "it unpacks to " + sizeText(*unpacked) + ", more than the " + sizeText(kMaxUnpackedSize) +
                                " a document may unpack to");
  }

  std::vector<std::string> argv;
  if (auto it = pandocFormats.find(ext); it != pandocFormats.end()) {
    const std::string filter = dir.path() + "/readable.lua";
    if (!writeNewFile(filter, kReadableFilter)) return textReply(500, "cannot store the conversion filter");
    argv = {"pandoc",   "--sandbox", "--lua-filter", filter,        "-f",
            it->second, "-t",        "gfm-raw_html", "--wrap=none", input};
  } else if (ext == "doc") {
    argv = {"catdoc", "-d", "utf-8", "-w", input};
  } else if (ext == "ppt") {
    argv = {"catppt", "-d", "utf-8", input};
  } else if (ext == "xls") {
    argv = {"xls2csv", "-d", "utf-8", input};
  } else if (ext == "pdf") {
    argv = {"pdftotext", "-enc", "UTF-8", input, "-"};
  } else {
    std::string text, err;
    switch (ooxmlText(input, ext, kMaxConvertedText, text, err)) {
      case OoxmlResult::ok: return textAnswer(name, text);
      case OoxmlResult::tooLarge: return tooLarge(name, textBoundPassed());
      case OoxmlResult::failed: break;
    }
    return textReply(422, "cannot convert ." + ext + " document: " + err);
  }
  proc::RunResult r = runTool(argv, kToolTimeout, dir.path());
  if (!r.ok()) return toolFailure("conversion of ." + ext + " document", argv[0], name, r);
  return textAnswer(name, r.out);
}

void Converter::sweepOldSessions() {
  // This server's own sessions that were never closed.
  std::vector<std::string> old;
  {
    const auto now = std::chrono::system_clock::now();
    std::lock_guard lk(dirsMu_);
    for (const auto& dir : dirs_) {
      struct stat st;
      if (::lstat(dir.c_str(), &st) == 0 && now - std::chrono::system_clock::from_time_t(st.st_mtime) > kSessionMaxAge)
        old.push_back(dir);
    }
  }
  for (const auto& dir : old) removeTracked(dir);
  // Those of servers gone before, by the rules of the start, and only while
  // no other server uses the root.
  if (::flock(lockFd_, LOCK_EX | LOCK_NB) == 0) sweepLeftovers(kSessionMaxAge);
  ::flock(lockFd_, LOCK_SH | LOCK_NB);
}

Reply Converter::pdfInfo(const std::string& filename, const std::string& data) {
  if (lowerExt(filename) != "pdf") return textReply(415, "expected a .pdf file");
  if (auto refused = unavailable()) return *refused;
  sweepOldSessions();
  std::string id = pell::random::hex(16);
  std::string dir = root_ + "/" + kPdfPrefix + id;
  if (::mkdir(dir.c_str(), 0700) != 0) return textReply(500, "cannot create a PDF session");
  track(dir);
  std::string input = dir + "/input.pdf";
  auto fail = [&](Reply r) {
    removeTracked(dir);
    return r;
  };
  if (!writeNewFile(input, data)) return fail(textReply(500, "cannot store the upload"));
  proc::RunResult r = runTool({"pdfinfo", input}, kPageToolTimeout);
  if (!r.ok()) return fail(toolFailure("reading the PDF", "pdfinfo", documentName(filename), r));
  long pages = pdfPageCount(r.out);
  if (pages < 0) return fail(textReply(422, "cannot read the PDF's page count"));
  std::string meta = std::to_string(pages);
  if (!writeNewFile(dir + "/pages", meta)) return fail(textReply(500, "cannot store the PDF session"));
  return Reply{200, jsonDump(ordered_json{{"session_id", id}, {"pages", pages}})};
}

bool Converter::ocrLanguageInstalled(const std::string& code, std::string& installedList) {
  std::lock_guard lk(langMu_);
  if (langs_.empty()) {
    proc::RunResult r = runTool({"tesseract", "--list-langs"}, std::chrono::seconds(20));
    if (r.ok()) {
      std::string all = r.out + "\n" + r.err;
      size_t i = 0;
      while (i < all.size()) {
        size_t e = all.find('\n', i);
        if (e == std::string::npos) e = all.size();
        std::string line = all.substr(i, e - i);
        while (!line.empty() && std::isspace(static_cast<unsigned char>(line.back()))) line.pop_back();
        if (isLangCode(line)) langs_.insert(line);
        i = e + 1;
      }
    }
  }
  for (auto& l : langs_) installedList += (installedList.empty() ? "" : ", ") + l;
  return langs_.count(code) > 0;
}

Reply Converter::pdfPage(const std::string& sessionId, const std::string& pageText, const std::string& ocrLanguage) {
  if (!validSessionId(sessionId)) return textReply(400, "invalid session_id");
  if (auto refused = unavailable()) return *refused;
  if (pageText.empty() || pageText.size() > 7 || !std::all_of(pageText.begin(), pageText.end(), ::isdigit))
    return textReply(400, "invalid page number");
  long page = std::stol(pageText);
  std::string lang = ocrLanguage.empty() ? "eng" : ocrLanguage;
  if (lang.size() > 100 || !validOcrLanguage(lang))
    return textReply(400, "invalid OCR language: " + lang.substr(0, 100));
  std::string dir = root_ + "/" + kPdfPrefix + sessionId;
  std::string meta;
  {
    std::error_code ec;
    if (!fs::is_directory(dir, ec)) return textReply(404, "unknown PDF session");
    FILE* f = std::fopen((dir + "/pages").c_str(), "re");
    if (!f) return textReply(404, "unknown PDF session");
    char buf[32] = {0};
    size_t n = std::fread(buf, 1, sizeof buf - 1, f);
    std::fclose(f);
    meta.assign(buf, n);
  }
  long pages = std::atol(meta.c_str());
  if (page >= pages)
    return textReply(400, "page out of range: " + pageText + " (pages: " + std::to_string(pages) + ")");
  // Touch the session so that a long conversion is not swept.
  ::utimensat(AT_FDCWD, dir.c_str(), nullptr, 0);

  std::string input = dir + "/input.pdf";
  std::string p1 = std::to_string(page + 1);
  proc::RunResult r = runTool({"pdftotext", "-f", p1, "-l", p1, "-enc", "UTF-8", input, "-"}, kPageToolTimeout);
  const std::string subject = "page " + p1;
  if (!r.ok()) return toolFailure("text extraction", "pdftotext", subject, r);
  std::string text = trimPageText(r.out);
  // A page with a text layer is read as it stands, whatever the recognition
  // languages. A scan is recognised with those asked for that are installed;
  // the others are named in the answer.
  std::vector<std::string> missing;
  std::vector<std::string> usable;
  std::string installed;
  auto sortLanguages = [&] {
    for (size_t i = 0; i <= lang.size();) {
      size_t e = lang.find('+', i);
      if (e == std::string::npos) e = lang.size();
      std::string code = lang.substr(i, e - i);
      installed.clear();
      std::vector<std::string>& into = ocrLanguageInstalled(code, installed) ? usable : missing;
      if (std::find(into.begin(), into.end(), code) == into.end()) into.push_back(code);
      i = e + 1;
    }
  };
  auto joined = [](const std::vector<std::string>& codes, const char* sep) {
    std::string out;
    for (const std::string& code : codes) out += (out.empty() ? "" : sep) + code;
    return out;
  };
  if (!blank(text)) {
    // Typed text beside or over a scanned body (a heading, a stamped page
    // number, a fax header, a cover note above a letter): the page's large
    // images are recognised too, under the text layer. Not the page itself,
    // which would read the typed text twice. A searchable scan carries its
    // recognised text, which is not added again. Without the list or the
    // page's size the page is read as it stands.
    proc::RunResult list = runTool({"pdfimages", "-list", "-f", p1, "-l", p1, input}, kPageToolTimeout);
    std::vector<PdfImage> images = list.ok() ? pdfImageList(list.out) : std::vector<PdfImage>{};
    double area = 0;
    if (!images.empty()) {
      proc::RunResult size = runTool({"pdfinfo", "-f", p1, "-l", p1, input}, kPageToolTimeout);
      area = size.ok() ? pdfPageArea(size.out) : 0;
      if (area <= 0) images.clear();
    }
    double covered = 0;
    for (const PdfImage& im : images) covered += im.area;
    std::erase_if(images, [&](const PdfImage& im) { return im.area < area * kScanPieceShare; });
    if (covered >= area * kScannedShare && !images.empty()) {
      sortLanguages();
      if (usable.empty()) return textAnswer(subject, text, page, missing);
      TempDir work(dir, "ocr-");
      if (!work.ok()) return textReply(500, "cannot create a work folder");
      const std::string prefix = work.path() + "/img";
      proc::RunResult ex = runTool({"pdfimages", "-png", "-p", "-f", p1, "-l", p1, input, prefix}, kPageToolTimeout);
      if (!ex.ok()) return toolFailure("image extraction", "pdfimages", subject, ex);
      for (const PdfImage& im : images) {
        char name[64];
        std::snprintf(name, sizeof name, "-%03ld-%03ld.png", page + 1, im.num);
        const std::string file = prefix + name;
        std::error_code ec;
        if (!fs::is_regular_file(file, ec)) continue;
        proc::RunResult ocr =
            runTool({"tesseract", file, "stdout", "-l", joined(usable, "+")}, kOcrTimeout, {}, {"OMP_THREAD_LIMIT=1"});
        if (!ocr.ok()) return toolFailure("text recognition", "tesseract", subject, ocr);
        const std::string body = trimPageText(ocr.out);
        if (!blank(body) && !heldByTextLayer(text, body)) text += "\n\n" + body;
      }
    }
    return textAnswer(subject, text, page, missing);
  }
  if (blank(text)) {
    sortLanguages();
    if (usable.empty())
      return textReply(400, "OCR language not installed: " + joined(missing, ", ") + " (installed: " + installed + ")");
    TempDir work(dir, "ocr-");
    if (!work.ok()) return textReply(500, "cannot create a work folder");
    std::string img = work.path() + "/page";
    proc::RunResult ras = runTool(
        {"pdftoppm", "-f", p1, "-l", p1, "-r", "300", "-gray", "-png", "-singlefile", input, img}, kPageToolTimeout);
    if (!ras.ok()) return toolFailure("page rendering", "pdftoppm", subject, ras);
    // OpenMP threads of tesseract spin against each other on a busy machine.
    proc::RunResult ocr = runTool({"tesseract", img + ".png", "stdout", "-l", joined(usable, "+")}, kOcrTimeout, {},
                                  {"OMP_THREAD_LIMIT=1"});
    if (!ocr.ok()) return toolFailure("text recognition", "tesseract", subject, ocr);
    text = trimPageText(ocr.out);
  }
  return textAnswer(subject, text, page, missing);
}

Reply Converter::pdfDone(const std::string& sessionId) {
  if (!validSessionId(sessionId)) return textReply(400, "invalid session_id");
  if (auto refused = unavailable()) return *refused;
  removeTracked(root_ + "/" + kPdfPrefix + sessionId);
  return Reply{200, R"({"ok":true})"};
}

}  // namespace vocald
