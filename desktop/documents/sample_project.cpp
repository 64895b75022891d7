// The sample project.
#include "documents/sample_project.h"

#include <sys/stat.h>

#include "base/embedded.h"
#include "base/fs.h"
#include "base/paths.h"
#include "core/app.h"
#include "core/bindings.h"
#include "core/settings.h"

namespace pell {

namespace stdfs = std::filesystem;

// Maps each interface language to its two sample file names, picks the language whose samples are
// used, and places the sample project under the application data folder. openSampleProject joins
// these steps: it reads the settings' language, creates the sample folder, writes each embedded
// sample whose name has no entry there yet, then opens the folder through openProject.
// bindSampleProject exposes this to the page as "OpenSampleProject".
const std::map<std::string, SampleFileNames>& sampleFileNames() {
  // Built once, on first call. Each key needs embedded data/samples/<key>/normal.txt and
  // script.txt; without them, openSampleProject throws for that language unless the files are
  // already in the folder.
  static const std::map<std::string, SampleFileNames> names = {
      {"zh", {"普通_样例.txt", "剧本_样例.txt"}},
      {"zh-Hant", {"普通_範例.txt", "劇本_範例.txt"}},
      {"en", {"Normal_Sample.txt", "Script_Sample.txt"}},
      {"ja", {"通常_サンプル.txt", "台本_サンプル.txt"}},
      {"ko", {"일반_샘플.txt", "대본_샘플.txt"}},
      {"de", {"Normal_Beispiel.txt", "Skript_Beispiel.txt"}},
      {"fr", {"Normal_Exemple.txt", "Script_Exemple.txt"}},
      {"es", {"Normal_Ejemplo.txt", "Guion_Ejemplo.txt"}},
      {"pt", {"Normal_Exemplo.txt", "Roteiro_Exemplo.txt"}},
      {"ru", {"Обычный_Пример.txt", "Сценарий_Пример.txt"}},
      {"it", {"Normale_Esempio.txt", "Copione_Esempio.txt"}},
      {"hi", {"सामान्य_नमूना.txt", "पटकथा_नमूना.txt"}},
      {"pl", {"Zwykły_Przykład.txt", "Scenariusz_Przykład.txt"}},
      {"sv", {"Normal_Exempel.txt", "Manus_Exempel.txt"}},
      {"da", {"Normal_Eksempel.txt", "Manuskript_Eksempel.txt"}},
      {"nb", {"Normal_Eksempel.txt", "Manus_Eksempel.txt"}},
      {"tr", {"Normal_Örnek.txt", "Senaryo_Örnek.txt"}},
      {"id", {"Normal_Contoh.txt", "Naskah_Contoh.txt"}},
      {"th", {"ตัวอย่าง_ทั่วไป.txt", "ตัวอย่าง_บท.txt"}},
      {"nl", {"Normaal_Voorbeeld.txt", "Script_Voorbeeld.txt"}},
  };
  return names;
}

std::string sampleLanguage(const std::string& uiLanguage) {
  // Example: "pt-BR" is not a key, so it gives "en"; "zh-Hant" is a key and stays as it is.
  return sampleFileNames().count(uiLanguage) ? uiLanguage : "en";
}

stdfs::path sampleProjectPath() {
  stdfs::path base = paths::appDataPath();
  // An unknown base stays empty, not the relative path "sample", so openSampleProject can test it.
  return base.empty() ? base : base / "sample";
}

namespace {

// Writes one embedded sample unless an entry of that name exists already
// (a user's edits survive, and a link there is never written through).
void writeSampleIfMissing(const stdfs::path& target, const std::string& embeddedName) {
  struct stat st {};
  // lstat does not follow links, so even a dangling link counts as present; any other lstat
  // failure leads to a write attempt.
  if (::lstat(target.c_str(), &st) == 0) return;
  auto text = embedded::find(embeddedName);
  if (!text) throw OpError("open " + embeddedName + ": file does not exist");
  fs::writeFileAtomic(target, *text, 0644);
}

}  // namespace

ProjectConfig openSampleProject(App& app) {
  // Any language without samples, the empty one too, becomes "en", so the at() below cannot throw.
  std::string lang = sampleLanguage(loadSettings(app).language);
  const stdfs::path dir = sampleProjectPath();
  if (dir.empty()) throw OpError("mkdir sample: application data folder unknown");
  fs::ensureDir(dir);
  const SampleFileNames& names = sampleFileNames().at(lang);
  writeSampleIfMissing(dir / names.normal, "data/samples/" + lang + "/normal.txt");
  writeSampleIfMissing(dir / names.script, "data/samples/" + lang + "/script.txt");
  // Both samples are written before the open, so the project starts with them in place.
  return openProject(app, dir.string());
}

void bindSampleProject(Bindings& b) {
  b.add("OpenSampleProject", [](App& app) { return toJson(openSampleProject(app)); });
}

}  // namespace pell
