#pragma once
// The server's settings, all taken from the environment the desktop program
// launches it with.
#include <string>
#include <vector>

namespace vocald {

struct EngineEntry {
  std::string engine;   // qwen3, kokoro, ostrel
  std::string modelId;  // the name the desktop program applies models by
  std::string lib;      // ostrel: path of libostrel
  std::string model;    // ostrel: model file
  std::string codec;    // ostrel: codec file
};

struct Config {
  std::string host = "127.0.0.1";
  unsigned short port = 9876;
  std::string pidFile;
  std::string token;  // empty: no access check
  long parentPid = 0;
  std::vector<EngineEntry> engines;
  std::string externVoiceDir;
  std::string ostrelVoiceDir;
  // Origin of the page that talks to this server (http://127.0.0.1:<port>):
  // the only one answered cross-origin. Empty: requests with an Origin must
  // still come from a loopback page, but none is answered cross-origin.
  std::string pageOrigin;
  // Time a client has to send a complete request head; until a request shows
  // the token, the time its whole connection has.
  long headTimeoutMs = 10000;
  long writeTimeoutMs = 30000;  // time to write one answer, or one piece of a stream, to a client
  bool verbose = false;
};

// Fills cfg from the environment; false with a reason when a value is unusable.
bool configFromEnv(Config& cfg, std::string& err);

// TTS_ENGINES text -> entries (unknown keys skipped); false when it is not a JSON object.
bool parseEngines(const std::string& text, std::vector<EngineEntry>& out, std::string& err);

void setVerbose(bool v);
void logInfo(const std::string& msg);
void logWarn(const std::string& msg);

}  // namespace vocald
