#pragma once
// Import of a document file into the open project: the file picker, the
// overwrite check, the import procedure that turns the file into cells, and
// the time-based progress estimate shown while the text is extracted.
#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <string>

#include "core/dialogs.h"
#include "documents/cell_data.h"

namespace pell {

struct App;
class Bindings;

// Interface language -> text-recognition language (tesseract data name).
const std::map<std::string, std::string>& ocrLanguageCodes();
// The OCR language an import of the given interface language carries:
// "eng", or the language's code followed by "+eng".
std::string ocrLanguageFor(const std::string& uiLanguage);

// The one filter the picker offers for an import kind.
FileFilter importFilter(const std::string& kind);

// Bound operations; they throw OpError with the text the page shows.
// The file picker for an import kind; throws OpError "cancelled" when nothing was chosen.
std::string importFileDialog(App& app, const std::string& kind);
// The name of the document an import of `path` would replace; "" when none (never fails).
std::string checkImportConflict(App& app, const std::string& path);
// Takes app.mu and runs parseFileToMeta; throws OpError "source file not found: <path>" and what that throws.
FileData importFileFromPath(App& app, const std::string& path, const std::string& ocrLang);
// The document's cell data; a document without a data file is imported from the
// project file of that name. Throws OpError "no project open", "invalid file
// name", "project folder not found: <path>", "the data file of ... cannot be
// read ..." when the data file exists but does not load (it is left as it is),
// or the import's error.
FileData openFile(App& app, const std::string& name);

// Reads the source of document `name` again into the same document (the
// re-conversion of a PDF in another OCR language, the reparse of a changed
// source): its source is documentSource(root, name, its data file)
// (documents/source_document.h), so a path that a data file from elsewhere
// names is never read outside the project folder, nor another document's file
// in it, nor a project file of its name for an outside source it does not
// follow. Takes app.mu. Throws OpError "source file not found: <path>", the
// DocumentSource's `notFollowed` when the document has no source it follows,
// "the source file "<name>" is empty; the document was left as it was", and
// what parseFileToMeta throws; the document stays as it was on every failure.
FileData reparseFile(App& app, const std::string& name, const std::string& ocrLang);

// The import procedure: extracts the text of `sourcePath`, cuts it into cells
// and writes the cell data file of document `name`, replacing an earlier one
// only once the new cells are in hand (an earlier one that cannot be read is
// kept aside by setAsideDamagedDataFile instead). The CALLER HOLDS app.mu (callers that
// do not hold it use importFileFromPath). Answers the document without cells,
// with the PDF pages left out (`skippedPages`) when the server failed on some.
// Throws std::runtime_error: no project, a bad name, the extraction's or the
// write's text, 'not enough memory to import "<name>"', OpError 'cannot import
// "<name>": its source <path> lies outside the project folder, and the list ...
// cannot be saved (<reason>)' when a source chosen outside the project cannot
// be remembered (nothing written then), OpError 'cannot import
// "<name>": its paragraphs would make a data file of over ...' when the
// document could not be read back (maxDataFileBytes); fs::ReadError when the
// source is no regular file or is too large (as readSourceDocument,
// documents/source_document.h).
// With `userSaysScript` (the script import) the text is detected as a script
// whatever the share of its speakers' lines (DetectDialogueType), and a
// script is cut into one cell per line.
FileData parseFileToMeta(App& app, const std::string& sourcePath, const std::string& name, const std::string& ocrLang,
                         bool userSaysScript = false);

// Progress estimate: ticks of the estimate for a file of `bytes` bytes, and
// the percentage sent at tick i (1-based) of n.
// Neither fails.
int64_t conversionProgressTicks(double bytes);
int conversionProgressValue(int64_t i, int64_t n);

// Interval between progress ticks (300 ms; tests shorten it). Zero sends all
// ticks at once and to the end, so that stopping shows the whole sequence.
std::chrono::milliseconds& conversionProgressTick();

// Starts the estimate for the file and answers the function that stops it
// (it sends the final 100). Nothing at all is sent when the file's status
// cannot be read.
std::function<void()> startConversionProgress(App& app, const std::string& path);

// Registers this file's operations with the page's bindings (core/bindings.h).
void bindDocumentImport(Bindings& b);

}  // namespace pell
