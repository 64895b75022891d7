// libostrel.so of the build tree, loaded once with dlopen as an outside host
// program loads it.
#pragma once

#include <stdexcept>
#include <string>

#include "ostrel_loader.h"
#include "test_models.h"

namespace ot_test {

inline ot::OstrelLibrary& api() {
    static ot::OstrelLibrary lib;
    static const bool loaded = [] {
        std::string err;
        if (!lib.load(binary_dir() + "/bin/libostrel.so", err)) throw std::runtime_error(err);
        return true;
    }();
    (void)loaded;
    return lib;
}

}  // namespace ot_test
