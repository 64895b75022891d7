#pragma once
// Loopback file server for the page: serves audio files of the open project's
// audio folder and of the voice-file folders, behind the run's token.
#include <atomic>
#include <chrono>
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

// Path grammar of /resource/project/EPOCH/REL and /resource/voicefiles/REL
// (decoded path); nullopt for any other path. The helpers below never fail.
std::optional<ResourceRequestPath> parseResourceRequestPath(const std::string& path);

// Containment checks shared with the URL builder: a relative path without
// "..", NUL, backslash or ":"; a resolved target strictly below the resolved root.
bool validResourceRel(const std::string& rel);
bool withinResourceRoot(const std::string& rootReal, const std::string& target);
std::string resourceContentType(const std::string& path);  // "" when never served
// The resolved regular audio file that `rel` names under rootReal (a path
// with its links resolved); nullopt when the path is malformed, missing,
// leaves the root, or names an empty file or no served audio file.
std::optional<std::string> resolveResourceFileUnderRoot(const std::string& rootReal, const std::string& rel);
// The same under a root whose links are resolved first; nullopt also when the root cannot be.
std::optional<std::string> resolveResourceFile(const std::string& root, const std::string& rel);
// Every symbolic link of an existing path resolved; nullopt on failure.
std::optional<std::string> realPath(const std::string& path);

struct ByteRange {
  uint64_t start, length;
};

// Ranges one request may ask for; the web view asks for one at a time.
inline constexpr size_t kMaxRanges = 16;

// Parses a Range header against the file size. Returns false for a header
// that cannot be satisfied (416); an empty list means "serve everything"
// (also for overlapping ranges, and for more than kMaxRanges).
bool parseRanges(const std::string& header, uint64_t size, std::vector<ByteRange>& out);

// Limits of the server's connections (tests shorten them).
struct ResourceLimits {
  // Time a connection has to send a complete request head, however it paces
  // it; until a request shows the token, the time the whole connection has.
  std::chrono::milliseconds headTimeout{10000};
  // Time to write one piece of an answer (its head, or at most 64 KiB of the
  // file), and, once the answer is written, for the client to take more of
  // what is still on its way in the socket: a reader that stops for longer is
  // dropped (reset), so that it sees less than the answer's Content-Length,
  // never a short answer that looks whole.
  std::chrono::milliseconds writeTimeout{60000};
};

// Each connection is served by a thread of its own, up to a limit; those that
// have not sent a complete request head, or not yet shown the token, are
// bounded per peer address and in all (ConnectionGuard) and closed past a
// deadline for the whole head (for the whole connection, until a request
// shows the token), so that idle, stalled or tokenless local clients cannot
// keep the page's requests out. A kept-alive connection waits for its next
// request only once its client has taken the last answer; one given up on
// after a complete answer still delivers it to a client that reads on.
class ResourceServer {
 public:
  using VoiceRootsFn = std::function<std::vector<std::string>()>;

  // Makes the token (64 hex characters; "" when the random source fails, and
  // then every request is refused); no socket yet.
  explicit ResourceServer(ResourceLimits limits = {});
  ~ResourceServer();
  ResourceServer(const ResourceServer&) = delete;
  ResourceServer& operator=(const ResourceServer&) = delete;

  // Opens 127.0.0.1:0 on first use; true when listening, false (logged) when it cannot.
  bool ensureStarted();
  // "127.0.0.1:<port>"; "" before the server listens.
  std::string localAddr() const;
  const std::string& token() const { return token_; }

  // The open project's audio folder and epoch that project URLs must carry; never fails.
  void setProject(const std::string& root, uint64_t epoch);
  std::shared_ptr<const ResourceProjectSnapshot> project() const { return project_.load(); }

  // The folders voice files are served from, asked at each request; never fails.
  void setVoiceRoots(VoiceRootsFn fn);
  // The served voice file `rel` names under one of those folders; nullopt when none.
  std::optional<std::string> resolveVoiceFile(const std::string& rel) const;

  // Stops listening (tests); the next ensureStarted opens a new port.
  void stopForTest();

  // Test hook: make the listener fail.
  void setListenAddressForTest(std::string host) { listenHost_ = std::move(host); }

 private:
  struct Listener;
  void serve(std::shared_ptr<Listener> l);
  // Serves one connection; `first` is its place among the waiting ones of `l`'s guard.
  void handleConnection(int fd, std::shared_ptr<Listener> l, const std::string& peer, uint64_t first);

  ResourceLimits limits_;
  std::string token_;
  mutable std::mutex mu_;
  std::shared_ptr<Listener> listener_;
  std::string addr_;
  VoiceRootsFn voiceRoots_;
  std::atomic<std::shared_ptr<const ResourceProjectSnapshot>> project_;
  std::string listenHost_ = "127.0.0.1";
};

}  // namespace pell
