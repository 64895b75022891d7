#pragma once
// The speech-server supervisor: launches, watches and stops vocald.
#include <string>

namespace pell {

struct App;

// Refuses every further launch ("tts: app is shutting down").
void ttsMarkClosing();

// Stops the running server (interrupt, 5 s, kill). With an app, emits
// tts:status "stopped"; with nullptr (the shut-down hook) emits nothing.
void ttsStop(App* appForEvents);

// One launch attempt of the local speech server; "" or the error text.
std::string startTTSServer(App& app);

}  // namespace pell
