#pragma once
// Model downloads: the registry of running downloads.
#include <string>
#include <vector>

namespace pell {

// Model ids with a running download (read under the registry's mutex).
std::vector<std::string> activeDownloadIds();

}  // namespace pell
