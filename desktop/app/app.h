#pragma once
// The application's own hooks and operations: start and shut-down (run by the
// shell), the close protocol with the page and the version text. The
// application object itself is core/app.h.
#include <ctime>
#include <functional>
#include <string>

#include "core/app.h"

namespace pell {

class Bindings;

// Start hook (run once by the shell on a background task). `callsReady` is
// called when the server address, database, support folders and settings are
// in place; the shell holds the page's calls until then. Failures of single
// steps are logged; an exception out of it is logged by the shell.
void appStartup(App& app, ShellContext* ctx, const std::function<void()>& callsReady);
// Shut-down hook (run once by the shell after its loop ended): stops the
// program's running tools and the speech server; never fails.
void appShutdown(App& app);

// Sets the close permission, then asks the shell to quit; never fails.
void allowCloseAndQuit(App& app);

// A page's consent to the close (`page` is the id its event stream carries;
// empty when unknown): allowCloseAndQuit once no other page that was asked
// still has to answer, else only noted. Never fails.
void pageAllowsClose(App& app, const std::string& page);

// The version text for a version, build and local time; never fails.
std::string appVersionText(const std::string& version, const std::string& build, std::time_t now);

// Registers the application's own operations (closing, version, speech-server address and token) on `b`.
void bindApp(Bindings& b);

}  // namespace pell
