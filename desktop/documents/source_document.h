#pragma once
// Reading a source document: only a regular file of a real file system, and
// at most kMaxSourceBytes of it. A project folder or a download comes from
// elsewhere: an archive restores FIFOs, and links to devices or /proc under
// document names; reading one of them whole would block, or fill the memory,
// while the import holds the application mutex.
#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>

#include "base/fs.h"

namespace pell {

// The largest source document read: 128 MiB, far above any book as text
// (a 100 MB text still imports), and what a conversion may send to the
// speech server.
inline constexpr uint64_t kMaxSourceBytes = uint64_t(128) << 20;

// A size as the messages give it, in binary units: "512 bytes", "640 KB",
// "128 MB", "1.5 GB" (one decimal below 10). Never fails.
std::string humanSize(uint64_t bytes);

// Why the source at `path` could not be read, as a clause to follow its path
// or name: "it is not a regular file (a FIFO)", "it is a system file (/proc),
// not a user's file", "it is too large (1.0 GB; the limit is 128 MB)", else
// the system's reason ("No such file or directory"). Never fails.
std::string sourceReadReason(const fs::ReadError& e, const std::string& path);

// The bytes of the source document at `path`. Throws fs::ReadError, its text
// naming the document by its base name:
//   NotRegular, SystemFile: cannot import "<name>": it is not a regular file (a FIFO)
//   TooLarge: "<name>" is too large to import (1.0 GB; the limit is 128 MB)
//   Absent, Unreadable: open <path>: <reason> / read <path>: <reason>
std::string readSourceDocument(const std::string& path);

// The checks of readSourceDocument without the read (the size as the file
// system reports it), so that an import refuses before it starts its work.
// Throws fs::ReadError as readSourceDocument.
void checkSourceDocument(const std::string& path);

// Lowercase hexadecimal MD5 of the source document, read as readSourceDocument
// reads it but streamed. Throws fs::ReadError as fs::RegularFile does (its
// texts name the path), std::runtime_error when the digest fails.
std::string sourceDocumentMd5(const std::string& path);

// ---- where a document's source lies --------------------------------------
// A data file names its document's source (`sourcePath`), and a project folder
// from elsewhere brings data files that name any path. A source other than a
// file of the project folder is followed only when the user chose that file
// for an import on this account: imports remember such paths, newest first,
// in <application data folder>/chosen_sources.json (at most kMaxChosenSources).

struct App;

inline constexpr size_t kMaxChosenSources = 1000;

// Remembers an absolute source path, other than a file of the project folder
// `root`, that an import read. Failures are logged; a damaged list is kept aside and the
// user told ("file:damaged" through `app`).
void rememberChosenSource(App* app, const std::filesystem::path& root, const std::filesystem::path& source);

// Whether the absolute path `source` is one the user chose for an import.
bool userChoseSource(const std::filesystem::path& source);

// Whether `source`, an absolute path, is a file directly inside the project
// folder `root` (what a document's source in the project is), by its path.
bool sourceInProject(const std::filesystem::path& root, const std::filesystem::path& source);

// The file that holds the source of document `name` of the project at `root`,
// whose data file says `stored`: the stored path when the user chose it for
// an import, or (with `projectFiles`: a renamed document's
// source) when it is a file of the project folder; otherwise, as for a
// document the program imported itself, <root>/<name>. A relative or
// unknown path is never followed. Never fails.
std::filesystem::path documentSource(const std::filesystem::path& root, std::string_view name, std::string_view stored,
                                     bool projectFiles);

}  // namespace pell
