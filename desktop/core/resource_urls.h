#pragma once
// Per-call builder of resource URLs: a consistent snapshot of the resource
// server's address, token and open project, used by one operation.
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "core/resource_server.h"

namespace pell {

struct App;

// Where the voice-file folders come from; the owning subsystems install these
// at start-up (support-folder records, speech-server locations). Unset
// sources contribute nothing.
struct VoiceRootSources {
  // The download folder that holds <subdir>/<probe>, or "" (read-only look-up).
  std::function<std::string(const std::string& subdir, const std::string& probe)> supportDirReadOnly;
  std::function<std::string()> serverBinary;  // the speech-server executable, or ""
  std::function<std::string()> serverDir;     // the speech-server source folder, or ""
};
// Installs / answers the process's sources; neither fails.
void setVoiceRootSources(VoiceRootSources sources);
VoiceRootSources currentVoiceRootSources();

// Folders voice files may be served from, in order (recomputed at every call).
// This and the resolver's members never fail: what cannot be resolved gives no URL.
std::vector<std::string> voiceFileRoots();

// RFC 3986 path-segment escaping of each "/"-separated segment.
std::string escapeResourceRel(const std::string& rel);

class ResourceResolver {
 public:
  ResourceResolver() = default;  // empty: gives no URLs
  explicit ResourceResolver(ResourceServer* server);

  // (url, exists) for kind "project" or "voicefiles"; url "" when the
  // server is not ready or the path is not served.
  std::pair<std::string, bool> URL(const std::string& kind, const std::string& rel);
  // A voice path made relative to the voice root holding it.
  std::optional<std::string> voiceRel(const std::string& path);
  // Whether the resource server listens (else no URL is given).
  bool ready() const { return ready_; }

 private:
  const std::vector<std::string>& voiceRoots();
  const std::vector<std::string>& voiceRootsReal();
  std::string buildURL(const std::string& kind, const std::string& epoch, const std::string& rel) const;

  bool ready_ = false;
  std::string addr_, token_;
  std::shared_ptr<const ResourceProjectSnapshot> project_;
  std::string projectRootReal_;
  std::optional<std::vector<std::string>> voiceRoots_, voiceRootsReal_;
};

// A resolver of the app's resource server (started on first use); empty without one.
ResourceResolver newResourceResolver(App& app);

// Preview URL of a voice: (url, exists).
std::pair<std::string, bool> fillPreviewURL(const std::string& preview, ResourceResolver& r);

// audioUrls/audioExists of a page of cells: for cells with an audio file and
// the status "done" or "stale". Works for any cell type with id, status and
// audioFile members.
struct CellAudioResources {
  std::map<std::string, std::string> audioUrls;
  std::map<std::string, bool> audioExists;
};
template <typename Cells>
CellAudioResources fillCellAudioResources(const Cells& cells, ResourceResolver& r) {
  CellAudioResources out;
  for (const auto& c : cells) {
    if (c.audioFile.empty() || (c.status != "done" && c.status != "stale")) continue;
    auto [url, exists] = r.URL("project", c.audioFile);
    out.audioExists[c.id] = exists;
    if (!url.empty()) out.audioUrls[c.id] = url;
  }
  return out;
}

}  // namespace pell
