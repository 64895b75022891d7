// Files compiled into the program (the page, the model manifest, samples, data).
#include "base/embedded.h"

namespace pell::embedded {

std::optional<std::string_view> find(std::string_view name) {
  for (const File& f : files())
    if (name == f.name) return std::string_view(f.data, f.size);
  return std::nullopt;
}

}  // namespace pell::embedded
