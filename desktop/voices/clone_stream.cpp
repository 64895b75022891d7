// The clone answer's NDJSON lines read as they arrive.
#include "voices/clone_stream.h"

#include "base/utf8.h"

namespace pell {

// Pieces may split a line anywhere, so pending_ carries the partial line across calls until a
// newline hands it to line().
void CloneStreamReader::take(std::string_view piece) {
  for (char c : piece) {
    if (stopped) return;
    if (c == '\n') {
      line(pending_);
      pending_.clear();
    } else if (pending_.size() >= kMaxLine) {
      // A line that reaches kMaxLine (64 KiB) without a newline stops the reading for good; the
      // rest of the body is ignored.
      stopped = true;
    } else {
      pending_.push_back(c);
    }
  }
}

void CloneStreamReader::finish() {
  if (!stopped && !pending_.empty()) line(pending_);
  pending_.clear();
}

void CloneStreamReader::line(std::string_view raw) {
  const std::string_view text = utf8::trimSpace(raw);
  if (text.empty()) return;
  // Parsing without exceptions yields a non-object for malformed text, so such lines are skipped.
  auto j = json::parse(text, nullptr, false);
  if (!j.is_object()) return;
  auto err = j.find("error");
  if (err != j.end() && err->is_string() && !err->get<std::string>().empty()) {
    serverError = err->get<std::string>();
    stopped = true;
    return;
  }
  // A line with a numeric progress is never read for tmp_id.
  auto progress = j.find("progress");
  if (progress != j.end() && progress->is_number()) {
    if (onProgress) onProgress(*progress);
    return;
  }
  auto id = j.find("tmp_id");
  if (id != j.end() && id->is_string() && !id->get<std::string>().empty()) {
    tmpId = id->get<std::string>();
    auto d = j.find("duration");
    // Each candidate line resets duration, to 0 when absent.
    duration = d != j.end() && d->is_number() ? d->get<double>() : 0;
  }
}

}  // namespace pell
