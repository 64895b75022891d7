// Backend selection: the main backend (a GPU when available) and a CPU
// backend beside it, plus the process-wide ggml log bridge.
#pragma once

#include <string>

#include "ggml-backend.h"

namespace ot {

struct BackendPair {
    ggml_backend_t backend = nullptr;      // main backend
    ggml_backend_t cpu_backend = nullptr;  // same object as backend when the main one is the CPU
    bool is_gpu = false;
};

// Once-per-process set-up, then this handle's backends. Returns false (and
// leaves `out` empty) when no usable backend results.
bool backend_init(const char* tag, BackendPair& out);
// Frees both backends (once when they are the same) and empties `p`.
void backend_free(BackendPair& p);

// A new CPU backend running `threads` threads, or nullptr.
ggml_backend_t backend_cpu_new(int threads);
// Loads libggml-<name>.so from the executable's folder when it is there
// (never from anywhere else).
void backend_load_lib(const char* name);
// CPU threads for a machine with `hw` hardware threads.
int backend_thread_count(unsigned hw);
// Folder of the running executable with a trailing "/", or "" when unknown.
std::string backend_executable_dir();

// ggml's log callback (installed by backend_init): each line goes to the
// engine's log at level info without its line break; a run of identical
// lines is logged once, then with a count when another line arrives.
void backend_ggml_log(enum ggml_log_level level, const char* text, void* user);

}  // namespace ot
