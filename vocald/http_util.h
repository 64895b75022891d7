#pragma once
// Small request-parsing helpers: forms, multipart bodies,
// origin and host checks.
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace vocald {

struct FormPart {
  std::string name;
  std::string filename;
  std::string data;
};

// Splits a multipart/form-data body; nullopt when the body or boundary is malformed.
std::optional<std::vector<FormPart>> parseMultipart(std::string_view contentType, std::string_view body);

// application/x-www-form-urlencoded or a query string.
std::map<std::string, std::string> parseForm(std::string_view s);

// http://127.0.0.1[:port] or http://localhost[:port]: the page's own origins.
bool isAllowedOrigin(std::string_view origin);

// Host header naming a loopback name (with or without a port).
bool isLoopbackHost(std::string_view host);

// True when the client on socket fd has closed its side or sent anything
// more: after a request, any further bytes (a close frame) end the work.
bool peerGone(int fd);

}  // namespace vocald
