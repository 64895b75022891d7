// The byte-level BPE tokenizer: pre-tokenization, merges and special tokens.
#include "bpe_tokenizer.h"

#include <cstdio>
#include <queue>

#include "utf8.h"

namespace ot {

namespace {

// Byte length announced by a lead byte; continuation and invalid bytes are
// characters of their own.
inline size_t leadLength(unsigned char b) {
    // For example, 0xE2 announces 3 bytes and 0xC3 announces 2; the bytes 0x80–0xBF and 0xF8–0xFF
    // give 1.
    if (b >= 0xC0 && b <= 0xDF) return 2;
    if (b >= 0xE0 && b <= 0xEF) return 3;
    if (b >= 0xF0 && b <= 0xF7) return 4;
    return 1;
}

// A decoded code point and the number of bytes it spans in the text.
struct Char {
    uint32_t cp;
    size_t len;
};

// Continuation bytes are not validated. A sequence cut by the end of the text
// is taken as one byte that classifies as "other" (U+FFFD).
inline Char decodeAt(std::string_view s, size_t i) {
    unsigned char b = static_cast<unsigned char>(s[i]);
    size_t len = leadLength(b);
    if (len == 1) return {b, 1};
    // For example, a text ending in a lone 0xE2 byte gives {0xFFFD, 1} at that position.
    if (i + len > s.size()) return {0xFFFD, 1};
    // The mask keeps the payload bits of the lead byte: "é" (C3 A9) gives (0x03 << 6) | 0x29 =
    // 0xE9.
    uint32_t cp = b & (len == 2 ? 0x1F : len == 3 ? 0x0F : 0x07);
    for (size_t k = 1; k < len; ++k) cp = (cp << 6) | (static_cast<unsigned char>(s[i + k]) & 0x3F);
    return {cp, len};
}

// Letters are decided by fixed code-point ranges, not by Unicode tables; every code point from
// 0x10000 up counts as a letter.
inline bool isLetter(uint32_t c) {
    if ((c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z')) return true;
    if (c >= 0xC0 && c <= 0x24F) return c != 0xD7 && c != 0xF7;
    return (c >= 0x370 && c <= 0x1FFF) || (c >= 0x2C00 && c <= 0x2DFF) || (c >= 0x3040 && c <= 0x9FFF) ||
           (c >= 0xAC00 && c <= 0xD7AF) || (c >= 0xF900 && c <= 0xFAFF) || c >= 0x10000;
}
inline bool isDigit(uint32_t c) { return c >= '0' && c <= '9'; }
inline bool isNewline(uint32_t c) { return c == 0x0A || c == 0x0D; }
// Tab through CR, including LF and CR, are spaces here too; preTokenize tests isNewline before it
// reaches this test.
inline bool isSpace(uint32_t c) {
    return (c >= 0x09 && c <= 0x0D) || c == 0x20 || c == 0xA0 || c == 0x2000 || c == 0x2001 || c == 0x2002 ||
           c == 0x200B;
}
inline bool isNewlineByte(char b) { return b == '\n' || b == '\r'; }

// Returns the byte offset just past the letters starting at i, or i itself when none start there.
size_t letterRunEnd(std::string_view s, size_t i) {
    while (i < s.size()) {
        Char c = decodeAt(s, i);
        if (!isLetter(c.cp)) break;
        i += c.len;
    }
    return i;
}

// Characters that are neither whitespace, letter nor digit, then newline bytes.
size_t punctRunEnd(std::string_view s, size_t i) {
    while (i < s.size()) {
        Char c = decodeAt(s, i);
        if (isSpace(c.cp) || isLetter(c.cp) || isDigit(c.cp)) break;
        i += c.len;
    }
    while (i < s.size() && isNewlineByte(s[i])) ++i;
    return i;
}

// Returns the end of a contraction whose apostrophe of clen bytes (1 for ', 3 for U+2019) is at
// pos, or 0 when there is none; 0 is never a real end, since any end lies past pos. Suffixes are
// matched after folding ASCII capitals, and "ll", "re" and "ve" are tried before single letters.
// For example, "'LL" matches "ll", while "'sx" matches nothing because a letter follows "s".
size_t contractionEnd(std::string_view s, size_t pos, size_t clen) {
    static constexpr std::string_view kSuffixes[] = {"ll", "re", "ve", "s", "t", "m", "d"};
    size_t after = pos + clen;
    for (std::string_view suf : kSuffixes) {
        if (after + suf.size() > s.size()) continue;
        bool eq = true;
        for (size_t k = 0; k < suf.size(); ++k) {
            char b = s[after + k];
            if (b >= 'A' && b <= 'Z') b = char(b - 'A' + 'a');
            if (b != suf[k]) {
                eq = false;
                break;
            }
        }
        if (!eq) continue;
        size_t end = after + suf.size();
        if (end < s.size() && isLetter(decodeAt(s, end).cp)) continue;
        return end;
    }
    return 0;
}

// Calls emit with consecutive pieces, each starting where the previous one ended. Tests are made
// in order: contraction, letter run, newline run, single digit, punctuation, then whitespace.
template <class Emit>
void preTokenize(std::string_view s, Emit&& emit) {
    const size_t n = s.size();
    size_t pos = 0;
    while (pos < n) {
        Char c = decodeAt(s, pos);
        // At least one byte must follow the apostrophe for any suffix to fit.
        if ((c.cp == 0x27 || c.cp == 0x2019) && pos + c.len < n) {
            if (size_t end = contractionEnd(s, pos, c.len)) {
                emit(s.substr(pos, end - pos));
                pos = end;
                continue;
            }
        }
        if (isLetter(c.cp)) {
            size_t end = letterRunEnd(s, pos + c.len);
            emit(s.substr(pos, end - pos));
            pos = end;
            continue;
        }
        if (isNewline(c.cp)) {
            size_t end = pos + 1;
            while (end < n && isNewlineByte(s[end])) ++end;
            emit(s.substr(pos, end - pos));
            pos = end;
            continue;
        }
        // Digits are never grouped: "123" gives "1", "2" and "3".
        if (isDigit(c.cp)) {
            emit(s.substr(pos, 1));
            pos += 1;
            continue;
        }
        if (!isSpace(c.cp)) {
            size_t next = pos + c.len;
            // A punctuation character followed by a letter takes the letter run ("$abc" is one
            // piece); otherwise it takes further punctuation and then any newline bytes ("...\n"
            // is one piece).
            size_t end = (next < n && isLetter(decodeAt(s, next).cp)) ? letterRunEnd(s, next) : punctRunEnd(s, next);
            emit(s.substr(pos, end - pos));
            pos = end;
            continue;
        }
        // Whitespace that is not a newline.
        const size_t afterC = pos + c.len;
        // Whitespace at the very end of the text becomes a piece of its own.
        if (afterC >= n) {
            emit(s.substr(pos));
            pos = n;
            continue;
        }
        // Scans the bytes after the first whitespace character; stop records whether the run ended
        // at a newline, at another byte or at the end of the text.
        enum { kNewline, kNonSpace, kEnd } stop = kEnd;
        size_t j = afterC;
        for (; j < n; ++j) {
            unsigned char b = static_cast<unsigned char>(s[j]);
            if (b == 0x09 || b == 0x0B || b == 0x0C || b == 0x20 || b == 0xA0) continue;
            stop = (b == 0x0A || b == 0x0D) ? kNewline : kNonSpace;
            break;
        }
        // Tracing "a   b": at pos 1 the scan stops at j = 4 ('b'), so "  " (offsets 1–2) is
        // emitted; on the next pass the space at 3 finds 'b' right after it and emits " b".
        if (stop == kNonSpace && j > afterC) {
            // The last space of the run leads what follows it.
            emit(s.substr(pos, j - 1 - pos));
            pos = j - 1;
            continue;
        }
        // Reached when the whitespace character is directly followed by a non-space, or when the
        // run stops at a newline or at the end; the character after the first space decides how
        // far the piece reaches.
        Char d = decodeAt(s, afterC);
        size_t end;
        if (isLetter(d.cp)) {
            end = letterRunEnd(s, afterC);
        } else if (isDigit(d.cp)) {
            // A digit is not joined: " 7" gives " " and then "7".
            end = afterC;
        } else if (isSpace(d.cp)) {
            if (stop == kEnd) {
                end = n;
            } else {
                end = afterC;
                while (end < n) {
                    Char e = decodeAt(s, end);
                    if (!isSpace(e.cp)) break;
                    end += e.len;
                }
            }
        } else {
            // A space before punctuation leads it, together with any trailing newlines: " ." is
            // one piece.
            end = punctRunEnd(s, afterC);
        }
        emit(s.substr(pos, end - pos));
        pos = end;
    }
}

// Merges the symbols of one mapped piece by rank: the lowest rank first, the
// leftmost among equal ranks, one pair at a time. A heap keyed by (rank, left
// start) with lazy invalidation gives the same order as rescanning every pass.
void mergeSymbols(const BPETokenizer& tok, std::vector<std::string>& sym) {
    const int n = static_cast<int>(sym.size());
    if (n < 2) return;
    // prev and next link the surviving symbols in order; a symbol absorbed into its left neighbour
    // is cleared and unlinked.
    std::vector<int> prev(n), next(n);
    for (int i = 0; i < n; ++i) {
        prev[i] = i - 1;
        next[i] = i + 1 < n ? i + 1 : -1;
    }
    // The lengths of both sides are recorded at push time and checked when the candidate is
    // popped.
    struct Cand {
        int32_t rank;
        int left;
        size_t leftLen, rightLen;
        // Used with std::greater, this gives a min-heap: lowest rank first, then leftmost.
        bool operator>(const Cand& o) const { return rank != o.rank ? rank > o.rank : left > o.left; }
    };
    std::priority_queue<Cand, std::vector<Cand>, std::greater<Cand>> heap;
    std::string key;
    // Keys have the form "left right" with a single space, as the merge table's entries do: "h"
    // and "e" give "h e".
    auto consider = [&](int l) {
        int r = next[l];
        if (r < 0) return;
        key.assign(sym[l]);
        key += ' ';
        key += sym[r];
        auto it = tok.merge_rank.find(key);
        if (it != tok.merge_rank.end()) heap.push({it->second, l, sym[l].size(), sym[r].size()});
    };
    for (int i = 0; i + 1 < n; ++i) consider(i);
    while (!heap.empty()) {
        Cand c = heap.top();
        heap.pop();
        int l = c.left;
        int r = next[l];
        // Stale: the left symbol was absorbed or either side changed since.
        if (sym[l].empty() || r < 0 || sym[l].size() != c.leftLen || sym[r].size() != c.rightLen) continue;
        sym[l] += sym[r];
        sym[r].clear();
        next[l] = next[r];
        if (next[r] >= 0) prev[next[r]] = l;
        // The merged symbol forms new pairs with both of its neighbours, so both pairs are offered
        // to the heap.
        if (prev[l] >= 0) consider(prev[l]);
        consider(l);
    }
    // Compacts the survivors in list order from index 0; index 0 always survives, because a merge
    // keeps the left symbol.
    size_t w = 0;
    for (int i = 0; i >= 0; i = next[i]) {
        if (int(w) != i) sym[w] = std::move(sym[i]);
        ++w;
    }
    sym.resize(w);
}

void encodeOrdinary(const BPETokenizer& tok, std::string_view text, std::vector<int32_t>& out) {
    std::string mapped;
    std::vector<std::string> sym;
    preTokenize(text, [&](std::string_view piece) {
        mapped.clear();
        // Each input byte becomes one mapped character, and the loop below splits the mapped text
        // back into those characters as the starting symbols.
        for (unsigned char b : piece) mapped += tok.byte_encoder[b];
        sym.clear();
        for (size_t i = 0; i < mapped.size();) {
            size_t len = leadLength(static_cast<unsigned char>(mapped[i]));
            // Clamps a sequence cut short by the end of the mapped text.
            if (i + len > mapped.size()) len = mapped.size() - i;
            sym.emplace_back(mapped, i, len);
            i += len;
        }
        mergeSymbols(tok, sym);
        for (const std::string& s : sym) {
            auto it = tok.token_to_id.find(s);
            if (it != tok.token_to_id.end()) {
                out.push_back(it->second);
                continue;
            }
            std::fprintf(stderr, "[BPE] WARNING: unknown token '%s'\n", s.c_str());
            // The fallback emits ids only for single bytes of s that are tokens themselves; any
            // other byte produces no id.
            for (char b : s) {
                auto bt = tok.token_to_id.find(std::string(1, b));
                if (bt != tok.token_to_id.end()) out.push_back(bt->second);
            }
        }
    });
}

}  // namespace

// Bytes in the printable ranges map to their own code point; the other 68 bytes get consecutive
// code points from 0x100 in byte order, so byte 0 maps to U+0100 and the space (32) to U+0120.
std::array<std::string, 256> bpe_byte_encoder() {
    std::array<std::string, 256> enc;
    uint32_t extra = 0x100;
    for (uint32_t b = 0; b < 256; ++b) {
        bool printable = (b >= 33 && b <= 126) || (b >= 161 && b <= 172) || (b >= 174 && b <= 255);
        utf8_append(enc[b], printable ? b : extra++);
    }
    return enc;
}

void bpe_load_vocab(BPETokenizer& tok, const std::vector<std::string>& tokens, const std::vector<std::string>& merges) {
    tok.byte_encoder = bpe_byte_encoder();
    tok.token_to_id.clear();
    tok.merge_rank.clear();
    tok.specials.clear();
    tok.token_to_id.reserve(tokens.size());
    // A token's id is its index; when a string repeats, the later index wins.
    for (size_t j = 0; j < tokens.size(); ++j) tok.token_to_id[tokens[j]] = static_cast<int32_t>(j);
    tok.merge_rank.reserve(merges.size());
    for (size_t j = 0; j < merges.size(); ++j) tok.merge_rank[merges[j]] = static_cast<int32_t>(j);
    // n_vocab counts distinct strings, so with repeats it is smaller than tokens.size(), and ids
    // at or above it are left out of id_to_token.
    tok.n_vocab = static_cast<int32_t>(tok.token_to_id.size());
    tok.id_to_token.assign(tok.n_vocab, std::string());
    for (const auto& [text, id] : tok.token_to_id)
        if (id >= 0 && id < tok.n_vocab) tok.id_to_token[id] = text;
    auto eos = tok.token_to_id.find("<|endoftext|>");
    tok.eos_id = eos != tok.token_to_id.end() ? eos->second : -1;
    // Registering end-of-text as a special makes bpe_encode match it literally in the text.
    if (tok.eos_id >= 0) bpe_add_special(tok, "<|endoftext|>", tok.eos_id);
    std::fprintf(stderr, "[BPE] Loaded from GGUF: %d vocab, %d merges, eos_id=%d\n", tok.n_vocab,
                 static_cast<int>(merges.size()), tok.eos_id);
}

// Skips a key that is absent, out of the vocabulary's range, or whose token text is empty; the
// count also includes a key whose text was registered before, which bpe_add_special leaves
// unchanged.
int bpe_load_ostrel_specials(BPETokenizer& tok, const std::vector<SpecialKeyValue>& keys) {
    int count = 0;
    for (const SpecialKeyValue& k : keys) {
        if (!k.present) {
            std::fprintf(stderr, "[BPE] WARNING: missing %s in GGUF\n", k.key.c_str());
            continue;
        }
        if (k.id < 0 || k.id >= tok.n_vocab) {
            std::fprintf(stderr, "[BPE] WARNING: %s id=%d out of vocab range\n", k.key.c_str(), k.id);
            continue;
        }
        if (tok.id_to_token[k.id].empty()) {
            std::fprintf(stderr, "[BPE] WARNING: %s id=%d has empty vocab string\n", k.key.c_str(), k.id);
            continue;
        }
        bpe_add_special(tok, tok.id_to_token[k.id], k.id);
        ++count;
    }
    std::fprintf(stderr, "[BPE] Registered %d Ostrel special tokens (total specials=%zu)\n", count,
                 tok.specials.size());
    return count;
}

void bpe_add_special(BPETokenizer& tok, const std::string& text, int32_t id) {
    // The first registration of a text wins; a later id for the same text is dropped.
    for (const auto& s : tok.specials)
        if (s.first == text) return;
    tok.specials.emplace_back(text, id);
}

// Splits the text at occurrences of special tokens, encodes the gaps as ordinary text and emits
// the special ids in between.
std::vector<int32_t> bpe_encode(const BPETokenizer& tok, std::string_view text) {
    std::vector<int32_t> out;
    if (text.empty()) return out;
    size_t pos = 0;
    if (!tok.specials.empty()) {
        // Next occurrence of each special at or after pos; stays valid until pos passes it.
        std::vector<size_t> next(tok.specials.size(), 0);
        std::vector<bool> known(tok.specials.size(), false);
        for (;;) {
            size_t best = std::string_view::npos;
            size_t which = 0;
            for (size_t i = 0; i < tok.specials.size(); ++i) {
                const std::string& sp = tok.specials[i].first;
                if (sp.empty()) continue;
                // A special is searched again only when it was never searched or when its cached
                // hit lies before pos; a result of npos is kept and never searched again.
                if (!known[i] || (next[i] != std::string_view::npos && next[i] < pos)) {
                    next[i] = text.find(sp, pos);
                    known[i] = true;
                }
                // The strict comparison gives a tie to the special registered first, even when
                // another special starts at the same place.
                if (next[i] < best) {
                    best = next[i];
                    which = i;
                }
            }
            if (best == std::string_view::npos) break;
            if (best > pos) encodeOrdinary(tok, text.substr(pos, best - pos), out);
            out.push_back(tok.specials[which].second);
            pos = best + tok.specials[which].first.size();
            // A special that ends the text leaves no ordinary tail to encode.
            if (pos >= text.size()) return out;
        }
    }
    encodeOrdinary(tok, text.substr(pos), out);
    return out;
}

std::vector<std::string> bpe_pre_tokenize(std::string_view text) {
    std::vector<std::string> pieces;
    preTokenize(text, [&](std::string_view p) { pieces.emplace_back(p); });
    return pieces;
}

}  // namespace ot
