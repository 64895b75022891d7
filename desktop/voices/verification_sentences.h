#pragma once
// The sentence tables of the verification texts, forty everyday sentences per
// language: one line each, no digits, no closing punctuation. The Simplified
// and Traditional Chinese tables are parallel, sentence by sentence.
#include "voices/verification_text.h"

namespace pell::sentences {

extern const SentenceTable en, zh, zhHant, ja, ko, fr, de, es, pt, it, ru, nl, pl, sv, da, tr, id, hi, th;

}  // namespace pell::sentences
