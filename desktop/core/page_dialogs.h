#pragma once
// Choosers drawn by the page, for a shell without native dialogs (the headless
// one): each file or folder chooser is announced to the pages as the event
// "dialog:open" and the asking thread waits until a page answers it. While a
// chooser is open, and only then, the page may list the user's folders for it.
//
// A chooser belongs to whichever page answers it: when a page other than the
// one whose call opened it answers (that one was reloaded, or the answer came
// from another tab), the call gets a cancel and the answering page is told to
// carry the choice out itself (see answer()).
//
// No file-system call is made under the service's lock, and each one is waited
// for a bounded time only: a folder on a share that stops answering leaves the
// choosers usable (other folders, Cancel).
//
// Events:
//   "dialog:open"   {"id", "kind": "file"|"folder", "title", "start", "home",
//                    "last", "filters": [{"name", "pattern"}],
//                    "for": {"method", "args"}}   ("for": the page call that
//                    opened it; method "" when no page call did)
//   "dialog:closed" {"id"}   (answered, by whichever page)
//   "dialog:show-folder" {"path"}   (a folder the program would show in the
//                    machine's file browser, which this shell has not)
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "base/json.h"
#include "core/dialogs.h"

namespace pell {

class PageDialogs : public DialogService {
 public:
  // Sends an event to the pages; answers whether any page listens.
  using Emit = std::function<bool(const std::string& event, const json& payload)>;

  // Called before each file-system call with the path it is about to touch
  // (tests use it to stand in for a share that stops answering).
  using Probe = std::function<void(const std::string& path)>;

  // The page call running on the current thread, as the bridge sets it around
  // each call: the chooser it opens names it, and an answer names its page.
  struct PageCall {
    std::string page;  // the calling page's id, "" when unknown
    std::string method;
    json args = json::array();
  };
  class CallScope {
   public:
    explicit CallScope(PageCall call);
    ~CallScope();
    CallScope(const CallScope&) = delete;
    CallScope& operator=(const CallScope&) = delete;

   private:
    const PageCall* outer_;
    PageCall call_;
  };
  // The page call running on this thread, or null.
  static const PageCall* currentCall();

  // `home` is the user's home folder, the first place a chooser starts in.
  // `patience` bounds the wait for each file-system call.
  PageDialogs(Emit emit, std::string home, std::chrono::milliseconds patience = std::chrono::seconds(5),
              Probe probe = nullptr);

  // Announce the chooser and wait for a page's answer; a cancel (nullopt) at
  // once when no page listens.
  std::optional<std::string> chooseFolder(const std::string& title, const std::string& defaultDir) override;
  std::optional<std::string> chooseFile(const std::string& title, const std::string& defaultDir,
                                        const std::vector<FileFilter>& filters) override;
  // The page draws no message boxes: "" (dismissed), as before.
  std::string question(const std::string& title, const std::string& message, const std::vector<std::string>& buttons,
                       const std::string& defaultButton) override;
  // Sends "dialog:show-folder" with the path.
  void showFolder(const std::string& path) override;

  // The open choosers' "dialog:open" payloads, oldest first (for a page that
  // loads while one is open). Never fails.
  json openChoosers() const;

  // The folder `path` (absolute; links followed) as chooser `id` shows it:
  // {"path", "parent", "entries": [{"name", "kind": "folder"|"file"|"broken",
  // "link"}], "truncated"}. Folders first, then by name. Names beginning with
  // "." are left out; a file chooser lists the regular files that its filter
  // `filter` (an index into its filters) matches, a folder chooser no files;
  // links are listed with the kind of what they lead to ("broken" when
  // nothing, or when that is not told in time). Throws OpError "no dialog is open" (for an unknown id, nothing
  // is read), "not an absolute path", "no filter <n>", "no such folder: <p>",
  // "not a folder: <p>", "cannot read <p>: <reason>" or "<p> does not answer"
  // (the folder's file system did not answer in time).
  json list(uint64_t id, const std::string& path, int filter) const;

  // Ends chooser `id` with `answer` (nullopt: cancelled) and tells the pages
  // with "dialog:closed". A chosen path must be absolute and name a folder
  // (folder chooser) or a regular file (file chooser), links followed.
  // `page` is the answering page's id. The call that opened the chooser gets
  // the answer when that page made it (or either page is unknown); otherwise
  // it gets a cancel and the answering page carries the choice out.
  // Answers {"path": <normal path> | null, "carryOut": bool}.
  // Throws OpError "no dialog is open", "not an absolute path",
  // "not a folder: <p>", "not a file: <p>" or "<p> does not answer"; the
  // chooser then stays open.
  json answer(uint64_t id, const std::optional<std::string>& answer, const std::string& page = "");

 private:
  struct Chooser {
    json announced;
    std::string asker;  // the page whose call opened it
    std::vector<FileFilter> filters;
    bool folder = false;
    bool done = false;
    std::optional<std::string> answer;
  };
  std::optional<std::string> run(bool folder, const std::string& title, const std::string& defaultDir,
                                 const std::vector<FileFilter>& filters);

  // Whether `path` is a folder; false when its file system does not answer.
  bool isFolder(const std::string& path) const;

  Emit emit_;
  std::string home_;
  std::chrono::milliseconds patience_;
  Probe probe_;
  mutable std::mutex m_;
  std::condition_variable cv_;
  uint64_t nextId_ = 1;
  std::map<uint64_t, Chooser> open_;
  std::string last_;  // the folder of the last answer
};

}  // namespace pell
