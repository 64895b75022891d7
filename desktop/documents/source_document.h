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
#include <vector>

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
// for an import into that same project on this account: imports remember such
// choices, newest first, with the project they were made for, in
// <application data folder>/chosen_sources.json (at most kMaxChosenSources).
// A project is known by an identity it keeps in its hidden folder
// (.dravik_tts/project_id) together with its folder's path: its choices
// follow it when the folder is renamed, moved or opened through a link, and
// another project made later at the old path takes none of them.
// Earlier versions kept bare paths there, without the project: at start,
// attachBareChosenSources gives each the projects it was chosen for; one that
// still remains is read as a choice made for some project, never followed.

struct App;

inline constexpr size_t kMaxChosenSources = 1000;

// Remembers that the user chose the absolute path `source`, other than a file
// of the project folder `root`, for an import into that project. A damaged
// list is kept aside and the user told ("file:damaged" through `app`). Throws
// OpError "cannot remember the source <path> for this project: <reason>" when
// the list cannot be written (a link, a full disk) and the choice was not
// remembered before; a choice remembered already stays, and the failure to
// move it to the front is logged.
void rememberChosenSource(App* app, const std::filesystem::path& root, const std::filesystem::path& source);

// Once at program start, before any project opens: the bare paths an earlier
// version remembered were chosen for projects opened with that version, that
// is, those of the recent list as it stands (`projects`, their folders newest
// first). Each bare path becomes one choice for each such project that has a
// document naming it (a bounded look at the end of its data files), in its
// place in the list, within kMaxChosenSources; a project that never named the
// path never asks for it. None remains, so a project received later is never
// matched. A list that is absent, holds no bare path, or is damaged (kept
// aside by the next import, as ever) is not written; one that cannot be
// written (a link, a full disk) stays as it was, and the failure is logged.
// Never fails.
void attachBareChosenSources(App* app, const std::vector<std::string>& projects);

// The identity the project at `root` keeps, made and written when it has none
// (or one that does not read); then the choices remembered with this folder's
// path before projects kept an identity become its own where one of its
// documents names the source. Throws std::runtime_error when the identity
// cannot be written.
std::string ensureProjectIdentity(App* app, const std::filesystem::path& root);

// What the list says of the absolute path `source` for the project at `root`.
enum class SourceChoice {
  Chosen,        // chosen for an import into this project (by its identity; at its path, or moved)
  OtherProject,  // chosen for another project only
  NoProject,     // kept by an earlier version, which did not note the project
  Unknown,       // not in the list (never chosen, or no longer remembered)
};
SourceChoice sourceChoice(const std::filesystem::path& root, const std::filesystem::path& source);

// Whether `source`, an absolute path, is a file directly inside the project
// folder `root` (what a document's source in the project is), by its path.
bool sourceInProject(const std::filesystem::path& root, const std::filesystem::path& source);

// Where the source of document `name` of the project at `root` lies, when its
// data file says `stored`: the stored path when the user chose it for an
// import into this project, else <root>/<name> (as for a document the program
// imported from the project folder itself). A file of the project folder
// under another name is that other document's own source, never this one's
// (a renamed document keeps its old path), and a relative path is never
// followed. The statuses, the change check and the reparse all read this one.
// A file of the project folder that is a link leading out of it is no
// document's source: then `path` is empty and `notFollowed` says so.
struct DocumentSource {
  std::filesystem::path path;
  // When `stored` names another file that is not followed: a sentence saying
  // which and why, for a reparse that finds nothing at `path`; else empty.
  std::string notFollowed;
};
DocumentSource documentSource(const std::filesystem::path& root, std::string_view name, std::string_view stored);

// Whether `file` is a link (relative or absolute) that leads out of the
// project folder `root`, looked at now. Never fails.
bool linkLeadsOutOfProject(const std::filesystem::path& root, const std::filesystem::path& file);

}  // namespace pell
