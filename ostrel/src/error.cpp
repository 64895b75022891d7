// The engine's error frame and log sink, and the exported ot_log_set.
#include "error.h"

#include <cstdio>
#include <string>
#include <vector>

#include "ostrel.h"

namespace {

// Static TLS: the library is dlopen'ed, and a dynamic TLS block trips LeakSanitizer's thread scan.
__attribute__((tls_model("initial-exec"))) thread_local std::string g_last_error;

// The log sink and its user pointer are process-wide globals, unlike the thread-local last error.
ot_log_cb g_log_cb = nullptr;
void* g_log_cb_user = nullptr;

}  // namespace

// A null format clears this thread's error. The first `vsnprintf` only measures the length on a
// copy of `ap`, because a `va_list` can be walked once. The second writes into n + 1 bytes so the
// terminator fits, and the resize then trims it.
void ot_set_errorv(const char* fmt, va_list ap) {
    if (!fmt) {
        g_last_error.clear();
        return;
    }
    va_list ap2;
    va_copy(ap2, ap);
    const int n = std::vsnprintf(nullptr, 0, fmt, ap2);
    va_end(ap2);
    if (n < 0) {
        g_last_error = "ot_set_error: vsnprintf failed";
        return;
    }
    std::string s(static_cast<size_t>(n) + 1, '\0');
    if (std::vsnprintf(s.data(), s.size(), fmt, ap) < 0) {
        g_last_error = "ot_set_error: vsnprintf failed";
        return;
    }
    s.resize(static_cast<size_t>(n));
    g_last_error = std::move(s);
}

void ot_set_error(const char* fmt, ...) {
    va_list ap;
    va_start(ap, fmt);
    ot_set_errorv(fmt, ap);
    va_end(ap);
}

// The message is cut to 1023 characters. A null format or a formatting failure throws with an
// empty message.
void ot_throw(const char* fmt, ...) {
    char buf[1024];
    buf[0] = '\0';
    if (fmt) {
        va_list ap;
        va_start(ap, fmt);
        if (std::vsnprintf(buf, sizeof buf, fmt, ap) < 0) buf[0] = '\0';
        va_end(ap);
    }
    throw ot::Error(buf);
}

void ot_log(int level, const char* fmt, ...) {
    if (!fmt) return;
    char buf[512];
    va_list ap;
    va_start(ap, fmt);
    va_list ap2;
    va_copy(ap2, ap);
    // The first pass goes into the 512-byte stack buffer. n ≥ 512 means it was truncated, and
    // `ap2` is kept for the second pass into a heap buffer of exactly n + 1 bytes.
    const int n = std::vsnprintf(buf, sizeof buf, fmt, ap);
    va_end(ap);
    std::vector<char> big;
    const char* text = buf;
    if (n < 0) {
        va_end(ap2);
        return;
    }
    if (static_cast<size_t>(n) >= sizeof buf) {
        big.resize(static_cast<size_t>(n) + 1);
        if (std::vsnprintf(big.data(), big.size(), fmt, ap2) < 0) {
            va_end(ap2);
            return;
        }
        text = big.data();
    }
    va_end(ap2);
    // The callback is read once, so the test and the call use the same pointer. Without a sink,
    // each message goes to stderr with a newline added.
    ot_log_cb cb = g_log_cb;
    if (cb) {
        cb(level, text, g_log_cb_user);
    } else {
        std::fprintf(stderr, "%s\n", text);
    }
}

extern "C" {

// The pointer stays valid until this thread sets or clears its error again.
OT_API const char* ot_last_error(void) { return g_last_error.c_str(); }

// Passing a null callback sends log lines back to stderr.
OT_API void ot_log_set(ot_log_cb cb, void* user) {
    g_log_cb_user = user;
    g_log_cb = cb;
}

}  // extern "C"
