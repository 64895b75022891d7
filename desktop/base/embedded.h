#pragma once
// Files compiled into the program (the page, the model manifest, samples, data).
#include <cstddef>
#include <optional>
#include <span>
#include <string_view>

namespace pell::embedded {

struct File {
  const char* name;  // "page/index.html", "data/models/manifest.json", ...
  const char* data;
  size_t size;
};

// Every embedded file, in name order.
std::span<const File> files();

// The embedded file with this exact name; nullopt when there is none.
std::optional<std::string_view> find(std::string_view name);

}  // namespace pell::embedded
