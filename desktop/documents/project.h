#pragma once
// Projects (opening, creating, the recent list, the document list) and the
// operations on a project's documents as files.
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/json.h"
#include "base/timestamp.h"
#include "documents/cell_data.h"

namespace pell {

struct App;
class Bindings;

struct RecentEntry {
  std::string name;
  std::string path;
  bool operator==(const RecentEntry&) const = default;
};

struct ProjectConfig {
  std::string path;
  std::string name;
  Timestamp createdAt;
};

struct FileInfo {
  std::string name;
  Timestamp createdAt;
  Timestamp updatedAt;
};

struct FileStatus {
  std::string fileName;
  bool changed = false;
  bool inProject = false;
  std::string fileState;
};

// The page's records; never fail.
json toJson(const RecentEntry& e);
json toJson(const ProjectConfig& c);
json toJson(const FileInfo& f);
json toJson(const FileStatus& s);

// ---- recent list ----
// recent.json in the application data folder, newest first (at most ten).
// None fails: an unreadable or damaged list reads as empty (or as the entries
// it could give), and a list that cannot be saved is logged and left as it
// was. A damaged list is kept aside before it is rewritten, and the user is
// told (the event "file:damaged" through `app` when given, the log always);
// a list that is a link or read-only is left as it is.
std::vector<RecentEntry> loadRecent();
void saveRecent(const std::vector<RecentEntry>& list, App* app = nullptr);
void addRecent(const std::string& name, const std::string& path, App* app = nullptr);
void removeRecent(const std::string& path, App* app = nullptr);
// A start step, run before any project opens (the open adds its project to
// the recent list): gives the outside sources an earlier version chose, kept
// without their project, to the projects of the recent list
// (attachBareChosenSources). Never fails.
void attachEarlierChosenSources(App* app);

// ---- projects ----
// Whether the name (before its first ".") is a device name Windows reserves.
bool isReservedProjectName(const std::string& name);
// The desktop's documents folder, else ~/Documents, else the home folder; "" when the home is unknown.
std::string getDefaultProjectDir();
// Failure texts are the codes the page translates ("dir_required", ...).
ProjectConfig createProject(App& app, const std::string& parent, const std::string& name);
// Throws OpError when the folder does not exist (a vanished project is not
// made again), and checkInsideProject's error when its hidden folder
// (.dravik_tts) leads outside it through a link (then nothing changes);
// otherwise the folder becomes the open project, and a rename of a document
// that a crash cut short is finished (or undone when it had not yet written
// the new data file). A damaged .project.json is kept aside before it is
// rewritten (the user is told through "file:damaged").
ProjectConfig openProject(App& app, const std::string& folder);
// The folder picker, then openProject; throws OpError "cancelled" when nothing was chosen.
ProjectConfig openProjectDialog(App& app);
// The folder picker alone; throws OpError "cancelled" when nothing was chosen.
std::string selectDirectory();

// The open project's documents with their times; empty when none is open. Never fails.
std::vector<FileInfo> listFiles(App& app);
// nullopt when the project has no documents or none is open. A document's
// source is <project>/<name>, or the file the user chose outside the project
// folder for its import, or none (documentSource, documents/source_document.h).
std::optional<std::vector<FileStatus>> getFileStatuses(App& app);

// The file's modification and creation time; the zero Timestamp when it cannot be read.
Timestamp fileModTime(const std::string& path);
Timestamp fileCreatedTime(const std::string& path);

// ---- document files ----
// The documents removed from the project's list; empty when none or
// unreadable, the names it could give when damaged.
std::vector<std::string> loadIgnoreList(App& app);
// Replaces ignore.json, keeping a damaged one aside first (the user is told
// through "file:damaged"). Throws OpError "no project open", "project folder
// not found: <path>", checkInsideProject's error, replaceStateFile's refusals
// (a link or a read-only list), std::runtime_error when the file cannot be written.
void saveIgnoreList(App& app, const std::vector<std::string>& list);

// The document operations throw OpError: "no project open", "invalid file
// name", "name_exists" (rename), or the file system's reason.
// A new empty document "Untitled" (numbered when taken), saved.
FileData createNewFile(App& app);
// Renames the document's cell data and audio folder (its merged files take
// the new folder's name); answers the renamed document. Throws "name_exists"
// also where a deleted document of the new name left its audio kept under a
// marker naming it. Also throws OpError "cannot move the audio folder ...",
// "cannot mark the audio folder ...", "cannot remove <old data file>: ..."
// (then the rename is undone and nothing changed; where even that fails, the
// text says so and the record stays), "project folder not found: <path>" and
// the save's error. A crash on the way leaves a record that openProject uses
// to finish the rename, unless the old data file was saved again since.
// A data file that is a link is refused as saves refuse it: OpError "cannot
// rename "<name>": its data file <path> is a symbolic link, which is not
// written through"; the mode of the data file (read-only too) goes along.
FileData renameFile(App& app, const std::string& fileName, const std::string& newName);
// The answer to the page's rename: the renamed document's record with the
// audioUrls and audioExists of its cells (as a page of cells has them), whose
// links now lie in the folder of the new name. Never fails.
RawJson renamedFileReply(App& app, const FileData& d);
// Tests only: called after each step of a rename with the step's name
// ("record written", "new data file written", "audio folder moved", "old data file removed").
std::function<void(std::string_view)>& renameStepHook();
// Removes the document's cell data (its source file stays), once no merge of
// it runs; its audio folder stays as the audio of the deleted document
// (markAudioDirDeleted), and a folder from before markers that it shares with
// another stays no one's. A mark that cannot be written (a full disk, a
// folder another account made) is held until it can be (writeHeldAudioMarks).
// Answers "" or, when the document is deleted but its folder could neither
// be marked nor its mark held (the folder went meanwhile), "deleted
// \"<name>\", but its kept audio is not marked as a deleted document's (a new
// document of that name would take it): <reason>". Throws
// OpError "no project open", "invalid file name", "remove <path>: <reason>"
// (a missing data file too), checkInsideProject's error, and "cannot mark the
// audio folder <dir> as shared by several documents: <reason>" (nothing is
// removed then).
std::string deleteFile(App& app, const std::string& fileName);
// Removes the document's audio folder (when it is a link, only the link), once
// no merge of it runs; for a document just deleted, the folder that its
// deletion left: the one still naming it, else deletedAudioDirName's.
// Throws OpError "no project open", "invalid file name", the removal's reason,
// or checkInsideProject's error when dravik_audio leads out of the project.
void deleteFileAudio(App& app, const std::string& fileName);
// Asks the user; on yes removes the cell data (quietly) and answers true.
bool confirmDeleteFile(App& app, const std::string& fileName);
// Whether the source file (as getFileStatuses finds it) differs from the one
// imported; false when unknown (no data, no fingerprint, no source). Throws OpError "cannot read the source
// file <path>: <reason>" for a source that is there but cannot be read.
bool checkFileChanged(App& app, const std::string& fileName);
// Adds the document to the ignore list; answers true. Throws as saveIgnoreList.
bool removeFileFromProject(App& app, const std::string& fileName);

// Registers this file's operations with the page's bindings (core/bindings.h).
void bindProject(Bindings& b);

}  // namespace pell
