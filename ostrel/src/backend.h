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
void backend_free(BackendPair& p);

ggml_backend_t cpu_backend_new(int threads);
void backend_load_lib(const char* name);
// CPU threads for a machine with `hw` hardware threads.
int backend_thread_count(unsigned hw);
// Folder of the running executable with a trailing "/", or "" when unknown.
std::string executable_dir();

}  // namespace ot

void ot_ggml_log(enum ggml_log_level level, const char* text, void* user);
