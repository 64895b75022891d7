// Backend selection and the ggml log bridge (see backend.h).
#include "backend.h"

#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <mutex>
#include <string>
#include <thread>

#include "error.h"
#include "ggml-cpu.h"
#include "ostrel.h"

namespace ot {
namespace {

// setup_once runs under std::call_once from backend_init, so the ggml log hook and the loading of
// backend libraries happen once per process, however many handles are created.
std::once_flag g_setup_once;

// Log bridge state. ggml may log from its worker threads, so the state is
// guarded even though one handle is used by one thread at a time.
std::mutex g_bridge_mu;
// A copy of the last line passed on, compared with each new line to collapse repeats;
// g_bridge_count is how many times in a row it has arrived, and 0 before any line.
char g_bridge_last[256];
int g_bridge_count = 0;

// Maps the start of the GGML_BACKEND value to the <lib> part of libggml-<lib>.so: for example
// "CUDA0" matches {"CUDA", "cuda"} and loads libggml-cuda.so.
struct PrefixRow {
    const char* prefix;
    const char* lib;
};

const PrefixRow kPrefixes[] = {
    {"CUDA", "cuda"},     {"HIP", "hip"},   {"MTL", "metal"}, {"Metal", "metal"},     {"Vulkan", "vulkan"},
    {"SYCL", "sycl"},     {"CANN", "cann"}, {"BLAS", "blas"}, {"CPU", "cpu"},         {"OpenVINO", "openvino"},
    {"OpenCL", "opencl"}, {"RPC", "rpc"},   {"MUSA", "musa"}, {"Hexagon", "hexagon"},
};

// The log hook is installed before any library is loaded, so messages printed while loading also
// go through the bridge.
void setup_once() {
    ggml_log_set(backend_ggml_log, nullptr);
    const char* env = std::getenv("GGML_BACKEND");
    if (env) {
        // The cpu and blas libraries are requested whatever the variable names, because
        // backend_init always builds a CPU backend beside the main one; only the first matching
        // prefix row is then loaded.
        backend_load_lib("cpu");
        backend_load_lib("blas");
        for (const auto& row : kPrefixes) {
            if (std::strncmp(env, row.prefix, std::strlen(row.prefix)) == 0) {
                backend_load_lib(row.lib);
                break;
            }
        }
    } else {
        // Only the executable's folder is searched: a library planted in the
        // working folder must never be loaded.
        const std::string dir = backend_executable_dir();
        // When the executable's folder is unknown, no backend library is loaded from disk.
        if (!dir.empty()) ggml_backend_load_all_from_path(dir.c_str());
    }
}

}  // namespace

// readlink does not add a terminator and returns the byte count, so the string is built from n
// bytes. For example, "/opt/app/bin/tool" gives "/opt/app/bin/", and a failed read gives "".
std::string backend_executable_dir() {
    char buf[4096];
    const ssize_t n = readlink("/proc/self/exe", buf, sizeof buf - 1);
    if (n <= 0) return {};
    std::string path(buf, static_cast<size_t>(n));
    const size_t slash = path.rfind('/');
    if (slash != std::string::npos) path.resize(slash);
    return path + "/";
}

void backend_load_lib(const char* name) {
    const std::string file = std::string("libggml-") + name + ".so";
    const std::string dir = backend_executable_dir();
    if (dir.empty()) return;
    const std::string path = dir + file;
    // The readability check skips an absent library (blas, for instance) quietly instead of
    // handing the path to ggml_backend_load.
    if (access(path.c_str(), R_OK) == 0) ggml_backend_load(path.c_str());
    // No fallback to the working folder: see setup_once.
}

// Half the hardware threads, at least one: 8 gives 4, 2 gives 1, and 0 (hardware_concurrency
// unknown) gives 1.
int backend_thread_count(unsigned hw) { return hw < 2 ? 1 : static_cast<int>(hw / 2); }

ggml_backend_t backend_cpu_new(int threads) {
    ggml_backend_t b = nullptr;
    if (ggml_backend_dev_t dev = ggml_backend_dev_by_type(GGML_BACKEND_DEVICE_TYPE_CPU)) {
        b = ggml_backend_dev_init(dev, nullptr);
    }
    if (!b) b = ggml_backend_init_by_type(GGML_BACKEND_DEVICE_TYPE_CPU, nullptr);
    if (!b) return nullptr;
    if (ggml_backend_dev_t dev = ggml_backend_get_device(b)) {
        ggml_backend_reg_t reg = ggml_backend_dev_backend_reg(dev);
        if (reg) {
            // The thread setter is looked up through the registry, because the CPU backend may
            // come from a loaded library; when it is not exported, the backend keeps its own
            // thread count.
            auto fn = reinterpret_cast<ggml_backend_set_n_threads_t>(
                ggml_backend_reg_get_proc_address(reg, "ggml_backend_set_n_threads"));
            if (fn) fn(b, threads);
        }
    }
    return b;
}

bool backend_init(const char* tag, BackendPair& out) {
    out = BackendPair{};
    std::call_once(g_setup_once, setup_once);

    // The same variable chose the libraries in setup_once; here it is passed to
    // ggml_backend_init_by_name as a backend name.
    const char* env = std::getenv("GGML_BACKEND");
    ggml_backend_t main = nullptr;
    if (env) {
        main = ggml_backend_init_by_name(env, nullptr);
        if (!main) {
            std::string line = std::string("[Load] GGML_BACKEND=") + env + " not found. Available:";
            // Lists every device name, so the log shows which values would have worked.
            for (size_t i = 0; i < ggml_backend_dev_count(); ++i) {
                line += ' ';
                line += ggml_backend_dev_name(ggml_backend_dev_get(i));
            }
            ot_log(OT_LOG_ERROR, "%s", line.c_str());
            return false;
        }
    } else {
        main = ggml_backend_init_best();
        if (!main) {
            ot_log(OT_LOG_ERROR, "[Load] no backend available");
            return false;
        }
    }

    const int threads = backend_thread_count(std::thread::hardware_concurrency());
    ggml_backend_t cpu = nullptr;
    // A CPU main backend is replaced by one with the chosen thread count, and that one object
    // serves as both backend and cpu_backend; backend_free relies on this identity to free it only
    // once.
    if (std::strcmp(ggml_backend_name(main), "CPU") == 0) {
        ggml_backend_free(main);
        main = nullptr;
        cpu = backend_cpu_new(threads);
        main = cpu;
    } else {
        cpu = backend_cpu_new(threads);
    }
    if (!cpu) {
        ot_log(OT_LOG_ERROR, "[Load] failed to init CPU backend");
        if (main) ggml_backend_free(main);
        return false;
    }

    bool gpu = false;
    // Only discrete and integrated GPU device types set is_gpu; any other device type counts as
    // not a GPU.
    if (ggml_backend_dev_t dev = ggml_backend_get_device(main)) {
        const auto t = ggml_backend_dev_type(dev);
        gpu = t == GGML_BACKEND_DEVICE_TYPE_GPU || t == GGML_BACKEND_DEVICE_TYPE_IGPU;
    }
    ot_log(OT_LOG_INFO, "[Load] %s backend: %s (CPU threads: %d)", tag, ggml_backend_name(main), threads);
    out.backend = main;
    out.cpu_backend = cpu;
    out.is_gpu = gpu;
    return true;
}

void backend_free(BackendPair& p) {
    if (p.backend && p.backend != p.cpu_backend) ggml_backend_free(p.backend);
    if (p.cpu_backend) ggml_backend_free(p.cpu_backend);
    p = BackendPair{};
}

// The level is ignored. For example, the lines A, A, A, B log A, then "repeated 3 times total",
// then B. Line breaks are trimmed only for the log: the stored copy keeps them, so comparisons use
// the raw text.
void backend_ggml_log(enum ggml_log_level, const char* text, void*) {
    if (!text) return;
    std::lock_guard<std::mutex> lock(g_bridge_mu);
    if (g_bridge_count > 0 && std::strcmp(text, g_bridge_last) == 0) {
        ++g_bridge_count;
        return;
    }
    if (g_bridge_count >= 2) ot_log(OT_LOG_INFO, "[Dedup] Previous line repeated %d times total", g_bridge_count);
    size_t len = std::strlen(text);
    while (len > 0 && (text[len - 1] == '\n' || text[len - 1] == '\r')) --len;
    ot_log(OT_LOG_INFO, "%.*s", static_cast<int>(len), text);
    std::snprintf(g_bridge_last, sizeof g_bridge_last, "%s", text);
    g_bridge_count = 1;
}

}  // namespace ot
