// Locates the generated test model files. The generator runs once per build
// tree (under a file lock, so parallel test processes wait for one run) and
// again whenever the generator program changes.
#pragma once

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <sstream>
#include <stdexcept>
#include <string>

namespace ot_test {

inline std::string binary_dir() {
    const char* b = std::getenv("PELL_BINARY_DIR");
    if (!b || !*b) throw std::runtime_error("PELL_BINARY_DIR is not set");
    return b;
}

inline std::string models_dir() {
    const std::string dir = binary_dir() + "/ostrel-test-models";
    const std::string gen = binary_dir() + "/bin/ostrel_make_test_models";
    ::mkdir(dir.c_str(), 0755);
    struct stat st {};
    if (::stat(gen.c_str(), &st) != 0) throw std::runtime_error("generator missing: " + gen);
    std::ostringstream want;
    want << st.st_mtim.tv_sec << "." << st.st_mtim.tv_nsec << " " << st.st_size;

    const int lock = ::open((dir + "/.lock").c_str(), O_CREAT | O_RDWR | O_CLOEXEC, 0644);
    if (lock < 0 || ::flock(lock, LOCK_EX) != 0) throw std::runtime_error("cannot lock " + dir);
    std::string have;
    {
        std::ifstream in(dir + "/.stamp");
        std::getline(in, have);
    }
    if (have != want.str()) {
        ::unlink((dir + "/.stamp").c_str());
        const std::string cmd = "'" + gen + "' '" + dir + "' >/dev/null";
        if (std::system(cmd.c_str()) != 0) {
            ::close(lock);
            throw std::runtime_error("generator failed: " + cmd);
        }
        std::ofstream(dir + "/.stamp") << want.str() << "\n";
    }
    ::close(lock);
    return dir;
}

}  // namespace ot_test
