#pragma once
// Projects (opening, creating, the recent list, the document list) and the
// operations on a project's documents as files.
#include <optional>
#include <string>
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

json toJson(const RecentEntry& e);
json toJson(const ProjectConfig& c);
json toJson(const FileInfo& f);
json toJson(const FileStatus& s);

// ---- recent list ----
std::vector<RecentEntry> loadRecent();
void saveRecent(const std::vector<RecentEntry>& list);
void addRecent(const std::string& name, const std::string& path);
void removeRecent(const std::string& path);

// ---- projects ----
bool isReservedProjectName(const std::string& name);
std::string getDefaultProjectDir();
// Failure texts are the codes the page translates ("dir_required", ...).
ProjectConfig createProject(App& app, const std::string& parent, const std::string& name);
// Throws OpError when the folder does not exist (a vanished project is not
// made again); otherwise the folder becomes the open project.
ProjectConfig openProject(App& app, const std::string& folder);
ProjectConfig openProjectDialog(App& app);
std::string selectDirectory();

// The open project's path as it is now ("" when none).
std::string currentProjectPath(App& app);

std::vector<FileInfo> listFiles(App& app);
// nullopt when the project has no documents or none is open.
std::optional<std::vector<FileStatus>> getFileStatuses(App& app);

Timestamp fileModTime(const std::string& path);
Timestamp fileCreatedTime(const std::string& path);

// ---- document files ----
std::vector<std::string> loadIgnoreList(App& app);
std::string saveIgnoreList(App& app, const std::vector<std::string>& list);

FileData createNewFile(App& app);
FileData renameFile(App& app, const std::string& fileName, const std::string& newName);
void deleteFile(App& app, const std::string& fileName);
void deleteFileAudio(App& app, const std::string& fileName);
bool confirmDeleteFile(App& app, const std::string& fileName);
bool checkFileChanged(App& app, const std::string& fileName);
bool removeFileFromProject(App& app, const std::string& fileName);

void bindProject(Bindings& b);

}  // namespace pell
