// Throughput of the engine's text front end on a long multilingual text:
// BPE encoding (with specials), pre-tokenizing, chunking and the duration estimate.
#include <benchmark/benchmark.h>

#include <map>
#include <random>
#include <string>
#include <vector>

#include "bpe_tokenizer.h"
#include "chunking.h"
#include "duration.h"

namespace {

// Word pools by script (English with contractions and an abbreviation, German, Russian, Chinese,
// Japanese, Arabic, numbers); one pool is picked per sentence, so scripts mix between sentences
// but never within one.
const std::vector<std::vector<std::string>>& wordLists() {
  static const std::vector<std::vector<std::string>> lists = {
      {"the",     "quick",   "brown", "fox",     "jumps", "over",  "lazy", "dog",   "while",   "reading",
       "another", "chapter", "of",    "history", "don't", "we'll", "Dr.",  "Smith", "arrived", "yesterday"},
      {"Straße", "über", "schön", "Mädchen", "größer", "Fußgänger", "Brücke", "müde"},
      {"привет", "мир", "книга", "читать", "говорить", "быстро", "медленно"},
      {"你好", "世界", "我们", "今天", "天气", "很好", "学习", "中文", "朋友"},
      {"こんにちは", "ありがとう", "さようなら", "カタカナ", "ひらがな"},
      {"مرحبا", "بالعالم", "كتاب", "قراءة"},
      {"2024", "3.14", "42", "1000000"},
  };
  return lists;
}

// Builds text of at least `bytes` bytes, the same for a given seed: sentences of 4 to 15 words
// from one pool, about one gap in 40 a double space, one of ten punctuation marks, about one
// sentence in 8 ending in a paragraph break and one in 50 followed by "[laughter] ". The last
// sentence may overshoot the length.
std::string makeText(size_t bytes, uint32_t seed) {
  static const char* kPunct[] = {".", ",", "!", "?", ";", "。", "，", "！", "…", ":"};
  std::mt19937 rng(seed);
  const auto& lists = wordLists();
  std::string out;
  while (out.size() < bytes) {
    const auto& words = lists[rng() % lists.size()];
    int n = 4 + int(rng() % 12);
    for (int i = 0; i < n; ++i) {
      if (i) out += (rng() % 40 == 0) ? "  " : " ";
      out += words[rng() % words.size()];
    }
    out += kPunct[rng() % 10];
    out += (rng() % 8 == 0) ? "\n\n" : " ";
    if (rng() % 50 == 0) out += "[laughter] ";
  }
  return out;
}

// A vocabulary learned from the text itself (plain pair-count training), so
// that encoding performs realistic merges.
ot::BPETokenizer& tokenizer() {
  // Trained on a 40 000-byte text from seed 1, while the benchmarks use seed 2, so the encoded
  // text differs from the training text.
  static ot::BPETokenizer tok = [] {
    auto enc = ot::bpe_byte_encoder();
    std::vector<std::string> tokens(enc.begin(), enc.end());
    std::vector<std::string> merges;
    std::map<std::vector<std::string>, int> words;
    for (const auto& piece : ot::bpe_pre_tokenize(makeText(40000, 1))) {
      std::vector<std::string> sym;
      std::string mapped;
      // Bytes are mapped through the byte encoder first, so the symbols split below are UTF-8
      // characters of the mapped alphabet, not raw bytes.
      for (unsigned char b : piece) mapped += enc[b];
      for (size_t i = 0; i < mapped.size();) {
        unsigned char c = mapped[i];
        // Symbol length comes from the UTF-8 lead byte: below 0x80 one byte, below 0xE0 two, below
        // 0xF0 three, else four; "é" (lead 0xC3) gives two.
        size_t len = c < 0x80 ? 1 : c < 0xE0 ? 2 : c < 0xF0 ? 3 : 4;
        sym.push_back(mapped.substr(i, len));
        i += len;
      }
      ++words[sym];
    }
    // At most 1500 merges. Each round counts adjacent pairs weighted by word frequency, takes the
    // highest count (ties keep the first pair in map order, as only a strictly greater count
    // replaces it), records merge "l r" and token l+r, then rewrites every word. It stops early
    // once no word has two symbols.
    for (int m = 0; m < 1500; ++m) {
      std::map<std::pair<std::string, std::string>, int> pairs;
      for (const auto& [w, n] : words)
        for (size_t i = 0; i + 1 < w.size(); ++i) pairs[{w[i], w[i + 1]}] += n;
      if (pairs.empty()) break;
      auto best = pairs.begin();
      for (auto it = pairs.begin(); it != pairs.end(); ++it)
        if (it->second > best->second) best = it;
      const auto [l, r] = best->first;
      merges.push_back(l + " " + r);
      tokens.push_back(l + r);
      std::map<std::vector<std::string>, int> next;
      for (const auto& [w, n] : words) {
        std::vector<std::string> out;
        for (size_t i = 0; i < w.size(); ++i) {
          // Joining is left to right without overlap: with pair (a,a), the symbols a a a become aa
          // a.
          if (i + 1 < w.size() && w[i] == l && w[i + 1] == r) {
            out.push_back(l + r);
            ++i;
          } else {
            out.push_back(w[i]);
          }
        }
        next[out] += n;
      }
      words = std::move(next);
    }
    for (const char* s : {"<|endoftext|>", "<|denoise|>", "<|lang_start|>", "<|lang_end|>", "<|instruct_start|>",
                          "<|instruct_end|>", "<|text_start|>", "<|text_end|>"})
      tokens.push_back(s);
    ot::BPETokenizer t;
    ot::bpe_load_vocab(t, tokens, merges);
    std::vector<ot::SpecialKeyValue> keys;
    // Maps kOstrelSpecialKeys[0..6] to the ids of the last seven appended strings, <|denoise|>
    // through <|text_end|>.
    for (int i = 0; i < 7; ++i) keys.push_back({ot::kOstrelSpecialKeys[i], true, int32_t(tokens.size()) - 7 + i});
    ot::bpe_load_ostrel_specials(t, keys);
    return t;
  }();
  return tok;
}

const std::string& longText() {
  // One MiB of text, built once and shared by every benchmark below.
  static const std::string text = makeText(1 << 20, 2);
  return text;
}

void BM_BpeEncode(benchmark::State& state) {
  const auto& tok = tokenizer();
  // The markers make each encode also handle special tokens; the tokens counter keeps the id count
  // of the last iteration.
  const std::string text = "<|text_start|>" + longText() + "<|text_end|>";
  size_t ids = 0;
  for (auto _ : state) {
    auto out = ot::bpe_encode(tok, text);
    ids = out.size();
    benchmark::DoNotOptimize(out.data());
  }
  // Counting the whole text per iteration makes the reported rate input bytes per second.
  state.SetBytesProcessed(int64_t(state.iterations()) * int64_t(text.size()));
  state.counters["tokens"] = double(ids);
}
BENCHMARK(BM_BpeEncode)->Unit(benchmark::kMillisecond);

void BM_PreTokenize(benchmark::State& state) {
  const std::string& text = longText();
  for (auto _ : state) benchmark::DoNotOptimize(ot::bpe_pre_tokenize(text).size());
  state.SetBytesProcessed(int64_t(state.iterations()) * int64_t(text.size()));
}
BENCHMARK(BM_PreTokenize)->Unit(benchmark::kMillisecond);

void BM_ChunkText(benchmark::State& state) {
  const std::string& text = longText();
  size_t chunks = 0;
  // The argument, 100 or 300, is passed as the second parameter; chunks keeps the count from the
  // last iteration.
  for (auto _ : state) chunks = ot::chunking_split_text(text, int(state.range(0))).size();
  state.SetBytesProcessed(int64_t(state.iterations()) * int64_t(text.size()));
  state.counters["chunks"] = double(chunks);
}
BENCHMARK(BM_ChunkText)->Arg(100)->Arg(300)->Unit(benchmark::kMillisecond);

void BM_DurationEstimate(benchmark::State& state) {
  const std::string& text = longText();
  for (auto _ : state) benchmark::DoNotOptimize(ot::duration_estimate_tokens(text, "", 0));
  state.SetBytesProcessed(int64_t(state.iterations()) * int64_t(text.size()));
}
BENCHMARK(BM_DurationEstimate)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
