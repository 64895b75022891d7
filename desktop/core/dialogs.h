#pragma once
// Native dialogs, as the operations of every subsystem ask for them. The GTK
// shell installs real dialogs; the headless shell and tests install a scripted
// service. Each call blocks the calling thread until the user answers.
#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

namespace pell {

struct FileFilter {
  std::string displayName;  // "Documents"
  std::string pattern;      // "*.doc;*.docx" (matched without regard to case)
};

class DialogService {
 public:
  virtual ~DialogService() = default;
  // The chosen folder, or nullopt when the user cancelled.
  virtual std::optional<std::string> chooseFolder(const std::string& title, const std::string& defaultDir) = 0;
  // The chosen file, or nullopt when the user cancelled.
  virtual std::optional<std::string> chooseFile(const std::string& title, const std::string& defaultDir,
                                                const std::vector<FileFilter>& filters) = 0;
  // The label of the button chosen; "" when the box was dismissed.
  virtual std::string question(const std::string& title, const std::string& message,
                               const std::vector<std::string>& buttons, const std::string& defaultButton) = 0;
  // Shows a folder to the user: in the machine's file browser (openFolder,
  // whose errors it throws), unless the shell has another way.
  virtual void showFolder(const std::string& path);
};

// The installed service (one that always cancels until a shell installs its own).
DialogService& dialogs();
// Installs the service; the replaced one stays alive for calls still inside it. Never fails.
void setDialogService(std::shared_ptr<DialogService> service);

// Answers from a script, in order per kind; an exhausted script cancels.
// Records every request for tests to inspect.
class ScriptedDialogs : public DialogService {
 public:
  struct Request {
    std::string kind;  // "folder", "file" or "question"
    std::string title;
  };

  // Queues the next answer of its kind (nullopt or "" is a cancel); never fail.
  void queueFolder(std::optional<std::string> answer);
  void queueFile(std::optional<std::string> answer);
  void queueQuestion(std::string answer);

  // {"folder": ["/path", null], "file": [...], "question": ["Yes"]}; null is a cancel.
  // Throws std::invalid_argument "dialog script: ..." for a script of another
  // shape (the answers before the fault stay queued).
  void loadScript(const std::string& jsonText);

  // Every request so far, in order.
  std::vector<Request> requests() const;

  // The next scripted answer of the kind; a cancel once the script is used up.
  std::optional<std::string> chooseFolder(const std::string& title, const std::string& defaultDir) override;
  std::optional<std::string> chooseFile(const std::string& title, const std::string& defaultDir,
                                        const std::vector<FileFilter>& filters) override;
  std::string question(const std::string& title, const std::string& message, const std::vector<std::string>& buttons,
                       const std::string& defaultButton) override;

 private:
  mutable std::mutex m_;
  std::deque<std::optional<std::string>> folders_, files_;
  std::deque<std::string> questions_;
  std::vector<Request> requests_;
};

// Case-insensitive glob for a pattern list: "*.doc;*.docx" -> {"*.[dD][oO][cC]", "*.[dD][oO][cC][xX]"};
// "*.*" (every file) -> "*". Never fails.
std::vector<std::string> caseInsensitiveGlobs(const std::string& patternList);

}  // namespace pell
