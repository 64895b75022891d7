// Bounded reads of the small JSON state files, and replacements that keep a
// damaged file's bytes and the user's link and mode.
#include "core/state_files.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "base/fs.h"
#include "base/log.h"
#include "core/app.h"
#include "core/bindings.h"

namespace pell {

namespace stdfs = std::filesystem;

void StateFile::markDamaged(std::string why) {
  // Text is cleared so a damaged file never supplies content; callers check status against Read.
  status = Status::Damaged;
  problem = std::move(why);
  text.clear();
}

// An absent file returns with its initial status, neither Read nor damaged, and empty text. Other
// read errors, such as too large or not a regular file, mark it damaged with the error's message.
StateFile readStateFile(const stdfs::path& path, uint64_t bound) {
  StateFile out;
  out.path = path;
  try {
    out.text = fs::readRegularFile(path, bound);
    out.status = StateFile::Status::Read;
  } catch (const fs::ReadError& e) {
    if (e.kind == fs::ReadError::Kind::Absent) return out;
    out.markDamaged(e.what());
  }
  return out;
}

json decodeStateJson(StateFile& file, json::value_t kind) {
  const json empty = kind == json::value_t::array ? json::array() : json::object();
  // Files not Read give the empty value unparsed. Asked for an object, the text "[1]" is marked
  // "it is not an object" and {} is returned.
  if (file.status != StateFile::Status::Read) return empty;
  json doc = json::parse(file.text, nullptr, false);
  if (doc.type() == kind) return doc;
  if (doc.is_discarded()) file.markDamaged("it is not valid JSON");
  else file.markDamaged(kind == json::value_t::array ? "it is not a list" : "it is not an object");
  return empty;
}

std::string replaceRefusal(const stdfs::path& path, unsigned& mode) {
  // 0644 is the mode for a file not yet there. lstat examines a link itself, not its target.
  mode = 0644;
  struct stat st {};
  if (::lstat(path.c_str(), &st) != 0) {
    if (errno == ENOENT) return "";
    return std::string("cannot be examined: ") + std::strerror(errno);
  }
  if (S_ISLNK(st.st_mode)) return "is a symbolic link, which is not written through";
  if (!S_ISREG(st.st_mode)) return "is not a regular file";
  // Refused when no write bit is set or this process may not write the file.
  if ((st.st_mode & 0222) == 0 || ::access(path.c_str(), W_OK) != 0) return "is read-only";
  // Only the permission bits are kept, so the replacement gets the user's mode.
  mode = st.st_mode & 0777;
  return "";
}

void replaceStateFile(App* app, const StateFile& before, std::string_view text, std::string_view what) {
  const stdfs::path& path = before.path;
  const std::string prefix = "cannot save " + std::string(what) + ": ";
  // Bytes are kept aside only for a damaged file whose entry is still present; a failure there
  // aborts the save before anything is written.
  if (before.damaged() && fs::entryPresence(path) == fs::Presence::Present) {
    stdfs::path kept;
    try {
      kept = fs::keepDamagedAside(path);
    } catch (const std::exception& e) {
      throw OpError(prefix + e.what());
    }
    log::always("[StateFile] {} could not be read ({}); its bytes are kept as {}", path.string(), before.problem,
                kept.string());
    // Without an app the damage is only logged; the page gets no "file:damaged" event.
    if (app)
      app->emit("file:damaged", json{{"file", path.string()}, {"keptAs", kept.string()}, {"reason", before.problem}});
  }
  unsigned mode = 0644;
  if (const std::string refusal = replaceRefusal(path, mode); !refusal.empty())
    throw OpError(prefix + path.string() + " " + refusal);
  fs::writeFileAtomic(path, text, mode);
}

}  // namespace pell
