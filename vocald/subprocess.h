#pragma once
// Runs outside tools from an argument list (never through a shell), with a
// time limit and capped output capture.
#include <chrono>
#include <string>
#include <vector>

namespace vocald {

struct ToolResult {
  bool started = false;  // false when the program could not be executed
  bool timedOut = false;
  int exitCode = -1;  // exit status, -1 when ended by a signal
  std::string out;    // standard output (capped)
  std::string err;    // standard error (capped)
  bool outTruncated = false;
};

struct ToolOptions {
  std::chrono::milliseconds timeout{60000};
  size_t maxOutput = 64u << 20;
  size_t maxError = 64u << 10;
  std::string workDir;           // empty: inherit
  std::vector<std::string> env;  // NAME=value entries that override the inherited ones
};

ToolResult runTool(const std::vector<std::string>& argv, const ToolOptions& opt = {});

// Kills every tool process group still running (used when the server ends).
void killRunningTools();

// First non-empty line of a tool's error output, for messages.
std::string firstLine(const std::string& s);

}  // namespace vocald
