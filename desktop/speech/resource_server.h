#pragma once
// Loopback file server for the page: serves audio files of the open project's
// audio folder and of the voice-file folders, behind the run's token.
#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

namespace pell {

struct ResourceProjectSnapshot {
  std::string root;  // the project's dravik_audio folder
  uint64_t epoch = 0;
};

struct ResourceRequestPath {
  std::string kind;  // "project" or "voicefiles"
  uint64_t epoch = 0;
  std::string rel;
};

// Path grammar of /resource/project/EPOCH/REL and /resource/voicefiles/REL (decoded path).
std::optional<ResourceRequestPath> parseResourceRequestPath(const std::string& path);

// Containment checks shared with the URL builder.
bool validResourceRel(const std::string& rel);
bool withinResourceRoot(const std::string& rootReal, const std::string& target);
std::string resourceContentType(const std::string& path);  // "" when never served
// The resolved regular audio file under rootReal, or nullopt with err set.
std::optional<std::string> resolveResourceFileUnderRoot(const std::string& rootReal, const std::string& rel,
                                                        std::string* err = nullptr);
std::optional<std::string> resolveResourceFile(const std::string& root, const std::string& rel,
                                               std::string* err = nullptr);
// Every symbolic link of an existing path resolved; nullopt on failure.
std::optional<std::string> realPath(const std::string& path);

struct ByteRange {
  uint64_t start, length;
};

// Parses a Range header against the file size. Returns false for a header
// that cannot be satisfied (416); an empty list means "serve everything".
bool parseRanges(const std::string& header, uint64_t size, std::vector<ByteRange>& out);

class ResourceServer {
 public:
  using VoiceRootsFn = std::function<std::vector<std::string>()>;

  // Makes the token (64 hex characters); no socket yet.
  ResourceServer();
  ~ResourceServer();
  ResourceServer(const ResourceServer&) = delete;
  ResourceServer& operator=(const ResourceServer&) = delete;

  // Opens 127.0.0.1:0 on first use; true when listening.
  bool ensureStarted();
  std::string localAddr() const;
  const std::string& token() const { return token_; }

  void setProject(const std::string& root, uint64_t epoch);
  std::shared_ptr<const ResourceProjectSnapshot> project() const { return project_.load(); }

  void setVoiceRoots(VoiceRootsFn fn);
  std::optional<std::string> resolveVoiceFile(const std::string& rel) const;

  // Stops listening (tests); the next ensureStarted opens a new port.
  void stopForTest();

  // Test hook: make the listener fail.
  void setListenAddressForTest(std::string host) { listenHost_ = std::move(host); }

 private:
  struct Listener;
  void serve(std::shared_ptr<Listener> l);
  // Serves one connection; `ticket` is its place among the waiting ones of `l`'s guard.
  void handleConnection(int fd, std::shared_ptr<Listener> l, const std::string& peer, uint64_t ticket);

  std::string token_;
  mutable std::mutex mu_;
  std::shared_ptr<Listener> listener_;
  std::string addr_;
  VoiceRootsFn voiceRoots_;
  std::atomic<std::shared_ptr<const ResourceProjectSnapshot>> project_;
  std::string listenHost_ = "127.0.0.1";
};

}  // namespace pell
