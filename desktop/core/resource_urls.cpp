// Per-call builder of resource URLs.
#include "core/resource_urls.h"

#include <algorithm>
#include <filesystem>
#include <mutex>

#include "base/paths.h"
#include "base/percent_encoding.h"
#include "core/app.h"

namespace pell {

namespace stdfs = std::filesystem;

namespace {
// Guards the voice-root sources. Readers copy them under this lock and call the copied functions
// only after releasing it, so a callback never runs while the lock is held.
std::mutex gSourcesMu;
// Built on first use: the domains install their sources while the program
// loads, possibly before this file's globals are constructed.
VoiceRootSources& gSources() {
  // A function-local static is built on its first call. A source installed from another file's
  // static initializer therefore never meets an unconstructed object.
  static VoiceRootSources s;
  return s;
}

bool isDir(const std::string& p) {
  std::error_code ec;
  return !p.empty() && stdfs::is_directory(p, ec);
}
}  // namespace

void setVoiceRootSources(VoiceRootSources sources) {
  std::lock_guard lock(gSourcesMu);
  gSources() = std::move(sources);
}

VoiceRootSources currentVoiceRootSources() {
  std::lock_guard lock(gSourcesMu);
  return gSources();
}

// Roots come in a fixed order: the app-data voices folder, the two support-data voices folders
// (each only when its lookup gives a non-empty folder), then the server's folder. Empty app-data
// or support paths are skipped.
std::vector<std::string> voiceFileRoots() {
  VoiceRootSources src;
  {
    std::lock_guard lock(gSourcesMu);
    src = gSources();
  }
  std::vector<std::string> roots;
  auto data = paths::appDataPath();
  if (!data.empty()) roots.push_back((data / "voices").string());
  if (src.supportDirReadOnly) {
    if (auto d = src.supportDirReadOnly("voices/data", "local_tts_voice_list.json"); !d.empty())
      roots.push_back((stdfs::path(d) / "voices").string());
    if (auto d = src.supportDirReadOnly("voices/data_ostrel", "ostrel_tts_voice_list.json"); !d.empty())
      roots.push_back((stdfs::path(d) / "voices").string());
  }
  std::string bin = src.serverBinary ? src.serverBinary() : "";
  // A non-empty server binary wins, and its parent folder is used. Otherwise, for serverDir
  // "/repo/vocald", "/repo/desktop/data/models" is used when it is a directory, else
  // "/repo/vocald" itself.
  if (!bin.empty()) {
    roots.push_back(stdfs::path(bin).parent_path().string());
  } else if (std::string dir = src.serverDir ? src.serverDir() : ""; !dir.empty()) {
    // Development layout: <repo>/vocald beside <repo>/desktop/data/models.
    std::string models = (stdfs::path(dir).parent_path() / "desktop" / "data" / "models").string();
    roots.push_back(isDir(models) ? models : dir);
  }
  return roots;
}

std::string escapeResourceRel(const std::string& rel) {
  // Backslashes become slashes before encoding, so Windows-style relative paths produce the same
  // URL path as slash-separated ones.
  std::string path = rel;
  std::replace(path.begin(), path.end(), '\\', '/');
  return percentEncode(path, "/$&+:=@");
}

// With a null server the resolver keeps its default state. The project snapshot is taken once
// here. When its root cannot be resolved, projectRootReal_ stays empty and URL resolves it again
// on each call.
ResourceResolver::ResourceResolver(ResourceServer* server) {
  if (!server) return;
  ready_ = server->ensureStarted();
  addr_ = server->localAddr();
  token_ = server->token();
  project_ = server->project();
  if (project_ && !project_->root.empty()) {
    if (auto r = realPath(project_->root)) projectRootReal_ = *r;
  }
}

ResourceResolver newResourceResolver(App& app) { return ResourceResolver(app.resource.get()); }

// Computed on first use and then fixed for this resolver's lifetime, so later changes to the
// sources are seen only by a new resolver.
const std::vector<std::string>& ResourceResolver::voiceRoots() {
  if (!voiceRoots_) voiceRoots_ = voiceFileRoots();
  return *voiceRoots_;
}

// Roots that are empty or cannot be resolved are dropped rather than failing the whole list.
const std::vector<std::string>& ResourceResolver::voiceRootsReal() {
  if (!voiceRootsReal_) {
    std::vector<std::string> real;
    for (const auto& r : voiceRoots()) {
      if (r.empty()) continue;
      if (auto p = realPath(r)) real.push_back(*p);
    }
    voiceRootsReal_ = std::move(real);
  }
  return *voiceRootsReal_;
}

// A relative path is returned as given. An absolute one is resolved and made relative to the first
// root that contains it. For root /d/voices and path /d/voices/en/a.onnx this gives "en/a.onnx". A
// result that is empty, absolute or starts with ".." falls outside and is skipped.
std::optional<std::string> ResourceResolver::voiceRel(const std::string& path) {
  if (path.empty() || path[0] != '/') return path;
  std::string cleaned = stdfs::path(path).lexically_normal().string();
  for (const auto& root : voiceRoots()) {
    if (root.empty()) continue;
    auto rootReal = realPath(root);
    auto pathReal = realPath(cleaned);
    if (!rootReal || !pathReal) continue;
    std::string rel = stdfs::path(*pathReal).lexically_relative(*rootReal).generic_string();
    if (rel.empty() || rel[0] == '/' || rel == ".." || rel.rfind("../", 0) == 0) continue;
    return rel;
  }
  return std::nullopt;
}

std::string ResourceResolver::buildURL(const std::string& kind, const std::string& epoch,
                                       const std::string& rel) const {
  std::string url = "http://" + addr_ + "/resource/" + kind + "/";
  // Voice URLs pass an empty epoch and so get no epoch segment, as in /resource/voicefiles/REL.
  if (!epoch.empty()) url += epoch + "/";
  url += escapeResourceRel(rel);
  url += "?token=" + token_;  // hexadecimal: unchanged by form encoding
  return url;
}

// The bool tells whether a served file exists. The URL is "" when the server is not listening,
// even when the bool is true. A voice file is accepted under any resolved root.
std::pair<std::string, bool> ResourceResolver::URL(const std::string& kind, const std::string& relIn) {
  std::string rel = relIn;
  for (char& c : rel)
    if (c == '\\') c = '/';
  if (rel.empty()) return {"", false};
  if (kind == "voicefiles") {
    auto vr = voiceRel(rel);
    if (!vr) return {"", false};
    for (const auto& root : voiceRootsReal()) {
      if (resolveResourceFileUnderRoot(root, *vr)) return {ready_ ? buildURL(kind, "", *vr) : "", true};
    }
    return {"", false};
  }
  if (kind == "project") {
    if (!project_ || project_->root.empty()) return {"", false};
    std::string root = projectRootReal_;
    if (root.empty()) {
      auto r = realPath(project_->root);
      if (!r) return {"", false};
      root = *r;
    }
    if (!resolveResourceFileUnderRoot(root, rel)) return {"", false};
    return {ready_ ? buildURL(kind, std::to_string(project_->epoch), rel) : "", true};
  }
  return {"", false};
}

std::pair<std::string, bool> fillPreviewURL(const std::string& preview, ResourceResolver& r) {
  if (preview.empty()) return {"", false};
  // Only the preview is lower-cased, so the prefixes passed in must be lowercase.
  auto startsNoCase = [&](const char* p) {
    size_t n = std::strlen(p);
    if (preview.size() < n) return false;
    for (size_t i = 0; i < n; ++i)
      if (std::tolower(static_cast<unsigned char>(preview[i])) != p[i]) return false;
    return true;
  };
  // Web URLs pass through unchanged; anything else is looked up as a voice file.
  if (startsNoCase("http://") || startsNoCase("https://")) return {preview, true};
  return r.URL("voicefiles", preview);
}

}  // namespace pell
