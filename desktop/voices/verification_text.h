#pragma once
// Verification texts for voice cloning: an everyday sentence in the chosen
// language, a short "verification code" phrase and six random digits, and the
// window of time in which a recording of it may be verified.
#include <array>
#include <chrono>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "base/json.h"

namespace pell {

struct VerificationText {
  std::string text;       // sentence + code prefix + code, nothing between them
  std::string code;       // six ASCII digits, leading zeros kept
  std::string prefix;     // the sentence alone
  std::string codeWords;  // the digits as written into text (equal to code)
};
void to_json(json& j, const VerificationText& v);

using SentenceTable = std::array<std::string_view, 40>;

// The sentence table of a language code, matched exactly; English for any
// code without a table of its own (also "", "EN", "zh-Hans").
const SentenceTable& verificationSentences(std::string_view lang);
// The text placed between the sentence and the code, for the same codes.
std::string_view verificationCodePrefix(std::string_view lang);

// Builds a text with a sentence and six digits drawn uniformly; never fails.
VerificationText makeVerificationText(std::string_view lang);

// The one program-wide verification window: restarted by every new text and
// read by the verification. Times come from a steady clock, injectable for tests.
class VerificationWindow {
 public:
  using Clock = std::function<std::chrono::steady_clock::time_point()>;
  explicit VerificationWindow(Clock now = [] { return std::chrono::steady_clock::now(); });

  // Starts the window anew; never fails.
  void restart();
  // Time since the last restart; nullopt before the first one.
  std::optional<std::chrono::duration<double>> elapsed() const;

 private:
  Clock now_;
  mutable std::mutex mu_;
  std::optional<std::chrono::steady_clock::time_point> start_;
};

// The program's window, shared by the text maker and the verification.
VerificationWindow& verificationWindow();

}  // namespace pell
