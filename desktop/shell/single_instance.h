#pragma once
// One running instance per user: a flock'ed lock file plus a Unix socket on
// which the running instance receives a later launch's arguments.
#include <atomic>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace pell {

class SingleInstance {
 public:
  // Answers the text sent back to the later launch (the running instance's page address).
  using Handler = std::function<std::string(const std::vector<std::string>& args, const std::string& workingDir)>;

  // Tries to become the running instance for `id`: the answer is primary()
  // when it holds the lock. Throws std::runtime_error when the lock cannot be
  // set up at all (no private folder, the lock file cannot be opened or locked).
  static std::unique_ptr<SingleInstance> acquire(const std::string& id);
  ~SingleInstance();

  // True when this process holds the lock.
  bool primary() const { return primary_; }

  // Secondary: hands the arguments to the running instance and answers its
  // reply (at most 64 KiB). While the running instance takes no hand-over
  // (it is starting, or closing: stopListening) this launch waits, up to
  // 20 s, for it to listen or to end; when it ends, this one takes the lock:
  // primary() is then true and the answer empty. Throws std::runtime_error
  // when the running instance neither answers nor ends meanwhile, or the
  // arguments cannot be sent.
  std::string handOver(const std::vector<std::string>& args, const std::string& workingDir);

  // Primary: accepts later launches on a background thread. A socket that
  // cannot be set up is logged, and later launches then find no listener.
  void listen(Handler handler);

  // Primary, as the program starts to close: takes no more hand-overs (one
  // being received is closed unanswered), so that a later launch waits for
  // the lock and becomes the running instance instead of handing its
  // arguments to one about to end. Never fails.
  void stopListening();

  // The folder holding the lock and the socket.
  const std::string& dir() const { return dir_; }

 private:
  SingleInstance() = default;
  std::string dir_, lockPath_, sockPath_;
  int lockFd_ = -1;
  int listenFd_ = -1;
  bool primary_ = false;
  // Set by stopListening; read by the thread that accepts hand-overs.
  std::shared_ptr<std::atomic<bool>> closing_ = std::make_shared<std::atomic<bool>>(false);
};

// $XDG_RUNTIME_DIR when it is a private folder of ours, else
// /tmp/<id>-<uid> (created 0700 and checked). nullopt when neither is safe.
std::optional<std::string> instanceRuntimeDir(const std::string& id);

// Message format between launches (exposed for tests): the JSON text of the
// arguments and folder; decoding answers false for any other text.
std::string encodeHandOver(const std::vector<std::string>& args, const std::string& workingDir);
bool decodeHandOver(const std::string& text, std::vector<std::string>& args, std::string& workingDir);

}  // namespace pell
