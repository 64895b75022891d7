#pragma once
// Voice candidates made by design, fine-tuning or cloning, kept in memory
// under a random id until the client fetches and drops them or they expire.
#include <chrono>
#include <map>
#include <mutex>
#include <string>

namespace vocald {

struct Candidate {
  std::string wav;      // the candidate's speech, a WAV file
  std::string qvz;      // its voice file, handed to synthesis later; empty: made on first request
  std::string refText;  // what the speech says, for a voice file made later
  std::chrono::steady_clock::time_point made;
};

class CandidateStore {
 public:
  // Keeps c and answers its new id (32 hex digits). The oldest candidates
  // make room when the store is full; those older than an hour are dropped.
  std::string put(Candidate c);
  // False when id is unknown or expired.
  bool get(const std::string& id, Candidate& out);
  // Stores the voice file made for id; false when id is gone meanwhile.
  bool setVoiceFile(const std::string& id, std::string qvz);
  // Drops id; an unknown id is no error.
  void erase(const std::string& id);

  static constexpr size_t kMaxItems = 64;
  static constexpr auto kTtl = std::chrono::hours(1);

 private:
  void expireLocked();
  std::mutex mu_;
  std::map<std::string, Candidate> items_;
};

// Candidate ids as put() makes them: 1 to 64 letters and digits.
bool validCandidateId(const std::string& id);

}  // namespace vocald
