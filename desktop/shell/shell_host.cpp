// Runs the program inside a window: the bridge server, the single-instance hand-over, quit signals and the address
// announcement.
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <mutex>
#include <set>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "base/fs.h"
#include "base/log.h"
#include "base/paths.h"
#include "base/subprocess.h"
#include "core/app.h"
#include "core/bindings.h"
#include "core/dialogs.h"
#include "core/page_dialogs.h"
#include "shell/bridge_server.h"
#include "shell/shell.h"
#include "shell/single_instance.h"

namespace pell {

namespace {

constexpr const char* kInstanceId = "dravo-parlodesk";

// How long a quit signal waits for the page to save its pending edits and
// allow the close before the program quits without it.
constexpr std::chrono::milliseconds kSignalSaveWait{3000};
// A test's scripted dialog answers: a few lines.
constexpr uint64_t kMaxDialogScriptBytes = 1u << 20;

int gSignalPipe[2] = {-1, -1};

void onQuitSignal(int sig) {
  const unsigned char b = static_cast<unsigned char>(sig);
  const int saved = errno;
  (void)!::write(gSignalPipe[1], &b, 1);
  errno = saved;
}

bool allowedBrowserURL(const std::string& url) {
  for (const char* scheme : {"http://", "https://", "mailto:"})
    if (url.rfind(scheme, 0) == 0 && url.size() > std::char_traits<char>::length(scheme)) return true;
  return false;
}

// One close request at a time: the pages (by the ids of their event streams)
// that listened when it went out, and those of them that have allowed the
// close. Any number of pages may be open on the program; each saves its own
// edits, so the close waits for every one of them that was asked.
class CloseRound {
 public:
  explicit CloseRound(const BridgeServer& bridge) : bridge_(bridge) {}
  // A close request goes out now to every page listening.
  void begin() {
    std::lock_guard lock(m_);
    asked_ = bridge_.listeningPages();
    allowed_.clear();
  }
  // Notes that `page` allows the close; answers how many pages that were
  // asked, and listen still, have not. One that has gone can no longer answer.
  size_t allow(const std::string& page) {
    std::lock_guard lock(m_);
    allowed_.insert(page);
    const std::set<std::string> listening = bridge_.listeningPages();
    size_t left = 0;
    for (const auto& p : asked_)
      if (!allowed_.count(p) && listening.count(p)) ++left;
    return left;
  }

 private:
  const BridgeServer& bridge_;
  std::mutex m_;
  std::set<std::string> asked_;
  std::set<std::string> allowed_;
};

// The window context handed to the application.
class HostContext : public ShellContext {
 public:
  HostContext(BridgeServer& bridge, Window& win, CloseRound& round, std::function<void()> quitRequest)
      : bridge_(bridge), win_(win), round_(round), quitRequest_(std::move(quitRequest)) {}
  void emit(const std::string& event, const json& payload) override {
    if (event == "window:close-request") round_.begin();
    bridge_.emit(event, payload);
  }
  bool closeAwaitsOtherPages(const std::string& page) override {
    const size_t left = round_.allow(page);
    if (left > 0) log::always("[Shell] a page allowed the close; waiting for {} other page(s)", left);
    return left > 0;
  }
  void setWindowSize(int w, int h) override { win_.setSize(w, h); }
  void centreWindow() override { win_.centre(); }
  void quit() override { quitRequest_(); }
  void logError(const std::string& message) override { log::error(message); }
  void minimise() override { win_.minimise(); }
  void unminimise() override { win_.unminimise(); }
  void toggleMaximise() override { win_.toggleMaximise(); }
  void show() override { win_.show(); }
  void hide() override { win_.hide(); }

 private:
  BridgeServer& bridge_;
  Window& win_;
  CloseRound& round_;
  std::function<void()> quitRequest_;
};

std::string joinArgs(const std::vector<std::string>& args) {
  std::string s = "[";
  for (size_t i = 0; i < args.size(); ++i) s += (i ? " " : "") + args[i];
  return s + "]";
}

// Writes the page address to `file` for whoever started the program; a failure
// is logged, since the window serves the user without it.
void writeAddressFile(const char* file, const std::string& url) {
  try {
    fs::writeFileAtomic(file, url + "\n", 0600);
  } catch (const std::exception& e) {
    log::error(std::string("[Shell] cannot write the address file: ") + e.what());
  }
}

// Prints the page address with its token on the announce stream and writes
// it to PELLAPP_ADDRESS_FILE when that is set.
void announceAddress(const ShellOptions& options, const std::string& url) {
  if (options.announceFd >= 0) {
    const std::string line = "pellapp: page at " + url + "\n";
    (void)!::write(options.announceFd, line.data(), line.size());
  }
  if (const char* f = std::getenv("PELLAPP_ADDRESS_FILE"); f && f[0] != '\0') writeAddressFile(f, url);
}

enum class PageWait { Allowed, TimedOut, SignalledAgain };

// Waits until the pages have allowed the close, at most `limit`; a further
// quit signal ends the wait at once. Answers how the wait ended.
PageWait waitForPageToAllow(const App& app, std::chrono::milliseconds limit) {
  const auto end = std::chrono::steady_clock::now() + limit;
  while (!app.allowClose.load()) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(end - std::chrono::steady_clock::now());
    if (left.count() <= 0) return PageWait::TimedOut;
    pollfd p{gSignalPipe[0], POLLIN, 0};
    if (::poll(&p, 1, static_cast<int>(std::min<long long>(left.count(), 20))) > 0) {
      unsigned char sig = 0;
      if (::read(gSignalPipe[0], &sig, 1) == 1) {
        log::always("[Shell] signal {} again: quitting at once", static_cast<int>(sig));
        return app.allowClose.load() ? PageWait::Allowed : PageWait::SignalledAgain;
      }
    }
  }
  return PageWait::Allowed;
}

}  // namespace

void installQuitSignals() {
  if (gSignalPipe[0] >= 0) return;
  if (::pipe2(gSignalPipe, O_CLOEXEC) != 0) return;
  struct sigaction sa {};
  sa.sa_handler = onQuitSignal;
  sigemptyset(&sa.sa_mask);
  sa.sa_flags = SA_RESTART;
  for (int sig : {SIGTERM, SIGINT, SIGHUP}) ::sigaction(sig, &sa, nullptr);
  ::signal(SIGPIPE, SIG_IGN);
}

void runShell(App& app, const ShellOptions& options, Window& window, const AppHooks& hooks) {
  std::unique_ptr<SingleInstance> instance;
  try {
    instance = SingleInstance::acquire(kInstanceId);
  } catch (const std::exception& e) {
    // Better two windows than none.
    log::error(std::string("[SingleInstance] ") + e.what() + "; running without the lock");
  }
  if (instance && !instance->primary()) {
    std::error_code ec;
    const std::string cwd = std::filesystem::current_path(ec).string();
    std::string address;
    try {
      address = instance->handOver(options.args, cwd);
    } catch (const std::exception& e) {
      log::error(std::string("[SingleInstance] hand-over failed: ") + e.what());  // nothing more a second launch can do
    }
    if (!instance->primary()) {
      // Without a window the user needs the running instance's page address.
      if (address.find('\n') != std::string::npos) address.resize(address.find('\n'));
      if (!address.empty() && window.announcesAddress()) announceAddress(options, address);
      return;
    }
    // The running instance was closing and has ended: this launch takes its place.
    log::always("[SingleInstance] the running instance has closed; this launch is the instance now");
  }

  // The bridge and the lock live until the process ends: detached call
  // threads may still use them while the program exits.
  BridgeServer& bridge = *new BridgeServer(app, *hooks.bindings);
  bridge.start();
  app.setPageOrigin(bridge.origin());
  SingleInstance* lock = instance.release();

  // Close flow: the pages decide unless they have allowed the close already,
  // none ever subscribed, or the window's web process is gone. With several
  // pages open the close waits until each that was asked has allowed it.
  auto& round = *new CloseRound(bridge);
  auto& goneAtSubscription = *new std::atomic<uint64_t>(UINT64_MAX);
  auto& goneAt = goneAtSubscription;
  auto pageListens = [&bridge, &goneAt] {
    return bridge.hasSubscriber() && goneAt.load() != bridge.subscriptionCount();
  };
  // From the moment the close is decided a later launch must not hand its
  // arguments to this instance, which is about to end (and may still wait
  // for its pages to save): it waits for the lock and becomes the instance.
  auto closeBegins = [lock] {
    if (lock) lock->stopListening();
  };
  auto beforeClose = [&app, &round, &bridge, pageListens, closeBegins]() -> bool {
    if (app.allowClose.load() || !pageListens()) {
      closeBegins();
      return true;
    }
    round.begin();
    bridge.emit("window:close-request", nullptr);
    return false;
  };
  auto quitRequest = [beforeClose, &window] {
    if (beforeClose()) window.stop();
  };
  auto& ctx = *new HostContext(bridge, window, round, quitRequest);

  bridge.addRuntime("runtime.WindowMinimise", [&window](const json&) -> json {
    window.minimise();
    return nullptr;
  });
  bridge.addRuntime("runtime.WindowToggleMaximise", [&window](const json&) -> json {
    window.toggleMaximise();
    return nullptr;
  });
  bridge.addRuntime("runtime.Quit", [quitRequest](const json&) -> json {
    quitRequest();
    return nullptr;
  });
  bridge.addRuntime("runtime.BrowserOpenURL", [&window](const json& args) -> json {
    if (!args.is_array() || args.size() != 1 || !args[0].is_string())
      throw OpError("BrowserOpenURL: a URL is expected");
    const std::string url = args[0].get<std::string>();
    if (!allowedBrowserURL(url)) throw OpError("BrowserOpenURL: unsupported URL");
    window.openURL(url);
    return nullptr;
  });
  // The page's choosers: listing and answering work only for a chooser that
  // is open, so a shell with native dialogs never lists anything.
  const char* hooksEnv = std::getenv("PELLAPP_TEST_HOOKS");
  const bool testHooks = hooksEnv && std::string(hooksEnv) == "1";
  // Tests stand in for a share that stops answering: the choosers' file-system
  // calls under a folder named by "test.HangFolder" never come back.
  struct HungFolders {
    std::mutex m;
    std::vector<std::string> folders;
  };
  auto hung = std::make_shared<HungFolders>();
  PageDialogs::Probe probe;
  if (testHooks) {
    probe = [hung](const std::string& path) {
      bool blocks = false;
      {
        std::lock_guard lock(hung->m);
        for (const std::string& f : hung->folders) blocks = blocks || path == f || path.rfind(f + "/", 0) == 0;
      }
      while (blocks) std::this_thread::sleep_for(std::chrono::hours(1));
    };
  }
  auto pageDialogs = std::make_shared<PageDialogs>(
      [&bridge](const std::string& event, const json& payload) {
        const bool listened = bridge.hasSubscriber();
        bridge.emit(event, payload);
        return listened;
      },
      paths::homeDir().string(), std::chrono::seconds(5), probe);
  auto chooserId = [](const json& v) -> uint64_t {
    if (!v.is_number_unsigned()) throw OpError("a dialog id is expected");
    return v.get<uint64_t>();
  };
  bridge.addRuntime("dialog.Open", [pageDialogs](const json&) -> json { return pageDialogs->openChoosers(); });
  bridge.addRuntime("dialog.List", [pageDialogs, chooserId](const json& args) -> json {
    if (!args.is_array() || args.size() != 3 || !args[1].is_string() || !args[2].is_number_unsigned() ||
        args[2].get<uint64_t>() > 1000)
      throw OpError("List: a dialog id, a path and a filter index are expected");
    return pageDialogs->list(chooserId(args[0]), args[1].get<std::string>(), static_cast<int>(args[2].get<uint64_t>()));
  });
  bridge.addRuntime("dialog.Answer", [pageDialogs, chooserId](const json& args) -> json {
    if (!args.is_array() || args.size() != 2 || !(args[1].is_string() || args[1].is_null()))
      throw OpError("Answer: a dialog id and a path or null are expected");
    std::optional<std::string> chosen;
    if (args[1].is_string()) chosen = args[1].get<std::string>();
    const PageDialogs::PageCall* call = PageDialogs::currentCall();
    return pageDialogs->answer(chooserId(args[0]), chosen, call ? call->page : "");
  });
  if (testHooks) {
    bridge.addRuntime("test.HangFolder", [hung](const json& args) -> json {
      if (!args.is_array() || args.size() != 1 || !args[0].is_string()) throw OpError("HangFolder: a folder expected");
      std::lock_guard lock(hung->m);
      hung->folders.push_back(args[0].get<std::string>());
      return nullptr;
    });
    // Emits `count` numbered events from a background thread.
    bridge.addRuntime("test.EmitSequence", [&bridge](const json& args) -> json {
      if (!args.is_array() || args.size() != 2 || !args[0].is_string() || !args[1].is_number_integer())
        throw OpError("EmitSequence: name and count expected");
      std::thread([&bridge, name = args[0].get<std::string>(), n = args[1].get<int>()] {
        for (int i = 0; i < n; ++i) bridge.emit(name, i);
      }).detach();
      return nullptr;
    });
    // Chooses a window menu item as the user would: [menu, item] -> found.
    bridge.addRuntime("test.ActivateMenuItem", [&window](const json& args) -> json {
      if (!args.is_array() || args.size() != 2 || !args[0].is_string() || !args[1].is_string())
        throw OpError("ActivateMenuItem: menu and item expected");
      return window.activateMenuItem(args[0].get<std::string>(), args[1].get<std::string>());
    });
  }

  WindowEvents events;
  events.beforeClose = beforeClose;
  events.pageGone = [&goneAt, &bridge] { goneAt.store(bridge.subscriptionCount()); };
  events.aboutRequested = [&bridge] { bridge.emit("settings:open", "about"); };
  events.pageDialogs = pageDialogs;
  window.create(options, bridge.pageURL(), bridge.origin(), events);

  log::always("[Shell] serving the page at {}/", bridge.origin());
  if (window.announcesAddress()) {
    announceAddress(options, bridge.pageURL());
  } else if (const char* f = std::getenv("PELLAPP_ADDRESS_FILE"); f && f[0] != '\0') {
    writeAddressFile(f, bridge.pageURL());
  }
  if (lock) {
    lock->listen([&app, &bridge](const std::vector<std::string>& args, const std::string& cwd) {
      log::debug("[SingleInstance] second instance launched, args={} workingDir={}", joinArgs(args), cwd);
      ShellContext* c = app.ctx.load();
      if (!c) {
        log::debug("[SingleInstance] app context not ready, skip bringing window to front");
      } else {
        c->unminimise();
        c->show();
        log::debug("[SingleInstance] window unminimised and shown");
      }
      return bridge.pageURL();
    });
  }

  if (gSignalPipe[0] >= 0) {
    std::thread([&app, &window, &bridge, &round, pageListens, closeBegins] {
      unsigned char sig = 0;
      while (::read(gSignalPipe[0], &sig, 1) < 0 && errno == EINTR) {
      }
      log::always("[Shell] signal {}: quitting", static_cast<int>(sig));
      closeBegins();
      // The program quits whatever the page answers; it first gets a bounded
      // moment to save its pending edits, and allows the close once saved.
      if (!app.allowClose.load() && pageListens()) {
        round.begin();
        const auto asked = std::chrono::steady_clock::now();
        bridge.emit("window:close-request", json{{"quitting", true}});
        const PageWait waited = waitForPageToAllow(app, kSignalSaveWait);
        if (waited == PageWait::TimedOut) {
          log::error(
              fmt::format("[Shell] the page did not confirm that its edits are saved within {} ms; "
                          "quitting without it",
                          kSignalSaveWait.count()));
        } else if (waited == PageWait::SignalledAgain) {
          const auto given =
              std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - asked);
          log::error(
              fmt::format("[Shell] the page did not confirm that its edits are saved before a second signal "
                          "cut its wait short after {} ms; quitting without it",
                          given.count()));
        }
      }
      app.allowClose.store(true);
      window.stop();
    }).detach();
  }

  std::thread([&app, &ctx, &bridge, startup = hooks.startup] {
    try {
      startup(app, &ctx, [&bridge] { bridge.openGate(); });
    } catch (const std::exception& e) {
      log::error(std::string("[Startup] ") + e.what());
    }
    bridge.openGate();
  }).detach();

  window.run();

  // A window closed by other means (its web process gone) ends here too.
  closeBegins();
  window.hide();
  hooks.shutdown(app);
  std::fflush(nullptr);
}

// Headless: no window; the loop waits for a quit.
class HeadlessWindow : public Window {
 public:
  // A test's dialog script answers the dialogs; without one the page draws them.
  void create(const ShellOptions&, const std::string&, const std::string&, WindowEvents events) override {
    if (const char* f = std::getenv("PELLAPP_DIALOG_SCRIPT"); f && f[0] != '\0') {
      auto scripted = std::make_shared<ScriptedDialogs>();
      std::string why;
      auto text = fs::readRegularFileOrNone(f, kMaxDialogScriptBytes, &why);
      if (!text) throw std::runtime_error(std::string("cannot read the dialog script: ") + why);
      scripted->loadScript(*text);
      setDialogService(scripted);
    } else if (events.pageDialogs) {
      setDialogService(events.pageDialogs);
    } else {
      setDialogService(std::make_shared<ScriptedDialogs>());
    }
  }
  void run() override {
    std::unique_lock lock(m_);
    cv_.wait(lock, [&] { return stopped_; });
  }
  void stop() override {
    std::lock_guard lock(m_);
    stopped_ = true;
    cv_.notify_all();
  }
  void openURL(const std::string& url) override {
    try {
      proc::spawnDetached({"xdg-open", url});
    } catch (const std::exception& e) {
      log::error(std::string("[Shell] cannot run xdg-open: ") + e.what());  // the page has no reply to give it to
    }
  }
  bool announcesAddress() const override { return true; }

 private:
  std::mutex m_;
  std::condition_variable cv_;
  bool stopped_ = false;
};

std::unique_ptr<Window> makeHeadlessWindow() { return std::make_unique<HeadlessWindow>(); }

}  // namespace pell
