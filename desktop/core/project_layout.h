#pragma once
// The project folder layout (the hidden metadata folder with one cell data file
// per document, the audio folder with one folder per document) and the names
// given to documents' audio folders and cells' audio files.
#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>

namespace pell {

struct App;

// Any text made safe as one file or folder name (never empty, ".", ".."). The
// name helpers never fail.
std::string sanitizeForPath(std::string_view text);
// The document's folder under dravik_audio (".dir" appended for .epub).
std::string fileAudioDirName(std::string_view fileName);
// "%05d_" of index+1 and the first ten characters of the text, made safe.
std::string cellAudioName(int64_t index, std::string_view text);
// Extension from the last "." of the last path element, as written ("" when none).
std::string pathExtension(std::string_view path);

// The longest document name in bytes: its data file, the name and ".json",
// must fit in a file name of 255 bytes.
inline constexpr size_t kMaxDocNameBytes = 255 - 5;

// Document names come from the page and become file names: true when usable,
// false when empty, ".", "..", holding a "/" or NUL, or longer than kMaxDocNameBytes.
bool validDocName(std::string_view name);
// Unless validDocName, throws OpError "file name too long (<n> bytes; the
// limit is 250 bytes)" for a name that is only too long, else "invalid file name".
void checkDocName(std::string_view name);

// Throws OpError "<path> leads outside the project folder through a link"
// unless `path`, with the links of its existing part resolved, lies inside the
// project folder `root` (resolved alike). A project folder may come from
// someone else with its audio folder linked anywhere: operations that write
// or delete audio check their folder with this first.
void checkInsideProject(const std::filesystem::path& root, const std::filesystem::path& path);

// The open project's path as it is now ("" when none).
std::string currentProjectPath(App& app);

// The project that the page made the running call for (the path it names):
// another page may have opened another project since. Set by the bridge for a
// call's run on the thread that runs it; "" (the default) when the call names
// none (a page of an earlier version, the program's own work).
class CallProjectScope {
 public:
  explicit CallProjectScope(std::string project);
  ~CallProjectScope();
  CallProjectScope(const CallProjectScope&) = delete;
  CallProjectScope& operator=(const CallProjectScope&) = delete;

 private:
  std::string before_;
};
// The start of the refusal of a call made for a project that is no longer open.
inline constexpr std::string_view kProjectChanged = "project_changed";
// Throws OpError "project_changed: ..." when the running call names a project
// other than the open one (paths compared as folders: "/p/x/" is "/p/x").
// Callers hold app.mu, so that no other project opens between the check and
// their work.
void checkCallProject(const App& app);

// The project's hidden metadata folder (root/.dravik_tts, the only place its
// name is written) and its folder of cell data files (root/.dravik_tts/files). Never fail.
std::filesystem::path projectMetaDir(const std::filesystem::path& root);
std::filesystem::path projectFilesDir(const std::filesystem::path& root);

// Paths of the open project (app.projectPath, read as it is: callers hold app.mu).
// None checks its argument (callers validate document names first) or fails.
std::filesystem::path filesMetaPath(const App& app);
std::filesystem::path configPath(const App& app);
std::filesystem::path fileDataPath(const App& app, std::string_view fileName);
std::filesystem::path fileAudioDir(const App& app, std::string_view fileName);
std::filesystem::path audioBasePath(const App& app);
// <application data folder>/recent.json; creates the folder first (failure ignored).
std::filesystem::path recentPath();

}  // namespace pell
