#pragma once
// Diagnostic log. Lines are "YYYY/MM/DD HH:MM:SS message"; the message carries
// its own bracketed tag ("[TTS] ..."). Debug lines are written only in debug
// mode; always-lines (banner, shell errors) are written in every mode.
#include <fmt/format.h>

#include <string>
#include <string_view>

namespace pell::log {

// Debug mode for the process; none of the logging functions fails.
void setDebug(bool on);
bool debugEnabled();

// The text with the user information of every URL in it
// ("scheme://user:password@host" becomes "scheme://***@host"), so that a
// proxy's or mirror's credentials never reach the log or a message shown
// elsewhere. The user information ends at the last "@" that a host follows;
// after "user:" a password may hold raw "/", "?", "#", "@", "://", quotes
// and blanks, up to the end of the first word that holds such an "@" (and
// before the next URL once one was found), but not past the end of its line.
// A proxy may lack its scheme ("user:password@host" becomes "***@host", a
// variable or query key before it stays); its password then ends with its
// word, as does one of digits only ("host:8080" reads as a port). Where a URL
// could read either way, more is redacted rather than less; a bare
// "name@host" (an e-mail address) carries no password and stays. Never fails.
std::string redactCredentials(std::string_view text);

// Writes one line to standard output (the log file after the launcher has
// redirected it), its URLs redacted by redactCredentials.
void writeLine(std::string_view message);

// A formatted line, written only in debug mode.
template <typename... Args>
void debug(fmt::format_string<Args...> f, Args&&... args) {
  if (debugEnabled()) writeLine(fmt::format(f, std::forward<Args>(args)...));
}

// A formatted line, written in every mode.
template <typename... Args>
void always(fmt::format_string<Args...> f, Args&&... args) {
  writeLine(fmt::format(f, std::forward<Args>(args)...));
}

// Shell error lines: "ERR | message", in every mode.
void error(std::string_view message);

}  // namespace pell::log
