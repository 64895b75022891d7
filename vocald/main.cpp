// vocald: the local speech server. No arguments; configured by the environment.
#include <fcntl.h>
#include <signal.h>
#include <sys/prctl.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <string>
#include <thread>

#include "base/subprocess.h"
#include "config.h"
#include "ostrel_engine.h"
#include "ostrel_loader.h"
#include "server.h"
#include "system_engine.h"

namespace {

bool writePidFile(const std::string& path) {
  std::string tmp = path + ".tmp." + std::to_string(::getpid());
  int fd = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC | O_NOFOLLOW, 0644);
  if (fd < 0) return false;
  std::string text = std::to_string(::getpid()) + "\n";
  bool ok = ::write(fd, text.data(), text.size()) == static_cast<ssize_t>(text.size());
  ok = ::close(fd) == 0 && ok;
  if (!ok || ::rename(tmp.c_str(), path.c_str()) != 0) {
    ::unlink(tmp.c_str());
    return false;
  }
  return true;
}

// Removes the pid file only while it still names this process.
void removePidFile(const std::string& path) {
  if (path.empty()) return;
  FILE* f = std::fopen(path.c_str(), "re");
  if (!f) return;
  char buf[32] = {0};
  size_t n = std::fread(buf, 1, sizeof buf - 1, f);
  std::fclose(f);
  if (std::string(buf, n) == std::to_string(::getpid()) + "\n") ::unlink(path.c_str());
}

[[noreturn]] void finish(vocald::Server& server, const std::string& pidFile, int code) {
  pell::proc::killRunningGroups();
  // Copies of the user's documents go with the server.
  server.removeWorkFiles();
  removePidFile(pidFile);
  std::fflush(stderr);
  // Connection threads may be mid-synthesis; end without unwinding them.
  ::_exit(code);
}

}  // namespace

int main(int argc, char**) {
  if (argc > 1) {
    std::fprintf(stderr, "vocald takes no arguments; it is configured by its environment\n");
    return 2;
  }
  // Signals are taken by sigtimedwait below; every thread inherits the mask
  // (tools get a clean mask before exec).
  sigset_t set;
  sigemptyset(&set);
  sigaddset(&set, SIGINT);
  sigaddset(&set, SIGTERM);
  sigaddset(&set, SIGUSR2);
  ::pthread_sigmask(SIG_BLOCK, &set, nullptr);
  ::signal(SIGPIPE, SIG_IGN);
  // Before any thread starts: the engine library is loaded later, from a
  // request's thread, and must then find the environment already set.
  ot::OstrelLibrary::prefer_sleeping_waits();

  vocald::Config cfg;
  std::string err;
  if (!vocald::configFromEnv(cfg, err)) {
    vocald::logWarn(err);
    return 2;
  }
  if (cfg.parentPid > 0) {
    // The death signal follows the launching thread, not the process, so it
    // only prompts the check of who the parent is.
    ::prctl(PR_SET_PDEATHSIG, SIGUSR2);
    if (::getppid() != cfg.parentPid) {
      vocald::logWarn("parent process is gone; exiting");
      return 1;
    }
  }
  if (!vocald::systemEngine().init(err)) vocald::logWarn("system voices unavailable: " + err);

  vocald::Server server(cfg);
  if (!server.start(err)) {
    vocald::logWarn(err);
    return 3;
  }
  // The pid file exists before the first answer, so a client that saw the
  // server ready can rely on it.
  if (!cfg.pidFile.empty() && !writePidFile(cfg.pidFile)) vocald::logWarn("cannot write pid file " + cfg.pidFile);
  server.run();
  vocald::logInfo("listening on " + cfg.host + ":" + std::to_string(server.port()));

  // Engines load on a thread of their own: /health answers "loading" meanwhile
  // and signals are still taken below.
  std::thread([&cfg, &server] {
    std::string why;
    try {
      for (auto& e : cfg.engines) {
        if (e.engine != "ostrel") {
          vocald::logWarn("engine " + e.engine + " (" + e.modelId +
                          ") cannot be loaded: its runtime is not available here");
          continue;
        }
        if (vocald::ostrelEngine().init(e, why)) vocald::logInfo("engine ostrel (" + e.modelId + ") loaded");
        else vocald::logWarn("engine ostrel (" + e.modelId + ") failed to load: " + why);
      }
    } catch (const std::exception& e) {
      // An engine that could not get its memory is not there; the server serves on.
      vocald::logWarn(std::string("engines failed to load: ") + e.what());
    }
    server.setLoaded();
  }).detach();

  for (;;) {
    timespec ts{0, 500 * 1000 * 1000};
    int sig = ::sigtimedwait(&set, nullptr, &ts);
    if (sig == SIGINT || sig == SIGTERM) {
      vocald::logInfo("stopping on signal " + std::to_string(sig));
      finish(server, cfg.pidFile, 0);
    }
    if (cfg.parentPid > 0 && ::getppid() != cfg.parentPid) {
      vocald::logWarn("parent process is gone; exiting");
      finish(server, cfg.pidFile, 1);
    }
  }
}
