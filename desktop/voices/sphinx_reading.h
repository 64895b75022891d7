#pragma once
// Recognising a read-aloud verification text with Debian's pocketsphinx
// (English). A general language model guesses wildly at sentences it has
// never seen, so the run is guided by a grammar made for the text on screen:
// its words in order, each of which may instead be any other sounds (a loop
// of single phones) or left out, then a free run of spoken digits. A clear
// reading follows the words; a reading of other words is heard as other
// sounds and not forced onto the text, and the digits are whatever was said.
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include "base/subprocess.h"

namespace pell::sphinx {

// The installed recogniser: the pocketsphinx_continuous executable and the
// model folder holding the acoustic model `en-us/` and `cmudict-en-us.dict`.
struct Recogniser {
  std::filesystem::path tool;
  std::filesystem::path model;
};

// The acoustic model's sample rate; recordings are resampled to it.
inline constexpr int kModelRate = 16000;

// The words of a text as the grammar spells them: ASCII letters lowered,
// accented Latin letters without their accents, apostrophes kept inside
// words; digits and every other character separate words. At most 200 words;
// never fails.
std::vector<std::string> readingWords(std::string_view text);

// The grammar files for reading `expectedText` aloud.
struct ReadingGrammar {
  std::string fsg;                 // Sphinx finite-state grammar
  std::string dictionary;          // the pronunciations of every word the grammar uses
  std::vector<std::string> words;  // the text's words the grammar expects, in order
};
// Builds the grammar with pronunciations from the dictionary file (lines
// "word PHONES..." and "word(2) PHONES..."). A word the dictionary lacks is
// spelled as two words it has, each at most 40 letters, when it can be split
// so ("windowsill"), else left out of the expected words. Time and memory
// grow linearly with the text. Throws std::runtime_error when the
// dictionary cannot be read.
ReadingGrammar buildReadingGrammar(std::string_view expectedText, const std::filesystem::path& dictionaryFile);

// 16-bit mono PCM WAV bytes at any rate, resampled to the model's rate, as a
// WAV file with a 44-byte header (the form the recogniser reads). Throws
// std::runtime_error for anything else.
std::string resampledRecording(std::string_view wavBytes);

// The words heard in the recogniser's output (one hypothesis line per
// utterance), without the stand-ins for other sounds; never fails.
std::string heardWords(std::string_view output);

struct ReadingRun {
  proc::RunResult run;        // the recogniser's run (run.ok() when it succeeded)
  std::string transcription;  // the words heard, when it succeeded
};
// Transcribes the recording at `wavPath` (16-bit mono PCM WAV) guided by the
// text: the resampled recording and the grammar files are written into a
// private folder (mode 0700) under the system's temporary folder, the
// recogniser is run from an argument list within `limits`, in a process group
// of its own (core/tool_run.h), and the folder is removed again. Blocks until
// the recogniser exits or is stopped. Throws std::runtime_error when the
// recording cannot be read or the files cannot be written.
ReadingRun transcribeReading(const Recogniser& recogniser, const std::string& wavPath, std::string_view expectedText,
                             const proc::RunLimits& limits);

}  // namespace pell::sphinx
