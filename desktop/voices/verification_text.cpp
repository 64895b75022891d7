// Verification texts and the verification window.
#include "voices/verification_text.h"

#include <random>
#include <utility>

#include "voices/verification_sentences.h"

namespace pell {
namespace {

// A language with its own sentences: the code it is matched by, its sentence table, and the text
// placed between the sentence and the six digits.
struct Language {
  std::string_view code;
  const SentenceTable* sentences;
  std::string_view prefix;
};

// Each prefix carries the punctuation that closes the sentence before it, since the sentences have
// none: "。" for Chinese and Japanese, "।" for Hindi, only a space for Thai.
const Language kLanguages[] = {
    {"zh", &sentences::zh, "。本次验证码："},
    {"zh-Hant", &sentences::zhHant, "。本次驗證碼："},
    {"ja", &sentences::ja, "。検証コード："},
    {"ko", &sentences::ko, ". 인증 코드: "},
    {"fr", &sentences::fr, ". Code de vérification : "},
    {"de", &sentences::de, ". Verifizierungscode: "},
    {"es", &sentences::es, ". Código de verificación: "},
    {"pt", &sentences::pt, ". Código de verificação: "},
    {"it", &sentences::it, ". Codice di verifica: "},
    {"ru", &sentences::ru, ". Код проверки: "},
    {"nl", &sentences::nl, ". Verificatiecode: "},
    {"pl", &sentences::pl, ". Kod weryfikacyjny: "},
    {"sv", &sentences::sv, ". Verifieringskod: "},
    {"da", &sentences::da, ". Bekræftelseskode: "},
    {"tr", &sentences::tr, ". Doğrulama kodu: "},
    {"id", &sentences::id, ". Kode verifikasi: "},
    {"hi", &sentences::hi, "। सत्यापन कोड: "},
    {"th", &sentences::th, " รหัสยืนยัน: "},
};

const Language kEnglish{"en", &sentences::en, ". Verification code: "};

// The first exact, case-sensitive match wins; any other code, such as "ZH" or "en-US", falls back
// to kEnglish.
const Language& languageOf(std::string_view code) {
  for (const Language& l : kLanguages)
    if (l.code == code) return l;
  return kEnglish;
}

// The general pseudo-random generator of the texts; the code is a liveness
// check, not a secret.
int drawBelow(int n) {
  // One generator serves all callers and is seeded once from random_device; the mutex is needed
  // because mt19937 keeps state between draws. n must be at least 1, and the result lies in
  // 0..n-1.
  static std::mutex mu;
  static std::mt19937 gen{std::random_device{}()};
  std::lock_guard lk(mu);
  return std::uniform_int_distribution<int>(0, n - 1)(gen);
}

}  // namespace

void to_json(json& j, const VerificationText& v) {
  j = json{{"text", v.text}, {"code", v.code}, {"prefix", v.prefix}, {"codeWords", v.codeWords}};
}

const SentenceTable& verificationSentences(std::string_view lang) { return *languageOf(lang).sentences; }

std::string_view verificationCodePrefix(std::string_view lang) { return languageOf(lang).prefix; }

VerificationText makeVerificationText(std::string_view lang) {
  // Every new text restarts the one shared window, so the verification of any text is timed from
  // the latest call here.
  verificationWindow().restart();
  VerificationText v;
  // Six independent draws below 10 are each added as a character, so a first draw of 0 gives a
  // code such as "048213" with its leading zero.
  for (int i = 0; i < 6; ++i) v.code.push_back(static_cast<char>('0' + drawBelow(10)));
  const Language& l = languageOf(lang);
  // The sentence index is drawn below the table's size, so it falls in 0..39.
  v.prefix = std::string((*l.sentences)[static_cast<size_t>(drawBelow(static_cast<int>(l.sentences->size())))]);
  for (char d : v.code) v.codeWords.push_back(d);
  // For example, an English sentence, then ". Verification code: ", then "048213", joined with
  // nothing between them.
  v.text = v.prefix + std::string(l.prefix) + v.codeWords;
  return v;
}

VerificationWindow::VerificationWindow(Clock now) : now_(std::move(now)) {}

// The clock is read before locking, so a slow injected clock never holds the mutex.
void VerificationWindow::restart() {
  auto t = now_();
  std::lock_guard lk(mu_);
  start_ = t;
}

std::optional<std::chrono::duration<double>> VerificationWindow::elapsed() const {
  std::optional<std::chrono::steady_clock::time_point> start;
  {
    // The start is copied under the lock, and the clock is read only after the lock is released.
    std::lock_guard lk(mu_);
    start = start_;
  }
  if (!start) return std::nullopt;
  return std::chrono::duration<double>(now_() - *start);
}

// The window is built on first use with the steady-clock default; a function-local static is
// initialised once even with concurrent callers.
VerificationWindow& verificationWindow() {
  static VerificationWindow w;
  return w;
}

}  // namespace pell
