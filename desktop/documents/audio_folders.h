#pragma once
// Which folder under dravik_audio holds a document's audio.
//
// Every document gets a folder that no other document of the project uses:
// the name fileAudioDirName gives where that is free, else that name followed
// by " (2)", " (3)" ... A folder given to a document holds a marker file that
// names the document. A folder from before markers (none in it) is the
// document's own unless another document (whatever its name now) has cells
// that name audio in it; a folder that two documents name is left to
// neither, so that neither is handed the other's audio, and is marked as
// shared when one of them next gets audio or is renamed.
//
// The functions read the open project's path and its cell data files; those
// that make a folder, and callers that act on the answer in the cell data,
// hold app.mu (the others only read, and need not wait for it).
#include <filesystem>
#include <mutex>
#include <string>
#include <string_view>

namespace pell {

struct App;

// The marker file in a document's audio folder; its content is the document's file name.
inline constexpr std::string_view kAudioFolderMarker = ".document";

// The marker of a folder from before markers in which several documents'
// cells name audio: it names no document (no document name holds a "/"), so
// that none takes the folder, or a merged file in it, as its own.
inline constexpr std::string_view kSharedAudioFolderMark = "/shared";

// Whether `dirName` is a folder name that the document `fileName` can have:
// fileAudioDirName(fileName), or it followed by " (n)" with n from 2 on. Never fails.
bool audioDirFitsName(std::string_view dirName, std::string_view fileName);

// The document's audio folder name, "" when it has none yet (the folder its
// name gives belongs to another document). Never fails: an entry or data
// file that cannot be read counts as another document's.
std::string documentAudioDirName(const App& app, const std::string& fileName);

// The document's folder name, else the one it would be given now (nothing is
// made). Throws OpError "no free audio folder for <name>" when none is free.
std::string pickDocumentAudioDirName(const App& app, const std::string& fileName);

// The folder whose marker names the document (the one its name gives, else
// the lowest numbered one), "" when none: also the folder a deleted document
// left with its audio kept. Never fails.
std::string markedAudioDirName(const App& app, const std::string& fileName);

// Marks each unmarked folder in which both the document's cells and another
// document's cells name audio with kSharedAudioFolderMark. Unless `strict`,
// never fails: a marker that cannot be written is logged (the folder stays no
// one's as long as two documents name it). With `strict` (a deletion, after
// which only one of them would name it) also writes the shared mark only held
// for the folder the document's name gives (the next opening would hand it to
// the other whose cells name it), and throws OpError "cannot mark the audio
// folder <dir> as shared by several documents: <reason>" at the first marker
// that cannot be written.
void markSharedAudioDirs(const App& app, const std::string& fileName, bool strict = false);

// Decides once, when a project opens, whose each unmarked folder holding
// audio is (a folder of an earlier version), so that no later deletion,
// reparse or rename hands it to another document: the one document whose
// cells name audio in it, where its name gives the folder and no other
// document's name gives it exactly; a folder whose owner is not certain
// (named by several documents, or by one whose name does not give it, or
// given by another document's name too) is marked shared
// (kSharedAudioFolderMark), and one that no document's cells name is marked
// kept (keptAudioMark of the one document whose name gives it, else of the
// folder's name; shared when several names give it): nothing ties its files
// to a document of that name. A folder whose marker names a document that has
// no data file (a deletion that could not mark it) is marked as that
// deletion's (deletedAudioMark; the earlier ones of that name become kept).
// A folder that a data file which cannot be read might name is left as it is.
// Never fails: a marker that cannot be written is logged and held (see
// writeHeldAudioMarks).
void settleAudioFolderOwners(const App& app);

// A marker decided (by the opening, a deletion, a shared folder's mark) but
// not written (a full disk, a folder that cannot be written) is held in
// memory for the open project: every function here reads it as if written
// (while the folder is the same one), so that no road takes the folder
// meanwhile. This writes the held markers that can be written now (after a
// deletion freed room); the others stay held. Never fails.
void writeHeldAudioMarks(const App& app);

// Before a data file of `fileName` is first written (an import, a rename to
// the name, a new document): writes the held markers, and throws OpError
// "cannot make a document named <name> while the audio a deleted document of
// that name kept in <dir> is not marked as kept: <reason>" when a folder
// whose marker on disk still names the document is held as a deletion's:
// were the program to stop, the next opening would hand that audio to the
// new document. Never fails otherwise.
void checkNoHeldAudioOfName(const App& app, const std::string& fileName);

// The marker of the folder a deleted document left with its audio kept:
// it names no document, so that a later document of that name does not take
// the kept audio (and merge over its audiobook).
std::string keptAudioMark(std::string_view fileName);
// The marker of the folder that the latest deletion of a document of this
// name left: kept like one of keptAudioMark, and the one folder that a
// deletion with audio (deleteFileAudio) may still remove. The next deletion
// of that name turns it into a kept one.
std::string deletedAudioMark(std::string_view fileName);
// Whether the marker of the folder `dir` (or the one held for it) says that a
// deletion of `fileName` left it (either mark above). Never fails.
bool audioDirKeptByDeletion(const App& app, const std::filesystem::path& dir, const std::string& fileName);
// What markAudioDirDeleted did.
struct DeletedAudioDir {
  std::string folder;    // the document's folder, marked with deletedAudioMark; "" when none or not marked
  std::string unmarked;  // "" or why the deleted document's folder is not marked (it still names the document)
};
// For a document being deleted: turns the folder an earlier deletion of this
// name left (deletedAudioMark) into a kept one, then marks the document's own
// folder, if any, with deletedAudioMark. Never fails: a marker that cannot be
// written (a full disk, a folder another account made) is held (see
// writeHeldAudioMarks), and the opening of the project marks a folder still
// naming a document without a data file as its deletion's. While an earlier
// deletion's folder could not be turned into a kept one on disk, the own
// folder's mark is only held, so that on disk it still names the document
// (the latest deletion's folder for the opening). `unmarked` says why a mark
// was neither written nor held.
DeletedAudioDir markAudioDirDeleted(const App& app, const std::string& fileName);
// The folder that the latest deletion of this name left (deletedAudioMark);
// "" when none. Never fails.
std::string deletedAudioDirName(const App& app, const std::string& fileName);

// The audio link of a cell of the document that comes back (an undo sends it
// as it was when it went): the same file in the document's own folder when it
// is there (the document was renamed since, or the link named it already),
// else the link as sent when its file is there in a folder that is no other
// document's (one from before markers, or shared), else "" (the cell comes
// back unspoken). Never fails.
std::string returningCellAudio(const App& app, const std::string& fileName, const std::string& audioFile);

// pickDocumentAudioDirName (after markSharedAudioDirs), then makes the folder and marks it as the
// document's; answers the folder name. `picked`, when given, is a folder that
// pickDocumentAudioDirName answered earlier and the caller has been writing
// into since: it is kept while no other document has taken it. Throws OpError (checkInsideProject's
// error, "no free audio folder ..."), std::runtime_error when the folder or
// marker cannot be written.
std::string claimDocumentAudioDir(const App& app, const std::string& fileName, const std::string& picked = "");

// A merge of a document writes into its folder from outside app.mu: a rename
// or deletion of the document waits until none runs (so that the folder does
// not move or go under it). DocumentMerge marks one as running for its life;
// it is made while app.mu is held.
class DocumentMerge {
 public:
  DocumentMerge(App& app, std::string fileName);
  ~DocumentMerge();
  DocumentMerge(const DocumentMerge&) = delete;
  DocumentMerge& operator=(const DocumentMerge&) = delete;

 private:
  App& app_;
  std::string fileName_;
};
// Waits, `lock` holding app.mu (released meanwhile), until no merge of the
// document runs. Throws OpError "the project was closed while <name> was
// being merged" when another project was opened meanwhile.
void waitForDocumentMerges(App& app, std::unique_lock<std::mutex>& lock, const std::string& fileName);

// Writes the marker naming `fileName` into the folder `dir` (which exists).
// Throws std::runtime_error when it cannot be written.
void markAudioDir(const std::filesystem::path& dir, const std::string& fileName);
// The same for a folder of the open project, in place of a marker held for it.
void markAudioDir(const App& app, const std::filesystem::path& dir, const std::string& fileName);

// For a rename of `fileName` to `newName`, whose folder moves: the folder
// that `newName` gets, fileAudioDirName(newName) where that is free, else,
// when that folder is another document's (its marker, or the one held, names
// another document or several) or only named by another's cells, the first
// free numbered one, as a new document of that name would get. Throws OpError
// "name_audio_kept" when a deletion of `newName` left that folder, and
// "name_exists" when it holds audio that is no document's for certain (a
// folder of an earlier version not yet settled) or no folder is free.
std::string renamedAudioDirName(const App& app, const std::string& fileName, const std::string& newName);

// Whether a cell of any document other than `fileName` names audio in the
// folder `dirName`. A data file that cannot be read counts as naming it when
// its name gives that folder (a numbered one only when it holds something).
bool audioDirNamedByOthers(const App& app, const std::string& dirName, const std::string& fileName);

// Throws OpError "<dir> leads outside the project's audio folder through a
// link" unless the document folder `dir` (a name inside the audio folder),
// its links resolved, lies inside the audio folder: a link to another folder
// of the project (its documents, its data) never has audio written or
// removed there.
void checkInsideAudioFolder(const std::filesystem::path& dir);

// Whether the document's folder holds anything besides its marker. Never fails.
bool audioDirHasAudio(const std::filesystem::path& dir);

}  // namespace pell
