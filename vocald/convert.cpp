// Document conversion.
#include "convert.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#include <zip.h>

#include <algorithm>
#include <cctype>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <map>
#include <nlohmann/json.hpp>

#include "base/random.h"
#include "base/subprocess.h"
#include "base/utf8.h"
#include "http_util.h"

namespace fs = std::filesystem;
using nlohmann::ordered_json;

namespace vocald {
namespace {

namespace proc = pell::proc;

constexpr auto kToolTimeout = std::chrono::seconds(300);
constexpr auto kPageToolTimeout = std::chrono::seconds(30);
constexpr auto kOcrTimeout = std::chrono::seconds(80);  // the client gives a page 120 s
constexpr size_t kZipEntryLimit = 64u << 20;
constexpr size_t kZipTotalLimit = 256u << 20;
constexpr auto kSessionMaxAge = std::chrono::hours(12);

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

// A private folder removed with its contents when the holder goes away.
class TempDir {
 public:
  explicit TempDir(const std::string& parent, const char* prefix) {
    std::string tmpl = parent + "/" + prefix + "XXXXXX";
    if (::mkdtemp(tmpl.data())) path_ = tmpl;
  }
  ~TempDir() {
    if (!path_.empty()) {
      std::error_code ec;
      fs::remove_all(path_, ec);
    }
  }
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;
  bool ok() const { return !path_.empty(); }
  const std::string& path() const { return path_; }

 private:
  std::string path_;
};

bool blank(const std::string& s) {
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
// character, is left as it is.
constexpr const char* kReadableFilter = R"lua(
function Div(el) return el.content end
function Span(el) return el.content end
function Link(el) return el.content end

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

// Runs a tool from an argument list (never through a shell) in a process
// group of its own, which a time-out, too much output (on either pipe) or the
// server's end kills whole; both outputs are captured up to their limits. The
// tool inherits the server's environment without its access token (a tool has
// no business with it, and its environment is readable by whatever it runs);
// `env` entries override the inherited ones.
proc::RunResult runTool(std::vector<std::string> argv, std::chrono::milliseconds timeout,
                        const std::string& workDir = {}, const std::vector<std::string>& env = {}) {
  proc::SpawnOptions o;
  o.argv = std::move(argv);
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
  limits.maxOutput = 64u << 20;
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

Reply toolFailure(const std::string& what, const proc::RunResult& r) {
  if (!r.started) return textReply(500, what + ": tool not available (cannot run " + r.error + ")");
  if (r.timedOut) return textReply(504, what + ": timed out");
  if (r.outTruncated || r.errFlooded) return textReply(413, what + ": output too large");
  std::string detail = firstLine(r.err);
  return textReply(422, what + " failed" + (detail.empty() ? "" : ": " + detail));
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

std::string xlsxSheetText(std::string_view xml, const std::vector<std::string>& shared) {
  std::string out;
  Tag t;
  size_t pos = 0;
  std::string row;
  bool rowHasCell = false;
  while (nextTag(xml, pos, t)) {
    pos = t.end;
    if (t.name == "row" && t.closing) {
      if (rowHasCell) out += row + "\n";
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
          value = (end && *end == '\0' && idx < shared.size()) ? shared[idx] : std::string();
        } else if (type == "b") {
          value = value == "1" ? "TRUE" : "FALSE";
        }
      }
    }
    if (value.empty()) continue;
    if (rowHasCell) row += '\t';
    row += value;
    rowHasCell = true;
  }
  return out;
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

bool validSessionId(const std::string& id) {
  return id.size() == 32 &&
         std::all_of(id.begin(), id.end(), [](char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'); });
}

}  // namespace

Reply textReply(int status, std::string msg) { return Reply{status, std::move(msg), "text/plain; charset=utf-8"}; }

std::string defaultWorkRoot() {
  const char* t = std::getenv("TMPDIR");
  std::string base = (t && *t == '/') ? t : "/tmp";
  while (base.size() > 1 && base.back() == '/') base.pop_back();
  return base + "/vocald-" + std::to_string(::getuid());
}

bool Converter::prepare(std::string& err) {
  if (::mkdir(root_.c_str(), 0700) != 0 && errno != EEXIST) {
    err = "cannot create work folder " + root_;
    return false;
  }
  struct stat st;
  if (::lstat(root_.c_str(), &st) != 0 || !S_ISDIR(st.st_mode) || st.st_uid != ::getuid()) {
    err = "work folder " + root_ + " is not a folder owned by this user";
    return false;
  }
  if ((st.st_mode & 0777) != 0700 && ::chmod(root_.c_str(), 0700) != 0) {
    err = "cannot make work folder private: " + root_;
    return false;
  }
  return true;
}

bool Converter::ooxmlText(const std::string& path, const std::string& ext, std::string& text, std::string& err) {
  Zip zip;
  int zerr = 0;
  zip.z = zip_open(path.c_str(), ZIP_RDONLY, &zerr);
  if (!zip.z) {
    err = "not a valid ." + ext + " file";
    return false;
  }
  text.clear();
  if (ext == "pptx") {
    for (auto& name : zip.numbered("ppt/slides/slide")) {
      std::string xml;
      if (!zip.read(name, xml)) {
        err = "cannot read " + name;
        return false;
      }
      std::string slide = xmlText(xml, "a:t", "a:p");
      if (blank(slide)) continue;
      text += trimPageText(slide) + "\n\n";
    }
    return true;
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
    return false;
  }
  for (auto& name : sheets) {
    std::string xml;
    if (!zip.read(name, xml)) {
      err = "cannot read " + name;
      return false;
    }
    std::string s = xlsxSheetText(xml, shared);
    if (!blank(s)) text += s + "\n";
  }
  return true;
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
  TempDir dir(root_, "conv-");
  if (!dir.ok()) return textReply(500, "cannot create a work folder");
  std::string input = dir.path() + "/input." + ext;
  if (!writeNewFile(input, data)) return textReply(500, "cannot store the upload");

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
    if (!ooxmlText(input, ext, text, err)) return textReply(422, "cannot convert ." + ext + " document: " + err);
    return Reply{200, jsonDump(ordered_json{{"text", text}})};
  }
  proc::RunResult r = runTool(argv, kToolTimeout, dir.path());
  if (!r.ok()) return toolFailure("conversion of ." + ext + " document", r);
  return Reply{200, jsonDump(ordered_json{{"text", r.out}})};
}

void Converter::sweepOldSessions() {
  std::error_code ec;
  auto now = fs::file_time_type::clock::now();
  for (auto& e : fs::directory_iterator(root_, ec)) {
    std::string name = e.path().filename().string();
    // PDF sessions, and conversion folders a crashed run left behind.
    if (name.rfind("pdf-", 0) != 0 && name.rfind("conv-", 0) != 0) continue;
    auto t = fs::last_write_time(e.path(), ec);
    if (!ec && now - t > kSessionMaxAge) fs::remove_all(e.path(), ec);
  }
}

Reply Converter::pdfInfo(const std::string& filename, const std::string& data) {
  if (lowerExt(filename) != "pdf") return textReply(415, "expected a .pdf file");
  sweepOldSessions();
  std::string id = pell::random::hex(16);
  std::string dir = root_ + "/pdf-" + id;
  if (::mkdir(dir.c_str(), 0700) != 0) return textReply(500, "cannot create a PDF session");
  std::string input = dir + "/input.pdf";
  auto fail = [&](Reply r) {
    std::error_code ec;
    fs::remove_all(dir, ec);
    return r;
  };
  if (!writeNewFile(input, data)) return fail(textReply(500, "cannot store the upload"));
  proc::RunResult r = runTool({"pdfinfo", input}, kPageToolTimeout);
  if (!r.ok()) return fail(toolFailure("reading the PDF", r));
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
  if (pageText.empty() || pageText.size() > 7 || !std::all_of(pageText.begin(), pageText.end(), ::isdigit))
    return textReply(400, "invalid page number");
  long page = std::stol(pageText);
  std::string lang = ocrLanguage.empty() ? "eng" : ocrLanguage;
  if (lang.size() > 100 || !validOcrLanguage(lang))
    return textReply(400, "invalid OCR language: " + lang.substr(0, 100));
  {
    size_t i = 0;
    while (i <= lang.size()) {
      size_t e = lang.find('+', i);
      if (e == std::string::npos) e = lang.size();
      std::string code = lang.substr(i, e - i), installed;
      if (!ocrLanguageInstalled(code, installed))
        return textReply(400, "OCR language not installed: " + code + " (installed: " + installed + ")");
      i = e + 1;
    }
  }
  std::string dir = root_ + "/pdf-" + sessionId;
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
  if (!r.ok()) return toolFailure("text extraction", r);
  std::string text = trimPageText(r.out);
  if (blank(text)) {
    TempDir work(dir, "ocr-");
    if (!work.ok()) return textReply(500, "cannot create a work folder");
    std::string img = work.path() + "/page";
    proc::RunResult ras = runTool(
        {"pdftoppm", "-f", p1, "-l", p1, "-r", "300", "-gray", "-png", "-singlefile", input, img}, kPageToolTimeout);
    if (!ras.ok()) return toolFailure("page rendering", ras);
    // OpenMP threads of tesseract spin against each other on a busy machine.
    proc::RunResult ocr =
        runTool({"tesseract", img + ".png", "stdout", "-l", lang}, kOcrTimeout, {}, {"OMP_THREAD_LIMIT=1"});
    if (!ocr.ok()) return toolFailure("text recognition", ocr);
    text = trimPageText(ocr.out);
  }
  return Reply{200, jsonDump(ordered_json{{"text", text}, {"page", page}})};
}

Reply Converter::pdfDone(const std::string& sessionId) {
  if (!validSessionId(sessionId)) return textReply(400, "invalid session_id");
  std::error_code ec;
  fs::remove_all(root_ + "/pdf-" + sessionId, ec);
  return Reply{200, R"({"ok":true})"};
}

}  // namespace vocald
