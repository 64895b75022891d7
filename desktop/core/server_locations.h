#pragma once
// Where the speech server and its tools lie (the program's folder, a flat
// layout or a development tree).
#include <string>

namespace pell {

// Paths of the server and its tools as the layouts in server_locations.cpp find
// them; "" when not found. None fails.
std::string ttsServerBinary();
std::string ttsServerDir();
std::string ostrelServerBinary();
std::string ostrelLibPath();
std::string ffmpegDir();
std::string tesseractDir();

}  // namespace pell
