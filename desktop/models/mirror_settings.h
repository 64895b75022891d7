#pragma once
// Base URLs of the model mirrors. They are settings of the installation, not
// part of the catalogue: `mirrors.json` in the application data folder (an
// object from mirror id to base URL) and PELLAPP_MIRROR_<ID> variables, which
// win (ID upper-cased, other characters than letters and digits as "_").
#include <map>
#include <string>

namespace pell {

// Mirror id -> base URL (no trailing "/") for each mirror of the manifest that
// has a usable http(s) URL configured; mirrors without one are left out. The
// functions of this file never fail: a file that cannot be read or decoded
// counts as empty, is logged, and its reason is put in `problem` (when given)
// as "cannot read the mirror settings <path>: <reason>".
std::map<std::string, std::string> configuredMirrors(const std::map<std::string, std::string>& manifestMirrors,
                                                     std::string* problem = nullptr);

// The same from explicit sources (tests): the file's text (may be empty) and a
// variable lookup; `problem` gets "it is not valid: <reason>" for a text that
// is no JSON object.
std::map<std::string, std::string> configuredMirrorsFrom(const std::map<std::string, std::string>& manifestMirrors,
                                                         const std::string& fileText,
                                                         const std::map<std::string, std::string>& env,
                                                         std::string* problem = nullptr);

// The variable name for a mirror id ("huggingface" -> "PELLAPP_MIRROR_HUGGINGFACE").
std::string mirrorVariable(const std::string& mirrorId);

// The answer when no mirror is configured. It begins with the code
// "ERR_NO_MIRROR", by which the page tells this case from other failures and
// shows its own text; the rest is for the log.
std::string noMirrorText();

}  // namespace pell
