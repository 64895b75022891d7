// Small request-parsing helpers.
#include "http_util.h"

#include <sys/socket.h>

#include <cctype>
#include <cerrno>
#include <cstdlib>

#include "base/percent_encoding.h"
#include "base/utf8.h"

namespace vocald {
namespace {

// One to five ASCII digits and nothing else: an empty port, a sign or a sixth digit is refused,
// while the numeric value itself is not checked.
bool isPort(std::string_view p) {
  if (p.empty() || p.size() > 5) return false;
  for (char c : p)
    if (!std::isdigit(static_cast<unsigned char>(c))) return false;
  return true;
}

// Value of a parameter such as boundary="x" or name="file" in a header line.
std::optional<std::string> headerParam(std::string_view line, std::string_view key) {
  // The key is searched in a lowered copy, but values are cut from the original line so their case
  // survives; positions found in l index line, which relies on the lowered copy keeping every byte
  // in its place.
  std::string l = pell::utf8::asciiLower(line);
  size_t pos = 0;
  while ((pos = l.find(key, pos)) != std::string::npos) {
    // A match counts only at the line's start or after ';', a space or a tab: in `filename="x";
    // name="y"`, searching "name" first hits inside "filename" (preceded by 'e'), skips it, and
    // finds the later one.
    bool startOk = pos == 0 || l[pos - 1] == ';' || l[pos - 1] == ' ' || l[pos - 1] == '\t';
    size_t eq = pos + key.size();
    if (!startOk || eq >= l.size() || l[eq] != '=') {
      pos = eq;
      continue;
    }
    size_t v = eq + 1;
    // A quoted value ends at the next quote, with no escapes; a quote that never closes gives
    // nullopt rather than the rest of the line.
    if (v < line.size() && line[v] == '"') {
      size_t e = line.find('"', v + 1);
      if (e == std::string_view::npos) return std::nullopt;
      return std::string(line.substr(v + 1, e - v - 1));
    }
    // An unquoted value runs to the next ';' or the end; trailing blanks are trimmed, leading
    // blanks after '=' are kept.
    size_t e = line.find(';', v);
    std::string val(line.substr(v, e == std::string_view::npos ? std::string_view::npos : e - v));
    while (!val.empty() && (val.back() == ' ' || val.back() == '\t')) val.pop_back();
    return val;
  }
  return std::nullopt;
}

}  // namespace

// The boundary must be 1 to 200 characters; any preamble before the first delimiter is skipped,
// and anything after the closing delimiter is ignored.
std::optional<std::vector<FormPart>> parseMultipart(std::string_view contentType, std::string_view body) {
  if (pell::utf8::asciiLower(contentType).rfind("multipart/form-data", 0) != 0) return std::nullopt;
  auto b = headerParam(contentType, "boundary");
  if (!b || b->empty() || b->size() > 200) return std::nullopt;
  std::string delim = "--" + *b;
  std::vector<FormPart> parts;
  size_t pos = body.find(delim);
  if (pos == std::string_view::npos) return std::nullopt;
  for (;;) {
    pos += delim.size();
    // After each delimiter comes either "--" (the end) or CRLF and the next part's headers;
    // anything else makes the whole body malformed.
    if (body.substr(pos, 2) == "--") break;  // closing delimiter
    if (body.substr(pos, 2) != "\r\n") return std::nullopt;
    pos += 2;
    size_t hdrEnd = body.find("\r\n\r\n", pos);
    if (hdrEnd == std::string_view::npos) return std::nullopt;
    FormPart part;
    std::string_view headers = body.substr(pos, hdrEnd - pos);
    size_t hp = 0;
    // Header lines are split on CRLF; `<=` lets an empty header block through once. Only
    // Content-Disposition is read, and a missing name or filename leaves an empty string.
    while (hp <= headers.size()) {
      size_t e = headers.find("\r\n", hp);
      std::string_view line = headers.substr(hp, e == std::string_view::npos ? std::string_view::npos : e - hp);
      if (pell::utf8::asciiLower(line).rfind("content-disposition:", 0) == 0) {
        part.name = headerParam(line, "name").value_or("");
        part.filename = headerParam(line, "filename").value_or("");
      }
      if (e == std::string_view::npos) break;
      hp = e + 2;
    }
    size_t dataStart = hdrEnd + 4;
    // A part's data ends at CRLF plus the delimiter; that CRLF belongs to the delimiter, not the
    // data, and a part with no following delimiter fails the whole parse.
    size_t next = body.find("\r\n" + delim, dataStart);
    if (next == std::string_view::npos) return std::nullopt;
    part.data.assign(body.substr(dataStart, next - dataStart));
    parts.push_back(std::move(part));
    // pos lands on the delimiter itself, so the loop's first step skips over it.
    pos = next + 2;
  }
  return parts;
}

// Pieces are split on '&' and empty ones skipped; a piece without '=' gets an empty value, a pair
// whose key or value fails to decode is dropped, and emplace keeps the first of duplicate keys.
std::map<std::string, std::string> parseForm(std::string_view s) {
  std::map<std::string, std::string> m;
  size_t i = 0;
  while (i <= s.size()) {
    size_t e = s.find('&', i);
    if (e == std::string_view::npos) e = s.size();
    std::string_view kv = s.substr(i, e - i);
    if (!kv.empty()) {
      size_t eq = kv.find('=');
      auto k = pell::percentDecode(kv.substr(0, eq), true);
      auto v = pell::percentDecode(eq == std::string_view::npos ? std::string_view{} : kv.substr(eq + 1), true);
      if (k && v) m.emplace(*k, *v);
    }
    i = e + 1;
  }
  return m;
}

bool isAllowedOrigin(std::string_view origin) {
  for (std::string_view base : {std::string_view("http://127.0.0.1"), std::string_view("http://localhost")}) {
    if (origin.substr(0, base.size()) != base) continue;
    std::string_view rest = origin.substr(base.size());
    if (rest.empty()) return true;
    if (rest[0] == ':' && isPort(rest.substr(1))) return true;
  }
  return false;
}

bool isLoopbackHost(std::string_view host) {
  // Lowered first, so "LOCALHOST:80" passes; IPv6 loopback is accepted only in bracketed form.
  std::string h = pell::utf8::asciiLower(host);
  for (std::string_view name :
       {std::string_view("127.0.0.1"), std::string_view("localhost"), std::string_view("[::1]")}) {
    if (std::string_view(h).substr(0, name.size()) != name) continue;
    std::string_view rest = std::string_view(h).substr(name.size());
    if (rest.empty() || (rest[0] == ':' && isPort(rest.substr(1)))) return true;
  }
  return false;
}

bool peerGone(int fd) {
  char c;
  // Peeks one byte without blocking and without consuming it. 0 means an orderly close and any
  // positive count means more bytes arrived; both count as gone.
  ssize_t n = ::recv(fd, &c, 1, MSG_PEEK | MSG_DONTWAIT);
  if (n >= 0) return true;
  // EAGAIN/EWOULDBLOCK means nothing is pending, and EINTR is also taken as still there; any other
  // error, such as a reset, counts as gone.
  return errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR;
}

}  // namespace vocald
