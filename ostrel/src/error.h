// Error frame of the engine: thread-local last error, throwing formatter and
// the log sink shared by every stage.
#pragma once

#include <cstdarg>
#include <stdexcept>

namespace ot {

// Exception type thrown by ot_throw; callers catch std::exception.
struct Error : std::runtime_error {
    using std::runtime_error::runtime_error;
};

}  // namespace ot

void ot_set_error(const char* fmt, ...) __attribute__((format(printf, 1, 2)));
void ot_set_errorv(const char* fmt, va_list ap);
[[noreturn]] void ot_throw(const char* fmt, ...) __attribute__((format(printf, 1, 2)));
void ot_log(int level, const char* fmt, ...) __attribute__((format(printf, 2, 3)));
