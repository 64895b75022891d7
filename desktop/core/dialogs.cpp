// Native dialogs, as the operations of every subsystem ask for them.
#include "core/dialogs.h"

#include <cctype>
#include <stdexcept>

#include "base/json.h"
#include "base/utf8.h"
#include "core/platform_linux.h"

namespace pell {

namespace {

std::mutex gServiceMu;
// Until setDialogService is called, dialogs are answered by empty scripts: nothing chosen for a
// folder or file, and an empty text for a question.
std::shared_ptr<DialogService> gService = std::make_shared<ScriptedDialogs>();

// An empty queue answers nullopt, the same as a queued null.
std::optional<std::string> takeFront(std::deque<std::optional<std::string>>& q) {
  if (q.empty()) return std::nullopt;
  auto v = std::move(q.front());
  q.pop_front();
  return v;
}

}  // namespace

void DialogService::showFolder(const std::string& path) { openFolder(path); }

// The reference stays usable after the lock is released because a replaced service is never
// destroyed.
DialogService& dialogs() {
  std::lock_guard lock(gServiceMu);
  return *gService;
}

void setDialogService(std::shared_ptr<DialogService> service) {
  std::lock_guard lock(gServiceMu);
  // Services stay alive for the process: a caller may still be inside one.
  static std::vector<std::shared_ptr<DialogService>> retired;
  retired.push_back(gService);
  gService = std::move(service);
}

void ScriptedDialogs::queueFolder(std::optional<std::string> answer) {
  std::lock_guard lock(m_);
  folders_.push_back(std::move(answer));
}
void ScriptedDialogs::queueFile(std::optional<std::string> answer) {
  std::lock_guard lock(m_);
  files_.push_back(std::move(answer));
}
void ScriptedDialogs::queueQuestion(std::string answer) {
  std::lock_guard lock(m_);
  questions_.push_back(std::move(answer));
}

void ScriptedDialogs::loadScript(const std::string& jsonText) {
  auto fail = [](const std::string& why) { return std::invalid_argument("dialog script: " + why); };
  // Parsing without exceptions turns bad text into a discarded value, which then fails the object
  // check with the same script error.
  json j = json::parse(jsonText, nullptr, false);
  if (!j.is_object()) throw fail("a JSON object is expected");
  for (const char* kind : {"folder", "file", "question"}) {
    auto it = j.find(kind);
    if (it == j.end()) continue;
    if (!it->is_array()) throw fail(std::string("\"") + kind + "\" must be a list");
    // Entries are queued as they pass the check, so those before a bad entry stay queued when it
    // throws. A null queues nullopt for folders and files, and an empty text for questions.
    for (const auto& v : *it) {
      if (!v.is_null() && !v.is_string()) throw fail(std::string("\"") + kind + "\" holds a non-text");
      std::optional<std::string> answer;
      if (v.is_string()) answer = v.get<std::string>();
      if (std::string(kind) == "folder") queueFolder(answer);
      else if (std::string(kind) == "file") queueFile(answer);
      else queueQuestion(answer.value_or(""));
    }
  }
}

std::vector<ScriptedDialogs::Request> ScriptedDialogs::requests() const {
  std::lock_guard lock(m_);
  return requests_;
}

// Each scripted dialog records its kind and title even when no answer is queued, so requests()
// lists every call in order.
std::optional<std::string> ScriptedDialogs::chooseFolder(const std::string& title, const std::string&) {
  std::lock_guard lock(m_);
  requests_.push_back({"folder", title});
  return takeFront(folders_);
}

std::optional<std::string> ScriptedDialogs::chooseFile(const std::string& title, const std::string&,
                                                       const std::vector<FileFilter>&) {
  std::lock_guard lock(m_);
  requests_.push_back({"file", title});
  return takeFront(files_);
}

std::string ScriptedDialogs::question(const std::string& title, const std::string&, const std::vector<std::string>&,
                                      const std::string&) {
  std::lock_guard lock(m_);
  requests_.push_back({"question", title});
  // A question with nothing queued is answered with the empty text.
  if (questions_.empty()) return "";
  std::string a = std::move(questions_.front());
  questions_.pop_front();
  return a;
}

std::vector<std::string> caseInsensitiveGlobs(const std::string& patternList) {
  std::vector<std::string> out;
  // Pieces are trimmed of ASCII space and empty ones skipped: "*.txt; *.MD;" gives
  // "*.[tT][xX][tT]" and "*.[mM][dD]", and nothing for the piece after the last ';'.
  for (std::string_view piece : utf8::split(patternList, ';')) {
    const std::string_view p = utf8::trimAsciiSpace(piece);
    if (p == "*.*") {
      // "*.*" names every file, as file choosers read it: names without a
      // dot (README, GPL-3, changelog) included.
      out.emplace_back("*");
    } else if (!p.empty()) {
      std::string g;
      for (char c : p) {
        // The cast to unsigned char keeps bytes above 127 within the range std::isalpha accepts;
        // each letter becomes a bracket class holding both cases, and any other byte is kept as it
        // is.
        const auto u = static_cast<unsigned char>(c);
        if (std::isalpha(u)) {
          g += '[';
          g += static_cast<char>(std::tolower(u));
          g += static_cast<char>(std::toupper(u));
          g += ']';
        } else {
          g += c;
        }
      }
      out.push_back(std::move(g));
    }
  }
  return out;
}

}  // namespace pell
