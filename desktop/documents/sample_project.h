#pragma once
// The sample project: two sample texts in the interface language, written
// into a fixed folder of the application data folder, opened as a project.
#include <filesystem>
#include <map>
#include <string>

#include "documents/project.h"

namespace pell {

struct App;
class Bindings;

struct SampleFileNames {
  std::string normal;  // narrative prose
  std::string script;  // dialogue script with speaker prefixes
};

// Interface language -> the names the samples get in the sample folder.
const std::map<std::string, SampleFileNames>& sampleFileNames();

// The language whose samples are used: the interface language when it has
// samples, else "en".
std::string sampleLanguage(const std::string& uiLanguage);

// <application data folder>/sample; empty when that folder is unknown.
std::filesystem::path sampleProjectPath();

// Writes the missing samples of the settings' language (files already there
// are kept as the user left them) and opens the sample folder as the project.
// Throws OpError when the data folder is unknown, std::runtime_error when the
// folder or a sample cannot be written, and what openProject throws.
ProjectConfig openSampleProject(App& app);

// Registers this file's operations with the page's bindings (core/bindings.h).
void bindSampleProject(Bindings& b);

}  // namespace pell
