#pragma once
// One running instance per user: a flock'ed lock file plus a Unix socket on
// which the running instance receives a later launch's arguments.
#include <functional>
#include <memory>
#include <string>
#include <vector>

namespace pell {

class SingleInstance {
 public:
  // Answers the text sent back to the later launch (the running instance's page address).
  using Handler = std::function<std::string(const std::vector<std::string>& args, const std::string& workingDir)>;

  // Tries to become the running instance for `id`. On failure to set up the
  // lock at all, `error` is set and nullptr returned.
  static std::unique_ptr<SingleInstance> acquire(const std::string& id, std::string& error);
  ~SingleInstance();

  // True when this process holds the lock.
  bool primary() const { return primary_; }

  // Secondary: hands the arguments to the running instance and stores its
  // answer in `reply` (at most 64 KiB). "" or the error.
  std::string handOver(const std::vector<std::string>& args, const std::string& workingDir, std::string& reply);

  // Primary: accepts later launches on a background thread.
  void listen(Handler handler);

  // The folder holding the lock and the socket.
  const std::string& dir() const { return dir_; }

 private:
  SingleInstance() = default;
  std::string dir_, lockPath_, sockPath_;
  int lockFd_ = -1;
  int listenFd_ = -1;
  bool primary_ = false;
};

// $XDG_RUNTIME_DIR when it is a private folder of ours, else
// /tmp/<id>-<uid> (created 0700 and checked). "" when neither is safe.
std::string instanceRuntimeDir(const std::string& id);

// Message format between launches (exposed for tests).
std::string encodeHandOver(const std::vector<std::string>& args, const std::string& workingDir);
bool decodeHandOver(const std::string& text, std::vector<std::string>& args, std::string& workingDir);

}  // namespace pell
