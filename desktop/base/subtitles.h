#pragma once
// A small subtitle reader: SRT, WebVTT and SSA/ASS text into cues, each cue as
// lines of text spans (markup removed; character references are left as they
// stand). The format follows the lower-cased extension.
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

namespace pell::subtitles {

using Line = std::vector<std::string>;  // text spans
struct Cue {
  std::vector<Line> lines;
};

struct ReadError : std::runtime_error {
  using std::runtime_error::runtime_error;
};

// The cues of the text. ext: ".srt", ".vtt", ".ass" or ".ssa"; anything else
// (".lrc" included), or a text without any cue, throws ReadError.
std::vector<Cue> read(std::string_view content, std::string_view ext);

}  // namespace pell::subtitles
