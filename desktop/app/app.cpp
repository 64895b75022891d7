// The application object's lifecycle: start and shut-down hooks, the close
// protocol with the page and the version text.
#include "app/app.h"

#include <cstdlib>
#include <ctime>
#include <filesystem>
#include <thread>

#include "base/log.h"
#include "base/paths.h"
#include "core/bindings.h"
#include "core/endpoint.h"
#include "core/platform_linux.h"
#include "core/settings.h"
#include "core/telemetry.h"
#include "core/tool_run.h"
#include "documents/project.h"
#include "models/download_worker.h"
#include "models/voice_packs.h"
#include "speech/server_control.h"
#include "speech/supervisor.h"
#include "voices/catalog_db.h"

namespace pell {

std::string appVersionText(const std::string& version, const std::string& build, std::time_t now) {
  if (version == "dev") {
    std::tm tm{};
    localtime_r(&now, &tm);
    char buf[32];
    std::strftime(buf, sizeof buf, "%Y%m%d-%H%M%S", &tm);
    return "dev-" + std::string(buf);
  }
  if (!build.empty()) return version + " (" + build + ")";
  return version;
}

void appStartup(App& app, ShellContext* ctx, const std::function<void()>& callsReady) {
  app.ctx.store(ctx);
  app.sessionStart = std::chrono::system_clock::now();
  app.startupDone.store(true);

  if (ctx) {
    ctx->setWindowSize(1440, 900);
    ctx->centreWindow();
  }

  if (auto dataDir = paths::appDataPath(); !dataDir.empty()) {
    const auto cloneTmp = dataDir / "tmp" / "clone";
    std::error_code ec;
    if (std::filesystem::exists(cloneTmp, ec)) {
      std::filesystem::remove_all(cloneTmp, ec);
      log::debug("[Startup] cleaned up clone tmp dir: {}", cloneTmp.string());
    }
  }
  // Before the page's calls: the first open adds its project to the recent list.
  attachEarlierChosenSources(&app);

  if (std::string url = namedSpeechServerURL(); !url.empty()) app.setTTSServerURL(url);

  // The page still opens without a catalogue: its voice calls then answer the
  // database's failure, and an operation that opens on demand tries again.
  try {
    initDB(app);
  } catch (const DbDamaged& e) {
    // Kept as it is, and named to the user; speech still starts, with the
    // built-in engine (the applied models are recorded in the catalogue).
    const std::string line = std::string("Failed to initialize voice database: ") + e.what();
    if (ctx) ctx->logError(line);
    else log::error(line);
    app.addStartProblem(json{{"kind", "catalogueDamaged"}, {"file", e.file}, {"reason", e.reason}});
  } catch (const DbError& e) {
    const std::string line = std::string("Failed to initialize voice database: ") + e.what();
    if (ctx) ctx->logError(line);
    else log::error(line);
  }

  recordInstalledSupportDirs(app);
  removeStalePackStaging();

  const auto& prefs = preferredLanguages();
  const std::string firstPreferred = prefs.empty() ? "" : prefs.front();
  const AppSettings settings = loadSettings(app);
  if (auto damage = settingsDamage()) {
    // The defaults are in use; the next change keeps the file's bytes aside.
    log::always("[Startup] settings file {} cannot be used ({}); the defaults are in use", settingsPath(), *damage);
    app.addStartProblem(json{{"kind", "settingsDamaged"}, {"file", settingsPath()}, {"reason", *damage}});
  }

  // From here on the page's calls see the final server address and an open database.
  if (callsReady) callsReady();

  trackStartAppInfo(settings.language, firstPreferred);

  if (namedSpeechServerURL().empty()) {
    std::thread([&app] {
      // Nobody waits for this start: its failure is logged, and the page can
      // start the server again.
      try {
        startTTSServer(app);
      } catch (const std::exception& e) {
        log::debug("[Startup] speech server start: {}", e.what());
      }
    }).detach();
  }
}

void appShutdown(App& app) {
  ttsMarkClosing();
  // A tool left running (a hung ffmpeg, the recogniser) would outlive the
  // program; its operation fails with the reason.
  stopTools();
  log::debug("[TTS] shutdown: start, calling CloseDB");
  closeDB();
  log::debug("[TTS] shutdown: CloseDB done, calling ttsProc.stop");
  ttsStop(nullptr);
  log::debug("[TTS] shutdown: ttsProc.stop done, sending exit-time events");

  int64_t seconds = 0;
  if (app.startupDone.load()) {
    auto elapsed = std::chrono::system_clock::now() - app.sessionStart;
    seconds = std::max<int64_t>(0, std::chrono::duration_cast<std::chrono::seconds>(elapsed).count());
  }
  sendExitBatch(seconds, activeDownloadIds());
  log::debug("[TTS] shutdown: all done");
}

void allowCloseAndQuit(App& app) {
  app.allowClose.store(true);
  if (ShellContext* c = app.ctx.load()) c->quit();
}

void pageAllowsClose(App& app, const std::string& page) {
  ShellContext* c = app.ctx.load();
  if (!page.empty() && c && c->closeAwaitsOtherPages(page)) return;
  allowCloseAndQuit(app);
}

void bindApp(Bindings& b) {
  // Without an argument as ever; a page that names itself lets the shell wait
  // for the other pages it asked.
  b.addRaw("AllowClose", [](App& app, const json& args) -> json {
    if (!args.is_array() || args.size() > 1 || (args.size() == 1 && !args[0].is_string()))
      throw OpError("AllowClose: expected no argument, or the page's id");
    pageAllowsClose(app, args.empty() ? std::string() : args[0].get<std::string>());
    return nullptr;
  });
  b.add("CloseApp", [](App& app) { allowCloseAndQuit(app); });
  b.add("ShouldClose", [](App& app) { return app.allowClose.load(); });
  b.add("RequestClose", [](App& app) { app.emit("window:close-request", nullptr); });
  b.add("GetStartProblems", [](App& app) { return app.startProblems(); });
  b.add("GetTTSServerURL", [](App& app) { return app.ttsServerURL(); });
  b.add("GetTTSToken", [](App& app) { return app.ttsAuthToken(); });
  b.add("GetAppVersion", [](App&) { return appVersionText(kAppVersion, kAppBuild, std::time(nullptr)); });
  b.add("IsLidClosed", [](App&) { return isLidClosed(); });
}

}  // namespace pell
