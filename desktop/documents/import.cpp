// Import of a document file into the open project.
#include "documents/import.h"

#include <sys/stat.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <memory>
#include <mutex>
#include <new>
#include <thread>

#include "base/fs.h"
#include "base/json_writer.h"
#include "base/log.h"
#include "base/utf8.h"
#include "core/app.h"
#include "core/bindings.h"
#include "core/project_layout.h"
#include "core/settings.h"
#include "documents/cell_data_json.h"
#include "documents/cell_data_ops.h"
#include "documents/conversion.h"
#include "documents/dialogue.h"
#include "documents/project.h"
#include "documents/script_mode.h"
#include "documents/source_document.h"
#include "documents/text_extraction.h"

namespace pell {

namespace stdfs = std::filesystem;

namespace {

// Last element of a path, trailing slashes ignored ("/" and "" stay as they are).
std::string baseName(std::string_view path) {
  while (path.size() > 1 && path.back() == '/') path.remove_suffix(1);
  if (path.empty()) return ".";
  if (path == "/") return "/";
  size_t slash = path.rfind('/');
  return std::string(slash == std::string_view::npos ? path : path.substr(slash + 1));
}

std::string cellId(size_t sourceIndex) {
  auto ns =
      std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::system_clock::now().time_since_epoch()).count();
  return std::to_string(ns) + "_" + std::to_string(sourceIndex);
}

Cell importedCell(std::string text, size_t sourceIndex) {
  Cell c;
  c.id = cellId(sourceIndex);
  c.text = std::move(text);
  c.type = "paragraph";
  c.status = "idle";
  return c;
}

// The progress ticker: counts up to n ticks, then idles until stopped.
class ProgressTicker {
 public:
  ProgressTicker(App& app, int64_t n, std::chrono::milliseconds tick) : app_(app) {
    thread_ = std::thread([this, n, tick] { run(n, tick); });
  }
  ~ProgressTicker() { stop(); }

  // Ends the ticker (waiting for it, so no tick follows) and sends 100; once.
  void stop() {
    {
      std::lock_guard l(m_);
      if (stopped_) return;
      stopped_ = true;
    }
    cv_.notify_all();
    if (thread_.joinable()) thread_.join();
    app_.emit("conversion-progress", 100);
  }

 private:
  void run(int64_t n, std::chrono::milliseconds tick) {
    std::unique_lock l(m_);
    for (int64_t i = 1; i <= n; ++i) {
      // A zero interval sends every tick at once, even when stopped meanwhile.
      if (tick.count() > 0 && cv_.wait_for(l, tick, [this] { return stopped_; })) return;
      app_.emit("conversion-progress", conversionProgressValue(i, n));
    }
  }

  App& app_;
  std::mutex m_;
  std::condition_variable cv_;
  bool stopped_ = false;
  std::thread thread_;
};

// Bytes each cell adds to the data file besides its text: an imported cell
// with an empty text and the shortest id an import gives, measured on the writer.
uint64_t importedCellBytes() {
  static const uint64_t bytes = [] {
    auto fileBytes = [](size_t cells) {
      FileData d;
      d.fileName = "x";
      d.defaultVoiceParams = VoiceParams::neutral();
      for (size_t i = 0; i < cells; ++i) d.cellList().push_back(importedCell("", 0));
      uint64_t total = 0;
      JsonWriter w(true, [&total](std::string_view piece) { total += piece.size(); });
      writeStoredFileData(w, d);
      w.flush();
      return total;
    };
    return fileBytes(2) - fileBytes(1);
  }();
  return bytes;
}

// The least the data file of `text` takes, counted without building a cell:
// each paragraph (lines between blank lines), or with `cellPerLine` (a
// dialogue) each line that is not blank, becomes at least one cell, and
// each byte of its text but white space is written at least once, quotes,
// backslashes and control characters escaped. The cells of a text of many
// short paragraphs or lines take many times its size, in the file and on the way.
uint64_t leastDataFileBytes(std::string_view text, bool cellPerLine) {
  const uint64_t perCell = importedCellBytes();
  uint64_t bytes = 0;
  bool inParagraph = false, lineBlank = true;
  for (size_t i = 0; i <= text.size(); ++i) {
    const char c = i < text.size() ? text[i] : '\n';
    if (c == '\n') {
      if (lineBlank || cellPerLine) inParagraph = false;
      if (!lineBlank && !inParagraph) {
        inParagraph = true;
        bytes += perCell;
      }
      lineBlank = true;
      continue;
    }
    if (c == ' ' || c == '\t' || c == '\r' || c == '\f' || c == '\v') continue;
    lineBlank = false;
    bytes += c == '"' || c == '\\' || (static_cast<unsigned char>(c) < 0x20) ? 2 : 1;
  }
  return bytes;
}

}  // namespace

const std::map<std::string, std::string>& ocrLanguageCodes() {
  static const std::map<std::string, std::string> codes = {
      {"zh", "chi_sim"}, {"zh-Hant", "chi_tra"}, {"en", "eng"}, {"ja", "jpn"}, {"ko", "kor"},
      {"de", "deu"},     {"fr", "fra"},          {"ru", "rus"}, {"pt", "por"}, {"es", "spa"},
      {"nl", "nld"},     {"hi", "hin"},          {"pl", "pol"}, {"sv", "swe"}, {"da", "dan"},
      {"nb", "nor"},     {"tr", "tur"},          {"id", "ind"}, {"th", "tha"}, {"it", "ita"},
  };
  return codes;
}

std::string ocrLanguageFor(const std::string& uiLanguage) {
  const auto& codes = ocrLanguageCodes();
  auto it = codes.find(uiLanguage);
  if (it == codes.end() || it->second == "eng") return "eng";
  return it->second + "+eng";
}

FileFilter importFilter(const std::string& kind) {
  static const std::map<std::string, FileFilter> filters = {
      {"md", {"Markdown Files", "*.md"}},
      {"pdf", {"PDF Files", "*.pdf"}},
      {"txt", {"Text Files", "*.txt"}},
      {"docx", {"Word Files", "*.doc;*.docx"}},
      {"epub", {"EPUB Files", "*.epub"}},
      {"html", {"HTML Files", "*.html;*.htm"}},
      {"pptx", {"PowerPoint Files", "*.ppt;*.pptx"}},
      {"xlsx", {"Excel Files", "*.xls;*.xlsx"}},
      {"subtitle", {"Subtitle Files", "*.srt;*.vtt;*.ass;*.ssa;*.lrc"}},
      {"other", {"All Files", "*.*"}},
  };
  auto it = filters.find(kind);
  if (it != filters.end()) return it->second;
  return {"All Supported",
          "*.txt;*.md;*.pdf;*.doc;*.docx;*.epub;*.ppt;*.pptx;*.xls;*.xlsx;*.srt;*.vtt;*.ass;*.ssa;*.lrc"};
}

std::string importFileDialog(App&, const std::string& kind) {
  std::optional<std::string> chosen;
  try {
    chosen = dialogs().chooseFile("Import " + kind + " file", "", {importFilter(kind)});
  } catch (const std::exception& e) {
    log::debug("[import] file dialog failed: {}", e.what());
    chosen.reset();
  }
  if (!chosen || chosen->empty()) throw OpError("cancelled");
  return *chosen;
}

std::string checkImportConflict(App& app, const std::string& path) {
  std::string name = baseName(path);
  if (!validDocName(name)) return "";
  std::string root = currentProjectPath(app);
  if (root.empty()) return "";
  std::error_code ec;
  stdfs::path data = projectFilesDir(root) / (name + ".json");
  return stdfs::exists(data, ec) ? name : "";
}

FileData importFileFromPath(App& app, const std::string& path, const std::string& ocrLang) {
  std::string name = baseName(path);
  struct stat st {};
  if (path.empty() || ::stat(path.c_str(), &st) != 0) throw OpError("source file not found: " + path);
  awaitConversionServerStart(app, path);
  // An earlier document of this name is not deleted here: the import's final
  // (atomic) save replaces it, so a failed import leaves it as it was.
  std::lock_guard lock(app.mu);
  return parseFileToMeta(app, path, name, ocrLang);
}

// What OpenFile answers for a data file that exists but does not load: the
// file, the reason (without the path again) and the way out.
static std::string damagedDataMessage(const std::string& name, const stdfs::path& data, std::string reason) {
  for (const char* verb : {"open ", "read "}) {
    const std::string prefix = verb + data.string() + ": ";
    if (reason.starts_with(prefix)) reason.erase(0, prefix.size());
  }
  return "the data file of " + JsonWriter::quoted(name) + " cannot be read (" + reason + "): " + data.string() +
         ". It was left unchanged; importing the document again keeps it aside as " + data.filename().string() +
         ".damaged and makes a new one";
}

// Whether document `name` of the open project has no data file yet (false
// for a bad name or without a project: the caller's checks answer those).
static bool dataFileAbsent(const App& app, const std::string& name) {
  try {
    checkDocName(name);
    return !app.projectPath.empty() && fs::entryPresence(fileDataPath(app, name)) == fs::Presence::Absent;
  } catch (const std::exception&) {
    return false;
  }
}

FileData openFile(App& app, const std::string& name) {
  // A document without a data file is imported on the spot, for most kinds
  // by the speech server: one still starting is waited for before the mutex.
  if (dataFileAbsent(app, name)) awaitConversionServerStart(app, name);
  std::lock_guard lock(app.mu);
  if (app.projectPath.empty()) throw OpError("no project open");
  checkDocName(name);
  try {
    std::shared_ptr<const FileData> stored = loadFileDataShared(app, name);
    if (needsDefaultVoice(*stored)) {
      FileData d = *stored;
      if (fillNeededDefaultVoiceLocked(app, d)) return documentFacts(d);
    }
    return documentFacts(*stored);
  } catch (const std::exception& e) {
    // Only a document that has no data file yet is imported on the spot; one
    // that cannot be read or decoded holds the user's edits, voices and audio
    // links, and stays as it is until the user imports the document again.
    const stdfs::path data = fileDataPath(app, name);
    if (fs::entryPresence(data) != fs::Presence::Absent) throw OpError(damagedDataMessage(name, data, e.what()));
    log::debug("[OpenFile] no data for {}; importing the project file", JsonWriter::quoted(name));
  }
  checkProjectFolder(app);
  std::string source = (stdfs::path(app.projectPath.get()) / name).string();
  std::string ocr = ocrLanguageFor(loadSettings(app).language);
  return parseFileToMeta(app, source, name, ocr);
}

// `again`: the document's own source read once more (a reparse or a new
// conversion), which must not trade the document's work for an empty text.
static FileData importDocument(App& app, const std::string& sourcePath, const std::string& name,
                               const std::string& ocrLang, bool again, bool userSaysScript) {
  if (app.projectPath.empty()) throw std::runtime_error("no project open");
  checkDocName(name);
  checkProjectFolder(app);
  // A file of the project folder is read only when it is the project's own:
  // a link there may lead to any file of the disk.
  if (const stdfs::path root = app.projectPath.get();
      sourceInProject(root, stdfs::path(sourcePath).lexically_normal()) && linkLeadsOutOfProject(root, sourcePath))
    throw OpError("cannot import " + JsonWriter::quoted(name) + ": " + sourcePath +
                  " is a link that leads outside the project folder");
  // Refused before any work (and any progress): what is no regular file, and
  // a source past the bound, by the size the file system reports. The reads
  // below check again on what they open.
  checkSourceDocument(sourcePath);

  const std::string ext = lowerExtension(sourcePath);
  // Progress covers the whole import, cutting and saving included, so that the
  // page's view follows the 100 at once. Text the program reads itself takes
  // no time estimate: each step of the work reports how far it got (a 20 MB
  // text is done in seconds, where the estimate would take minutes). Other
  // roads run the estimate while the speech server converts.
  const bool local = readsLocally(ext);
  std::function<void()> stopProgress = [] {};
  if (ext != ".pdf" && !local) stopProgress = startConversionProgress(app, sourcePath);
  auto step = [&](int pct) {
    if (local) app.emit("conversion-progress", pct);
  };
  if (local) stopProgress = [&app] { app.emit("conversion-progress", 100); };
  struct StopOnExit {
    std::function<void()>& stop;
    ~StopOnExit() { stop(); }
  } stopOnExit{stopProgress};

  step(0);
  std::vector<int64_t> skippedPages;
  std::vector<std::string> missingOcr;
  const std::string text = extractText(
      sourcePath, ocrLang, [&app](int pct) { app.emit("conversion-progress", pct); }, conversionServer(app),
      &skippedPages, &missingOcr);
  step(20);
  if (again && utf8::trimSpace(text).empty())
    throw OpError("the source file " + JsonWriter::quoted(baseName(sourcePath)) +
                  " is empty; the document was left as it was");

  std::string storage;
  std::vector<std::string_view> lines = splitTextLines(text, storage);
  const int form = DetectDialogueType(lines, userSaysScript);
  // Refused before the cells take the memory, by the cells this import makes
  // (a dialogue one per line): a data file past the bound that every read
  // applies would never load again.
  if (const uint64_t least = leastDataFileBytes(text, form != 0); least > maxDataFileBytes())
    throw OpError("cannot import " + JsonWriter::quoted(name) + ": its " + (form != 0 ? "lines" : "paragraphs") +
                  " would make a data file of over " + humanSize(least) + ", past the " +
                  humanSize(maxDataFileBytes()) + " that can be read back; split it into smaller documents");
  step(35);

  std::vector<Cell> cells;
  if (form != 0) {
    cells.reserve(lines.size());
    for (size_t i = 0; i < lines.size(); ++i) {
      std::string_view t = utf8::trimSpace(lines[i]);
      if (t.empty()) continue;
      cells.push_back(importedCell(std::string(t), i));
    }
  } else {
    std::vector<Segment> segments = splitParagraphs(text);
    step(60);
    cells.reserve(segments.size());
    for (size_t i = 0; i < segments.size(); ++i) {
      // A picture alone in its paragraph is a figure; its caption is read.
      if (isImageOnlyParagraph(segments[i].text)) {
        std::string caption = imageCaptions(segments[i].text);
        if (caption.empty()) continue;
        segments[i].text = std::move(caption);
      }
      cells.push_back(importedCell(std::move(segments[i].text), i));
    }
  }
  step(70);

  FileData stored;
  stored.fileName = name;
  if (!cells.empty()) stored.cells = std::move(cells);
  stored.defaultVoiceParams = VoiceParams::neutral();
  try {
    stored.originalMd5 = sourceDocumentMd5(sourcePath);
  } catch (const std::exception&) {
    // Without a fingerprint (omitted from the file) the source is never reported as changed.
  }
  stored.sourcePath = sourcePath;
  // Noted, so that the document never takes a project file of its name for
  // an outside source it does not follow (a copied or moved project).
  stored.sourceInProject = sourceInProject(app.projectPath.get(), stdfs::path(sourcePath).lexically_normal());
  // Anywhere under the project folder: followed there when the project moves.
  stored.projectSource = projectSourceOf(app.projectPath.get(), sourcePath);
  step(80);
  FileData answer;
  answer.fileName = stored.fileName;
  answer.cells.emplace();
  answer.defaultVoiceParams = stored.defaultVoiceParams;
  answer.originalMd5 = stored.originalMd5;
  // A source the user chose outside the project folder is followed later, in
  // this project only. Remembered first: an import whose source could not be
  // followed afterwards is refused while the earlier document stands.
  try {
    rememberChosenSource(&app, app.projectPath.get(), sourcePath);
  } catch (const std::exception& e) {
    throw OpError("cannot import " + JsonWriter::quoted(name) + ": its source " + sourcePath +
                  " lies outside the project folder, and the list that lets the program follow it there cannot be "
                  "saved (" +
                  e.what() + ")");
  }
  // An earlier data file that cannot be read is kept, not written over.
  setAsideDamagedDataFile(app, name);
  saveFileData(app, std::move(stored));

  answer.scriptCapable = form != 0;
  answer.detectedScript = form != 0;
  answer.dialogueType = dialogueTypeName(form);
  // Left out, not lost without a word: the page names them to the user.
  answer.skippedPages = std::move(skippedPages);
  answer.missingOcrLanguages = std::move(missingOcr);
  return answer;
}

static FileData importGuarded(App& app, const std::string& sourcePath, const std::string& name,
                              const std::string& ocrLang, bool again, bool userSaysScript = false) {
  try {
    return importDocument(app, sourcePath, name, ocrLang, again, userSaysScript);
  } catch (const std::bad_alloc&) {
    // The text and its cells take several times the source's size.
    throw std::runtime_error("not enough memory to import " + JsonWriter::quoted(name));
  }
}

FileData parseFileToMeta(App& app, const std::string& sourcePath, const std::string& name, const std::string& ocrLang,
                         bool userSaysScript) {
  return importGuarded(app, sourcePath, name, ocrLang, false, userSaysScript);
}

FileData reparseFile(App& app, const std::string& name, const std::string& ocrLang) {
  awaitConversionServerStart(app, name);
  std::lock_guard lock(app.mu);
  if (app.projectPath.empty()) throw OpError("no project open");
  checkDocName(name);
  checkProjectFolder(app);
  std::shared_ptr<const FileData> stored;
  try {
    stored = loadFileDataShared(app, name);
  } catch (const std::exception&) {
    // No readable data: the project file of that name, as OpenFile imports it.
  }
  const std::string root = app.projectPath.get();
  // The source the statuses and the change check look at, and no other file.
  const DocumentSource found = documentSource(root, name, stored.get());
  const std::string source = found.path.string();
  if (struct stat st{}; ::stat(source.c_str(), &st) != 0)
    throw OpError(found.notFollowed.empty() ? "source file not found: " + source : found.notFollowed);
  return importGuarded(app, source, name, ocrLang, true);
}

int64_t conversionProgressTicks(double bytes) {
  double estimate = std::clamp(bytes / 1024.0 / 100.0, 2.0, 300.0);
  return std::max<int64_t>(1, static_cast<int64_t>(estimate * 1000.0 / 300.0));
}

int conversionProgressValue(int64_t i, int64_t n) { return static_cast<int>(std::min<int64_t>(i * 90 / n, 90)); }

std::chrono::milliseconds& conversionProgressTick() {
  static std::chrono::milliseconds tick{300};
  return tick;
}

std::function<void()> startConversionProgress(App& app, const std::string& path) {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) return [] {};
  const double sizeKB = static_cast<double>(st.st_size) / 1024.0;
  log::debug("[conversionProgress] starting: file={} size={:.0f}KB ext={}", JsonWriter::quoted(path), sizeKB,
             lowerExtension(path));
  auto ticker = std::make_shared<ProgressTicker>(app, conversionProgressTicks(static_cast<double>(st.st_size)),
                                                 conversionProgressTick());
  return [ticker] { ticker->stop(); };
}

void bindDocumentImport(Bindings& b) {
  b.add("ImportFileDialog", [](App& a, std::string kind) { return importFileDialog(a, kind); });
  b.add("CheckImportConflict", [](App& a, std::string path) { return checkImportConflict(a, path); });
  b.add("ImportFileFromPath",
        [](App& a, std::string path, std::string ocr) { return fileDataReply(importFileFromPath(a, path, ocr)); });
  b.add("OpenFile", [](App& a, std::string name) { return fileDataReply(openFile(a, name)); });
  b.add("ReparseFile",
        [](App& a, std::string name, std::string ocr) { return fileDataReply(reparseFile(a, name, ocr)); });
}

}  // namespace pell
