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
#include "documents/cell_data.h"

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
// A data file names its document's source (`sourcePath`) and, since imports
// note it, whether that was a file of the project folder (`sourceInProject`);
// a project folder from elsewhere brings data files that name any path. A
// document imported from the project folder has the project's file of that
// name as its source, wherever the project is now (moved or copied); one
// imported from a subfolder of it, the file at that place under the project
// (`projectSource`, relative to the folder). A source
// outside the folder is followed only when the user chose that file for an
// import into that same project on this account: imports remember such
// choices, newest first, with the project they were made for, in
// <application data folder>/chosen_sources.json (at most kMaxChosenSources);
// when it is not followed, the document has no source, whatever the project
// folder holds.
// A project is known by an identity it keeps in its hidden folder
// (.dravik_tts/project_id) together with its folder's path. Its choices follow
// it through a link, and when it opens where the folder they were made in no
// longer holds it (renamed or moved) they are carried over to its new path
// (carryMovedChoices); a copy, a folder beside one that still holds the
// project, and another project made later at the old path take none of them.
// A copy is told apart when it is first opened, and given an identity of its
// own then.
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
// path never asks for it. A project that cannot be reached now (an unplugged
// disk) may name it: the path is kept for that project's folder as a choice
// made before it kept an identity, which it takes once it is back where one of
// its documents names the path (ensureProjectIdentity); these come after the
// others, within the bound. No bare path remains, so a project received later
// is never matched. A list that is absent, holds no bare path, or is damaged (kept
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

// When the project at `root` opens: the choices remembered for its identity
// in a folder that no longer holds that identity (the project was renamed or
// moved from there) are carried over to `root`'s path, so that a copy made
// later meets a folder that holds the project and takes none of them. Nothing
// is carried while a folder they were made in still holds the project (this
// one is a copy, or the original is back), nor while another folder of the
// same identity can be reached, among those of the list and `known` (the
// recent projects' folders): of two such folders neither is taken for the
// moved one. A folder that cannot be reached (an unplugged disk: an error
// other than "not found", or a parent that is missing or empty) is neither
// left nor holding: nothing is carried, nothing decided, while one is away.
// A project that has no choice of its own here, while another folder holds
// its identity and none was left, is a copy: it is given an identity of its
// own at once, so that a later move of the original meets no second holder.
// A list that is damaged or cannot be written stays as it was (the failure is
// logged). Never fails.
void carryMovedChoices(App* app, const std::filesystem::path& root, const std::vector<std::string>& known);

// What the list says of the absolute path `source` for the project at `root`.
enum class SourceChoice {
  Chosen,        // chosen for an import into this project (by its identity, in this folder or one linked to it)
  OtherFolder,   // chosen for this identity in another folder that still holds it (a copy, or the original)
  OtherProject,  // chosen for another project only
  NoProject,     // kept by an earlier version, which did not note the project
  Unknown,       // not in the list (never chosen, or no longer remembered)
};
SourceChoice sourceChoice(const std::filesystem::path& root, const std::filesystem::path& source);

// Whether `source`, an absolute path, is a file directly inside the project
// folder `root` (a document of the folder's list), by its path.
bool sourceInProject(const std::filesystem::path& root, const std::filesystem::path& source);

// The path of `source` (absolute) relative to the project folder `root` when
// it lies anywhere under it ("sources/ch1.txt"), by its path or through a
// folder that is the project's opened by another path, and links do not lead
// it out of the folder; "" otherwise. A file of the project is recorded so
// (FileData::projectSource) and followed in the project wherever it is now.
std::string projectSourceOf(const std::filesystem::path& root, const std::filesystem::path& source);

// Once at opening, after ensureProjectIdentity and before carryMovedChoices:
// a record that does not yet note where in the project its source lies gets
// `projectSource` when its stored path lies in the folder as opened (or in a
// subfolder of the folder its outside choice was made in, for this identity),
// and an earlier version's record is settled as a file of the project when
// the folder's file of its name still holds the bytes the document was made
// from, or as an outside source when that was chosen for this project. The
// rest stay as they are. Records are rewritten with their time kept. Never
// fails (what cannot be read or written is logged).
void settleSourceRecords(App* app, const std::filesystem::path& root);

// Where the source of document `name` of the project at `root` lies, as its
// data file `data` records it (null when the document has no data file that
// loads: then <root>/<name>, as OpenFile imports it):
// - a source under the project folder (`projectSource`): that path under
//   <root>, by the rule below for a file directly in the folder;
// - imported from the project folder (`sourceInProject` true): <root>/<name>,
//   only while the recorded source has that name; a renamed document has no
//   source (its old name's file is another document's);
// - imported from outside (`sourceInProject` false): the stored path when the
//   user chose it for an import into this project, else none;
// - made in the program, or a stored path that is not absolute: <root>/<name>;
// - a record of an earlier version (no `sourceInProject`): a stored file of
//   the project folder as in the first case, a chosen one as in the second;
//   another path (a project moved or copied since, or an outside source not
//   followed) leads to <root>/<name> only while that file holds the very
//   bytes the document was made from (`originalMd5`), else to none.
// The statuses, the change check and the reparse all read this one. A file of
// the project folder that is a link leading out of it is no document's source
// either. When there is none, `path` is empty and `notFollowed` says why.
struct DocumentSource {
  std::filesystem::path path;
  // When the record names a file that is not followed: a sentence saying
  // which and why, for a reparse that finds nothing at `path`; else empty.
  std::string notFollowed;
};
DocumentSource documentSource(const std::filesystem::path& root, std::string_view name, const FileData* data);

// Whether `file` is a link (relative or absolute) that leads out of the
// project folder `root`, looked at now. Never fails.
bool linkLeadsOutOfProject(const std::filesystem::path& root, const std::filesystem::path& file);

}  // namespace pell
