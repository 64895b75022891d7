#include "app/telemetry.h"

namespace pell {

// No telemetry client is configured in this build: nothing is sent.
void trackStartAppInfo(const std::string&, const std::string&) {}

void sendExitBatch(int64_t, const std::vector<std::string>&) {}

}  // namespace pell
