#pragma once
// The application data folder, one function for every subsystem.
#include <filesystem>
#include <string>

namespace pell::paths {

// ${XDG_DATA_HOME:-$HOME/.local/share}/DravikTTS. The home folder comes from
// $HOME, else the password database; empty when neither gives an absolute path,
// in which case callers must not write anything.
std::filesystem::path appDataPath();

// The user's home folder, or empty when unknown.
std::filesystem::path homeDir();

// The running executable's absolute path (/proc/self/exe); empty when it cannot be read.
std::filesystem::path executablePath();

}  // namespace pell::paths
