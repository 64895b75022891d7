// Loads libostrel.so at run time (dlopen) and resolves its C interface, for
// programs that host the engine without linking it.
#pragma once

#include <dlfcn.h>

#include <cstdlib>
#include <string>

#include "ostrel.h"

namespace ot {

struct OstrelLibrary {
    void* handle = nullptr;
    int (*abi_version)() = nullptr;
    const char* (*version)() = nullptr;
    const char* (*last_error)() = nullptr;
    void (*log_set)(ot_log_cb, void*) = nullptr;
    void (*init_default_params)(ot_init_params*) = nullptr;
    void (*tts_default_params)(ot_tts_params*) = nullptr;
    ot_context* (*init)(const ot_init_params*) = nullptr;
    void (*free)(ot_context*) = nullptr;
    int (*synthesize)(ot_context*, const ot_tts_params*, ot_audio*) = nullptr;
    int (*duration_sec_to_tokens)(ot_context*, float) = nullptr;
    int (*num_codebooks)(ot_context*) = nullptr;
    int (*extract_voice_ref)(ot_context*, const float*, int, ot_voice_ref*) = nullptr;
    void (*voice_ref_free)(ot_voice_ref*) = nullptr;
    void (*audio_free)(ot_audio*) = nullptr;

    OstrelLibrary() = default;
    OstrelLibrary(const OstrelLibrary&) = delete;
    OstrelLibrary& operator=(const OstrelLibrary&) = delete;
    // The library stays mapped for the life of the process: callbacks and
    // thread-local state of the engine may outlive this record.
    ~OstrelLibrary() = default;

    // The engine's threads meet at OpenMP barriers, some thousands per
    // language-model pass (after each graph operation, and twice per blocked
    // product). By default OpenMP lets a waiting thread spin for
    // milliseconds, which on a machine busy with other work takes the time
    // the late thread needs (a pass at a load average of 40 took 17.5 s
    // spinning, 1.9 s sleeping); sleeping at once costs a wake-up per barrier
    // (idle machine, 4 threads: 742 ms a pass against 659 ms spinning). A
    // short spin first (GOMP_SPINCOUNT=10000, a fraction of a millisecond)
    // took 702 ms idle, and 1.71 s against 2.69 s sleeping with eight busy
    // processes beside it. The runtime reads the settings once, when it is
    // loaded with the library. Unless the environment names a policy, sets
    // OMP_WAIT_POLICY=passive and GOMP_SPINCOUNT=10000 (unless named); a
    // host with threads calls this at start-up, before any other thread
    // exists, since writing the environment races with readers of it.
    static void prefer_sleeping_waits() {
        if (::getenv("OMP_WAIT_POLICY")) return;
        ::setenv("OMP_WAIT_POLICY", "passive", 0);
        ::setenv("GOMP_SPINCOUNT", "10000", 0);
    }

    // Opens the library at `path` (absolute, so that no search path is consulted)
    // and resolves every entry; false with a reason otherwise. Calls
    // prefer_sleeping_waits() first.
    bool load(const std::string& path, std::string& err) {
        if (path.empty() || path[0] != '/') {
            err = "library path must be absolute: '" + path + "'";
            return false;
        }
        prefer_sleeping_waits();
        handle = ::dlopen(path.c_str(), RTLD_NOW | RTLD_LOCAL);
        if (!handle) {
            const char* e = ::dlerror();
            err = e ? e : ("cannot load " + path);
            return false;
        }
        bool ok = sym(abi_version, "ot_abi_version", err) && sym(version, "ot_version", err) &&
                  sym(last_error, "ot_last_error", err) && sym(log_set, "ot_log_set", err) &&
                  sym(init_default_params, "ot_init_default_params", err) &&
                  sym(tts_default_params, "ot_tts_default_params", err) && sym(init, "ot_init", err) &&
                  sym(free, "ot_free", err) && sym(synthesize, "ot_synthesize", err) &&
                  sym(duration_sec_to_tokens, "ot_duration_sec_to_tokens", err) &&
                  sym(num_codebooks, "ot_num_codebooks", err) && sym(extract_voice_ref, "ot_extract_voice_ref", err) &&
                  sym(voice_ref_free, "ot_voice_ref_free", err) && sym(audio_free, "ot_audio_free", err);
        if (!ok) {
            ::dlclose(handle);
            handle = nullptr;
        }
        return ok;
    }

private:
    template <typename F>
    bool sym(F& f, const char* name, std::string& err) {
        f = reinterpret_cast<F>(::dlsym(handle, name));
        if (!f) err = std::string("missing export ") + name;
        return f != nullptr;
    }
};

}  // namespace ot
