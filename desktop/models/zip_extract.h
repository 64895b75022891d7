#pragma once
// Unpacking a downloaded pack archive (libzip) under one folder.
#include <filesystem>

namespace pell {

// Unpacks every entry of the archive under dest, in the archive's order,
// overwriting files of the same name and removing nothing else. Every entry
// stays inside dest: a name that is absolute or leads out through ".." fails
// with "zip slip detected: <name>", and nothing is written through a link
// already on disk. Entries are written as regular files (a stored link becomes
// a file holding its target text), with the stored permission bits limited to
// 0777 (0644 when the archive stores none). Throws std::runtime_error:
// "open zip: ...", "zip slip detected: ...", "mkdir: ...", "create file
// <path>: ...", "open zip entry <name>: ...", "extract <name>: ...". Entries
// before a failing one stay extracted.
void extractZip(const std::filesystem::path& archive, const std::filesystem::path& dest);

}  // namespace pell
