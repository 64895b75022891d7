#pragma once
// The desktop shell: a window system (GTK/WebKit, or none in headless mode)
// around the page server. runShell() holds what both shells share: the
// single-instance lock, the bridge, the start hook, the close flow, signals
// and the shut-down hook.
#include <functional>
#include <memory>
#include <string>
#include <vector>

namespace pell {

struct App;
struct ShellContext;
class Bindings;
class DialogService;

struct ShellOptions {
  std::string title = "Pellumi AI";
  int width = 1440;
  int height = 900;
  int minWidth = 1024;
  int minHeight = 640;
  bool debug = false;
  // Descriptor of the terminal's standard output before the launcher
  // redirected it to app.log; headless mode prints the page address there.
  int announceFd = -1;
  // Arguments handed to a running instance by a second launch.
  std::vector<std::string> args;
};

// What the shell tells its window about.
struct WindowEvents {
  // Every close or quit request of the window system; true allows it.
  std::function<bool()> beforeClose;
  // The page's web process ended (the window reloads the page).
  std::function<void()> pageGone;
  // The menu's "About Pellumi AI" was chosen.
  std::function<void()> aboutRequested;
  // Choosers drawn by the page (core/page_dialogs.h), for a window system
  // without native dialogs.
  std::shared_ptr<DialogService> pageDialogs;
};

// A window system. create() and run() are called on the main thread; every
// other method is safe from any thread.
class Window {
 public:
  virtual ~Window() = default;
  // Builds the window showing `pageURL` and installs the shell's dialogs.
  // Throws std::runtime_error when the window cannot be made.
  virtual void create(const ShellOptions& options, const std::string& pageURL, const std::string& origin,
                      WindowEvents events) = 0;
  // Runs the event loop until stop().
  virtual void run() = 0;
  virtual void stop() = 0;
  // Window requests; none fails (a shell without a window ignores them).
  virtual void setSize(int, int) {}
  virtual void centre() {}
  virtual void minimise() {}
  virtual void unminimise() {}
  virtual void toggleMaximise() {}
  virtual void show() {}
  virtual void hide() {}
  // Opens an http(s) or mailto URL in the user's browser.
  virtual void openURL(const std::string& url) = 0;
  // Whether the shell prints the page address (headless).
  virtual bool announcesAddress() const { return false; }
  // Chooses the menu item `item` of the top-level menu `menu` as a user would
  // (test hook); false when the window has no such item.
  virtual bool activateMenuItem(const std::string& /*menu*/, const std::string& /*item*/) { return false; }
};

// A shell without a window; never fails.
std::unique_ptr<Window> makeHeadlessWindow();
// Defined only when the program is built with GTK (pellapp). Throws
// std::runtime_error "cannot open the display" when GTK cannot start.
std::unique_ptr<Window> makeGtkWindow();

// What the application hands its shell: the operations the page may call and
// the start and shut-down hooks (app/app.h describes their contracts).
struct AppHooks {
  const Bindings* bindings = nullptr;
  std::function<void(App&, ShellContext*, const std::function<void()>& callsReady)> startup;
  std::function<void(App&)> shutdown;
};

// Runs the program's shell. Returns when the shell has finished (after the
// shut-down hook), or when a second launch has handed its arguments over.
// Throws std::runtime_error when the bridge or the window cannot be set up.
void runShell(App& app, const ShellOptions& options, Window& window, const AppHooks& hooks);

// Installs handlers so that SIGTERM, SIGINT and SIGHUP count as an allowed quit:
// the listening pages are first sent `window:close-request` with
// {"quitting":true} and have up to 3 s, together, to save their pending edits
// and allow the close (a second signal cuts the wait short; the log says which
// ended it). Without its pipe the signals keep their default
// action (never fails).
void installQuitSignals();

}  // namespace pell
