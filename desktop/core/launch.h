#pragma once
// Process preparation at launch: the application data folder, app.log (private
// to the user, cut, then made the process's standard output and error), the
// launch banner and the locale/encoding environment that child processes need.
#include <cstdint>
#include <string>
#include <vector>

namespace pell {

// Log files larger than this are cut at launch.
inline constexpr long long kLogCutSize = 5'242'880;
inline constexpr size_t kLogKeepLines = 1000;
// The end of a log that truncateLogKeepTail reads: room for the lines kept.
inline constexpr uint64_t kMaxLogTailBytes = 16u << 20;

// Prepares the process; call once, first thing in main. Skipped entirely when
// the home folder is unknown.
void initLauncherEnv();

// Keeps the last `keep` lines of a text file. The file is replaced only when
// the shortened copy was written completely.
void truncateLogKeepTail(const std::string& path, size_t keep);

// Makes `fd` the target of descriptors 1 and 2.
void redirectStdFile(int fd);

// Sets an environment variable only when it is unset or empty.
void setEnvIfEmpty(const char* name, const std::string& value);

// The three banner lines, each ending in a line feed.
std::string launchBanner(const std::string& executable);

// "en_US.UTF-8" when the C library has it, else "C.UTF-8".
std::string defaultUtf8Locale();

// The locale variables as the user gave them, before the launcher filled any in.
struct LocaleSnapshot {
  std::string language;    // LANGUAGE (colon-separated list)
  std::string lcAll;       // LC_ALL
  std::string lcMessages;  // LC_MESSAGES
  std::string lang;        // LANG
};

// Takes the snapshot (once; later calls keep the first one) and answers it.
const LocaleSnapshot& localeSnapshot();

// Preferred interface languages from the locale variables, in priority order:
// LANGUAGE's entries, then LC_ALL, LC_MESSAGES, LANG. Codeset and modifier are
// dropped, C and POSIX skipped, "_" becomes "-", duplicates removed.
std::vector<std::string> languagesFromLocale(const LocaleSnapshot& s);

}  // namespace pell
