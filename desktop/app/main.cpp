// Program entry: prepare the process, make the application object and hand
// over to the shell (a GTK/WebKit window, or headless without a display).
#include <fcntl.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <stdexcept>
#include <string>

#include "app/app.h"
#include "base/log.h"
#include "core/bindings.h"
#include "core/launch.h"
#include "core/settings.h"
#include "shell/shell.h"

namespace {

bool decideDebugMode() {
  const char* env = std::getenv("DRAVIK_DEBUG");
  const bool on = (env && std::string(env) == "1") || pell::settingsDebugSwitch();
  // Child processes inherit the decision.
  if (on) ::setenv("DRAVIK_DEBUG", "1", 1);
  pell::log::setDebug(on);
  return on;
}

[[maybe_unused]] bool wantHeadless() {
  const char* shell = std::getenv("PELLAPP_SHELL");
  if (shell && std::string(shell) == "headless") return true;
  if (shell && std::string(shell) == "gtk") return false;
  auto set = [](const char* name) {
    const char* v = std::getenv(name);
    return v && v[0] != '\0';
  };
  return !set("DISPLAY") && !set("WAYLAND_DISPLAY");
}

}  // namespace

int main(int argc, char** argv) {
  pell::ShellOptions options;
  for (int i = 1; i < argc; ++i) options.args.emplace_back(argv[i]);
  // The terminal, before the launcher points standard output at app.log.
  options.announceFd = ::fcntl(STDOUT_FILENO, F_DUPFD_CLOEXEC, 3);

  options.debug = decideDebugMode();
  pell::initLauncherEnv();
  pell::installQuitSignals();

  pell::App& app = *new pell::App;  // lives until _exit; detached tasks may still use it

  std::unique_ptr<pell::Window> window;
#ifdef PELL_HAVE_GTK
  if (!wantHeadless()) {
    try {
      window = pell::makeGtkWindow();
    } catch (const std::exception& e) {
      // The page can still be reached in a browser.
      pell::log::error(std::string("[Shell] no window system (") + e.what() + "); running headless");
    }
  }
#endif
  if (!window) window = pell::makeHeadlessWindow();

  try {
    pell::runShell(app, options, *window, pell::AppHooks{&pell::allBindings(), pell::appStartup, pell::appShutdown});
  } catch (const std::exception& e) {
    std::fprintf(stderr, "Error: %s\n", e.what());
  }
  std::fflush(nullptr);
  ::_exit(0);
}
