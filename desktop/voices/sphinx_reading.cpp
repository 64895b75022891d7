// Recognising a read-aloud verification text with pocketsphinx: the words of
// the text, the grammar and dictionary files, resampling and the run.
#include "voices/sphinx_reading.h"

#include <fcntl.h>
#include <soxr.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <map>
#include <stdexcept>
#include <unordered_map>
#include <unordered_set>

#include "base/fs.h"
#include "base/utf8.h"
#include "core/audio_formats.h"
#include "core/tool_run.h"

namespace pell::sphinx {
namespace {

namespace stdfs = std::filesystem;

// A recording read aloud for a voice: far beyond a few minutes of speech.
constexpr uint64_t kMaxRecordingBytes = 64u << 20;
constexpr size_t kMaxWords = 200;

// The longest part a word is split into when the dictionary lacks it. The
// English dictionary's longest word has 28 letters, so no longer part can be
// found; bounding the parts keeps a very long word from costing the square
// of its length in lookups.
constexpr size_t kMaxPartLength = 40;

// The phones of the US English model; each is also a one-phone stand-in word
// for sounds that are not the expected word.
constexpr const char* kPhones[] = {"AA", "AE", "AH", "AO", "AW", "AY", "B",  "CH", "D", "DH", "EH", "ER", "EY",
                                   "F",  "G",  "HH", "IH", "IY", "JH", "K",  "L",  "M", "N",  "NG", "OW", "OY",
                                   "P",  "R",  "S",  "SH", "T",  "TH", "UH", "UW", "V", "W",  "Y",  "Z",  "ZH"};
// Stand-in words begin with this mark, which no word of a text can.
constexpr char kOtherMark = '_';

constexpr const char* kDigits[] = {"zero", "one", "two", "three", "four", "five", "six", "seven", "eight", "nine"};

// Transition weights of the grammar. The expected word is the likely way
// on; leaving it out or hearing other sounds instead costs enough that a
// clear reading keeps its words, and little enough that other words are not
// bent into the text.
constexpr double kWordSkip = 0.01;
constexpr double kOtherSounds = 0.01;  // shared by the phone stand-ins of one state
constexpr double kDigit = 0.1;
constexpr double kDigitsEnd = 0.1;

// Search beams wider than the recogniser's defaults: with a grammar this
// narrow the defaults can prune every path that reaches the end.
const std::vector<std::string> kSearchOptions = {"-remove_silence", "no",    "-beam",  "1e-70",
                                                 "-pbeam",          "1e-70", "-wbeam", "1e-50"};

// The base letter of an accented Latin letter (lower-cased), or 0.
char baseLetter(char32_t cp) {
  if (cp >= 'A' && cp <= 'Z') return char(cp - 'A' + 'a');
  if (cp >= 'a' && cp <= 'z') return char(cp);
  if (cp == 0xFF) return 'y';
  if (cp < 0xC0 || cp > 0xFF || cp == 0xD7 || cp == 0xF7) return 0;
  static constexpr char kLatin1[] = "aaaaaaeceeeeiiiidnooooo_ouuuuyts";  // U+00C0..U+00DF, lowered
  char c = kLatin1[(cp - 0xC0) & 0x1F];
  return c == '_' ? 0 : c;
}

bool phoneOk(std::string_view p) {
  if (p.empty()) return false;
  for (char c : p)
    if (c < 'A' || c > 'Z') return false;
  return true;
}

// The pronunciations of the wanted words, by word, in dictionary order.
std::unordered_map<std::string, std::vector<std::string>> lookUp(const stdfs::path& file,
                                                                 const std::unordered_set<std::string>& wanted) {
  std::ifstream in(file);
  if (!in) throw std::runtime_error("cannot read the pronunciation dictionary " + file.string());
  std::unordered_map<std::string, std::vector<std::string>> found;
  for (std::string line; std::getline(in, line);) {
    const size_t sp = line.find_first_of(" \t");
    if (sp == std::string::npos) continue;
    std::string word = line.substr(0, sp);
    if (size_t paren = word.find('('); paren != std::string::npos) word.erase(paren);
    if (!wanted.count(word)) continue;
    std::string phones;
    bool ok = true;
    for (std::string_view p : utf8::split(utf8::trimAsciiSpace(std::string_view(line).substr(sp)), ' ')) {
      p = utf8::trimAsciiSpace(p);
      if (p.empty()) continue;
      ok = ok && phoneOk(p);
      phones += (phones.empty() ? "" : " ") + std::string(p);
    }
    if (ok && !phones.empty()) found[word].push_back(phones);
  }
  return found;
}

void writePrivateFile(const stdfs::path& path, std::string_view data) {
  const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
  if (fd < 0) throw std::runtime_error("create " + path.string() + ": " + std::strerror(errno));
  size_t done = 0;
  while (done < data.size()) {
    const ssize_t n = ::write(fd, data.data() + done, data.size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      const int err = errno;
      ::close(fd);
      throw std::runtime_error("write " + path.string() + ": " + std::strerror(err));
    }
    done += size_t(n);
  }
  if (::close(fd) != 0) throw std::runtime_error("close " + path.string() + ": " + std::strerror(errno));
}

// A folder only this user can enter, removed with its files when dropped.
class PrivateFolder {
 public:
  PrivateFolder() {
    std::error_code ec;
    stdfs::path base = stdfs::temp_directory_path(ec);
    if (ec) base = "/tmp";
    std::string tmpl = (base / "pell-asr-XXXXXX").string();
    if (!::mkdtemp(tmpl.data())) throw std::runtime_error("mkdtemp " + tmpl + ": " + std::strerror(errno));
    path_ = tmpl;
  }
  ~PrivateFolder() {
    std::error_code ec;
    stdfs::remove_all(path_, ec);
  }
  PrivateFolder(const PrivateFolder&) = delete;
  PrivateFolder& operator=(const PrivateFolder&) = delete;
  const stdfs::path& path() const { return path_; }

 private:
  stdfs::path path_;
};

// The points at which a word may be split into two dictionary words: each
// part at least two letters and at most kMaxPartLength long.
template <typename F>
void forEachSplit(const std::string& w, F&& f) {
  const size_t first = std::max<size_t>(2, w.size() > kMaxPartLength ? w.size() - kMaxPartLength : 0);
  for (size_t k = first; k + 2 <= w.size() && k <= kMaxPartLength; ++k)
    if (f(std::string_view(w).substr(0, k), std::string_view(w).substr(k))) return;
}

}  // namespace

std::vector<std::string> readingWords(std::string_view text) {
  std::vector<std::string> words;
  std::string cur;
  auto flush = [&] {
    while (!cur.empty() && cur.back() == '\'') cur.pop_back();
    if (!cur.empty() && words.size() < kMaxWords) words.push_back(cur);
    cur.clear();
  };
  for (size_t i = 0; i < text.size();) {
    size_t len;
    const char32_t cp = utf8::decode(text, i, len);
    i += len;
    if (char c = baseLetter(cp)) {
      cur += c;
    } else if ((cp == '\'' || cp == 0x2019) && !cur.empty()) {
      cur += '\'';
    } else {
      flush();
    }
  }
  flush();
  return words;
}

ReadingGrammar buildReadingGrammar(std::string_view expectedText, const stdfs::path& dictionaryFile) {
  const std::vector<std::string> textWords = readingWords(expectedText);
  // Every word, every two-part split of it and the digits are looked up in one pass.
  std::unordered_set<std::string> wanted(textWords.begin(), textWords.end());
  for (const std::string& w : textWords)
    forEachSplit(w, [&](std::string_view a, std::string_view b) {
      wanted.emplace(a);
      wanted.emplace(b);
      return false;
    });
  for (const char* d : kDigits) wanted.insert(d);
  wanted.insert("oh");
  auto prons = lookUp(dictionaryFile, wanted);

  ReadingGrammar g;
  std::map<std::string, std::vector<std::string>> dict;  // sorted: the dictionary file is read in order
  for (const std::string& w : textWords) {
    auto it = prons.find(w);
    if (it != prons.end()) {
      dict[w] = it->second;
      g.words.push_back(w);
      continue;
    }
    forEachSplit(w, [&](std::string_view head, std::string_view tail) {
      auto a = prons.find(std::string(head)), b = prons.find(std::string(tail));
      if (a == prons.end() || b == prons.end()) return false;
      dict[w] = {a->second.front() + " " + b->second.front()};
      g.words.push_back(w);
      return true;
    });
  }
  for (const char* d : kDigits) {
    auto it = prons.find(d);
    if (it != prons.end()) dict[d] = it->second;
  }
  // A zero read as "oh" is heard as zero.
  if (auto oh = prons.find("oh"); oh != prons.end() && dict.count("zero"))
    for (const std::string& p : oh->second) dict["zero"].push_back(p);

  for (const auto& [word, list] : dict)
    for (size_t i = 0; i < list.size(); ++i)
      g.dictionary += word + (i ? "(" + std::to_string(i + 1) + ")" : "") + " " + list[i] + "\n";
  std::vector<std::string> others;
  for (const char* p : kPhones) {
    std::string w(1, kOtherMark);
    for (const char* c = p; *c; ++c) w += char(*c - 'A' + 'a');
    g.dictionary += w + " " + p + "\n";
    others.push_back(w);
  }

  // States 0..n-1 expect the text's words, state n hears digits, n+1 is final.
  const size_t n = g.words.size();
  std::string t;
  auto arc = [&](size_t from, size_t to, double p, const std::string& word) {
    char prob[32];
    std::snprintf(prob, sizeof prob, "%.6g", p);
    t += "TRANSITION " + std::to_string(from) + " " + std::to_string(to) + " " + prob;
    t += word.empty() ? "\n" : " " + word + "\n";
  };
  auto otherSounds = [&](size_t s) {
    for (const std::string& w : others) arc(s, s, kOtherSounds / double(others.size()), w);
  };
  for (size_t i = 0; i < n; ++i) {
    otherSounds(i);
    arc(i, i + 1, 1.0, g.words[i]);
    arc(i, i + 1, kWordSkip, "");
  }
  otherSounds(n);
  for (const char* d : kDigits)
    if (dict.count(d)) arc(n, n, kDigit, d);
  arc(n, n + 1, kDigitsEnd, "");
  otherSounds(n + 1);
  g.fsg = "FSG_BEGIN reading\nNUM_STATES " + std::to_string(n + 2) + "\nSTART_STATE 0\nFINAL_STATE " +
          std::to_string(n + 1) + "\n" + t + "FSG_END\n";
  return g;
}

std::string resampledRecording(std::string_view wavBytes) {
  const auto info = audio::parseWav(wavBytes);
  if (!info || info->formatTag != 1 || info->channels != 1 || info->bitsPerSample != 16 || info->sampleRate == 0)
    throw std::runtime_error("the recording is not a 16-bit mono PCM WAV file");
  const size_t inFrames = info->dataSize / 2;
  std::vector<int16_t> in(inFrames);
  std::memcpy(in.data(), wavBytes.data() + info->dataOffset, inFrames * 2);
  const double ratio = double(kModelRate) / double(info->sampleRate);
  std::vector<int16_t> out(size_t(double(inFrames) * ratio) + 16);
  size_t outFrames = 0;
  const soxr_io_spec_t io = soxr_io_spec(SOXR_INT16_I, SOXR_INT16_I);
  const soxr_quality_spec_t q = soxr_quality_spec(SOXR_HQ, 0);
  soxr_error_t err = soxr_oneshot(info->sampleRate, kModelRate, 1, in.data(), inFrames, nullptr, out.data(), out.size(),
                                  &outFrames, &io, &q, nullptr);
  if (err) throw std::runtime_error(std::string("resampling failed: ") + err);
  std::string file = audio::wavHeader(uint32_t(outFrames * 2), kModelRate);
  file.append(reinterpret_cast<const char*>(out.data()), outFrames * 2);
  return file;
}

std::string heardWords(std::string_view output) {
  std::string words;
  for (std::string_view line : utf8::split(output, '\n'))
    for (std::string_view w : utf8::split(utf8::trimAsciiSpace(line), ' ')) {
      w = utf8::trimAsciiSpace(w);
      if (w.empty() || w.front() == kOtherMark || w.front() == '<' || w.front() == '[') continue;
      words += (words.empty() ? "" : " ") + std::string(w);
    }
  return words;
}

ReadingRun transcribeReading(const Recogniser& recogniser, const std::string& wavPath, std::string_view expectedText,
                             const proc::RunLimits& limits) {
  const std::string wav = resampledRecording(fs::readRegularFile(wavPath, kMaxRecordingBytes));
  const ReadingGrammar g = buildReadingGrammar(expectedText, recogniser.model / "cmudict-en-us.dict");
  PrivateFolder dir;
  // The recogniser reads the header of a file named *.wav.
  writePrivateFile(dir.path() / "reading.wav", wav);
  writePrivateFile(dir.path() / "reading.dict", g.dictionary);
  writePrivateFile(dir.path() / "reading.fsg", g.fsg);

  proc::SpawnOptions opts;
  opts.argv = {recogniser.tool.string(),
               "-infile",
               (dir.path() / "reading.wav").string(),
               "-hmm",
               (recogniser.model / "en-us").string(),
               "-dict",
               (dir.path() / "reading.dict").string(),
               "-fsg",
               (dir.path() / "reading.fsg").string()};
  opts.argv.insert(opts.argv.end(), kSearchOptions.begin(), kSearchOptions.end());
  opts.captureStderr = true;  // its log, drained and dropped
  ReadingRun r;
  r.run = runTool(opts, limits);
  if (r.run.ok()) r.transcription = heardWords(r.run.out);
  return r;
}

}  // namespace pell::sphinx
