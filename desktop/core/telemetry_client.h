#pragma once
// The telemetry client: uploads usage events as log records to the log
// service's PutLogs interface (project "vostra", store "tts"), one upload at a
// time, in the background. It never blocks its callers (only the exit batch
// waits, up to its limit), never retries and never reports a failure: a lost
// upload loses its events. Without telemetry settings there is no client and
// nothing is sent.
#include <chrono>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "core/service_settings.h"

namespace pell {

// One usage event: its name (the record's Activity) and its JSON attribute.
struct TelemetryEvent {
  std::string name;
  std::string attribute;
};

// A record's five contents, in order: Attribute, Activity, GenerateUuid
// ("{" + machine id + "}"), Window, Timestamp (decimal seconds).
struct LogRecord {
  uint32_t time = 0;  // seconds since 1970-01-01 UTC
  std::vector<std::pair<std::string, std::string>> contents;
};

// The record of one event at `now`; never fails.
LogRecord buildLogRecord(const TelemetryEvent &e, const std::string &machineId, const std::string &window,
                         uint32_t now);

// The protocol-buffer encoding of a log group holding `records` (no topic, no
// source); never fails.
std::string encodeLogGroup(const std::vector<LogRecord> &records);

// The request of one PutLogs upload of `records`, signed with the settings'
// keys for `date` (the HTTP date text); never fails.
struct PutLogsRequest {
  std::string url;
  std::vector<std::string> headers;  // "Name: value"
  std::string body;                  // LZ4-compressed log group
};
PutLogsRequest buildPutLogs(const TelemetrySettings &s, const std::vector<LogRecord> &records, const std::string &date);

class Tracker {
 public:
  // Queues one event for upload and returns at once; does nothing without a
  // client.
  virtual void track(const std::string &name, const std::string &attribute) = 0;
  // Uploads the events as one log group and waits for the end or `limit`,
  // whichever comes first; returns at once without a client or events.
  virtual void sendBatchSync(const std::vector<TelemetryEvent> &events, std::chrono::milliseconds limit) = 0;
  virtual ~Tracker() = default;
};

// The process's client: the installed one, else made on first use from
// loadServiceSettings() (a client that sends nothing when no telemetry
// settings are configured).
Tracker &getTracker();

// Replaces the process's client (null: back to the configured one). The
// replaced client is kept alive until the process ends, since an event may
// still be on its way through it.
void installTracker(std::unique_ptr<Tracker> t);

// A client for explicit settings; null when they are not usable. Destroying
// it waits for the upload in progress (bounded by its time limits).
std::unique_ptr<Tracker> makeTracker(const TelemetrySettings &s, const std::string &machineId);

}  // namespace pell
