// The server's settings, all taken from the environment the desktop program launches it with.
#include "config.h"

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <nlohmann/json.hpp>

#include "http_util.h"

namespace vocald {
namespace {

// Atomic, so logInfo on any thread reads the flag without a lock.
std::atomic<bool> gVerbose{false};

// An unset variable and an empty one both give "", so callers treat both as absent and keep the
// default.
std::string env(const char* name) {
  const char* v = std::getenv(name);
  return v ? v : "";
}

void logLine(const char* level, const std::string& msg) {
  std::fprintf(stderr, "[vocald] %s %s\n", level, msg.c_str());
  std::fflush(stderr);
}

// Only plain digits are accepted: no sign, no spaces, at most 10 of them. Leading zeros are
// accepted, so "08080" gives 8080, while "65536" against hi 65535 is refused. `out` is written
// only on success.
bool parseLong(const std::string& s, long lo, long hi, long& out) {
  if (s.empty() || s.size() > 10) return false;
  for (char c : s)
    if (c < '0' || c > '9') return false;
  long v = std::strtol(s.c_str(), nullptr, 10);
  if (v < lo || v > hi) return false;
  out = v;
  return true;
}

}  // namespace

void setVerbose(bool v) { gVerbose = v; }
void logInfo(const std::string& msg) {
  if (gVerbose) logLine("INFO", msg);
}
void logWarn(const std::string& msg) { logLine("WARNING", msg); }

bool parseEngines(const std::string& text, std::vector<EngineEntry>& out, std::string& err) {
  out.clear();
  if (text.empty()) return true;
  // Parsing without exceptions turns malformed text into a discarded value instead of throwing.
  nlohmann::json j = nlohmann::json::parse(text, nullptr, false);
  if (j.is_discarded() || !j.is_object()) {
    err = "TTS_ENGINES is not a JSON object";
    return false;
  }
  auto str = [](const nlohmann::json& o, const char* k) {
    auto it = o.find(k);
    return (it != o.end() && it->is_string()) ? it->get<std::string>() : std::string();
  };
  for (auto& [key, val] : j.items()) {
    // Other keys and non-object values are skipped without error. For example, {"kokoro":{}}
    // yields engine "kokoro" with modelId "kokoro" and every path empty.
    if (key != "qwen3" && key != "kokoro" && key != "ostrel") continue;
    if (!val.is_object()) continue;
    EngineEntry e;
    e.engine = key;
    // A qwen3 entry is named by its "model" member; the other engines are named by "modelName".
    e.modelId = key == "qwen3" ? str(val, "model") : str(val, "modelName");
    if (e.modelId.empty()) e.modelId = key;
    e.lib = str(val, "lib");
    e.model = str(val, "model");
    e.codec = str(val, "codec");
    out.push_back(std::move(e));
  }
  return true;
}

// Only a bad TTS_HOST or TTS_PORT fails. Any other unusable value is warned about and its default
// kept, so the result is true from here on.
bool configFromEnv(Config& cfg, std::string& err) {
  std::string level = env("TTS_LOG_LEVEL");
  cfg.verbose = level == "INFO" || level == "DEBUG";
  // Set first, so logInfo calls made later follow the chosen level.
  setVerbose(cfg.verbose);

  std::string host = env("TTS_HOST");
  if (!host.empty()) {
    // Only loopback: the server has no transport security and serves local files.
    if (host != "127.0.0.1" && host != "localhost") {
      err = "TTS_HOST must be a loopback address (127.0.0.1), got " + host;
      return false;
    }
    cfg.host = "127.0.0.1";
  }
  std::string port = env("TTS_PORT");
  if (!port.empty()) {
    long p = 0;
    if (!parseLong(port, 1, 65535, p)) {
      err = "TTS_PORT is not a port number: " + port;
      return false;
    }
    cfg.port = static_cast<unsigned short>(p);
  }
  cfg.pidFile = env("TTS_PID_FILE");
  cfg.token = env("TTS_AUTH_TOKEN");
  std::string parent = env("TTS_PARENT_PID");
  if (!parent.empty() && !parseLong(parent, 1, 0x7fffffffL, cfg.parentPid)) {
    logWarn("ignoring TTS_PARENT_PID: " + parent);
    // Reset to 0 on a bad value, so no parent process id is kept from it.
    cfg.parentPid = 0;
  }
  std::string engErr;
  // A malformed TTS_ENGINES leaves the engine list empty but does not stop the server.
  if (!parseEngines(env("TTS_ENGINES"), cfg.engines, engErr)) logWarn(engErr + "; starting with system voices only");
  cfg.externVoiceDir = env("TTS_EXTERN_VOICE_DIR");
  cfg.ostrelVoiceDir = env("TTS_OSTREL_DIR");
  cfg.pageOrigin = env("TTS_PAGE_ORIGIN");
  if (!cfg.pageOrigin.empty() && !isAllowedOrigin(cfg.pageOrigin)) {
    logWarn("ignoring TTS_PAGE_ORIGIN, not a loopback page origin: " + cfg.pageOrigin);
    cfg.pageOrigin.clear();
  }
  std::string head = env("TTS_HEAD_TIMEOUT_MS");
  // A value of 0, or above 600000 ms (ten minutes), keeps the Config default.
  if (!head.empty() && !parseLong(head, 1, 600000, cfg.headTimeoutMs)) logWarn("ignoring TTS_HEAD_TIMEOUT_MS: " + head);
  std::string write = env("TTS_WRITE_TIMEOUT_MS");
  if (!write.empty() && !parseLong(write, 1, 600000, cfg.writeTimeoutMs))
    logWarn("ignoring TTS_WRITE_TIMEOUT_MS: " + write);
  return true;
}

}  // namespace vocald
