#pragma once
// The clone answer's NDJSON stream as it arrives from the speech server:
// progress lines, the candidate line, or the server's error line.
#include <cstddef>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "base/json.h"

namespace pell {

struct CloneStreamReader {
  // Longest line kept; a longer one ends the reading (stopped, nothing found).
  static constexpr size_t kMaxLine = 64 * 1024;

  // Called with the "progress" number of each progress line.
  std::function<void(const json& pct)> onProgress;

  bool stopped = false;                    // an error line or an overlong line ended the reading
  std::optional<std::string> serverError;  // the non-empty "error" text of an error line
  std::string tmpId;                       // the last non-empty "tmp_id" seen (unchecked)
  double duration = 0;                     // its "duration", 0 when absent or not a number

  // Takes the next piece of the body, cut anywhere; lines that are not JSON
  // objects are skipped. Does nothing once stopped.
  void take(std::string_view piece);
  // Reads a last line that had no newline.
  void finish();

 private:
  std::string pending_;
  void line(std::string_view raw);
};

}  // namespace pell
