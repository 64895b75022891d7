// The in-memory store behind /tmp/{id}.
#include "candidates.h"

#include <algorithm>
#include <cctype>

#include "base/random.h"

namespace vocald {

// The lock covers the whole insert. Expired entries are dropped first, and then the entry with the
// earliest `made` is evicted until there is room. So after the insert the store never holds more
// than kMaxItems entries; with 64 live entries, one is evicted for each put.
std::string CandidateStore::put(Candidate c) {
  std::lock_guard lk(mu_);
  expireLocked();
  while (items_.size() >= kMaxItems) {
    auto oldest = std::min_element(items_.begin(), items_.end(),
                                   [](const auto& a, const auto& b) { return a.second.made < b.second.made; });
    items_.erase(oldest);
  }
  std::string id = pell::random::hex(16);
  // `made` is overwritten here whatever the caller set, because expiry and eviction both rank by
  // it.
  c.made = std::chrono::steady_clock::now();
  items_[id] = std::move(c);
  return id;
}

bool CandidateStore::get(const std::string& id, Candidate& out) {
  std::lock_guard lk(mu_);
  expireLocked();
  auto it = items_.find(id);
  if (it == items_.end()) return false;
  // The candidate is copied out while the lock is held, so the caller's copy outlives a later
  // erase or expiry.
  out = it->second;
  return true;
}

bool CandidateStore::setVoiceFile(const std::string& id, std::string qvz) {
  std::lock_guard lk(mu_);
  // Expiry is not run here, so an entry past kTtl that no put or get has swept yet is still found
  // and updated.
  auto it = items_.find(id);
  if (it == items_.end()) return false;
  it->second.qvz = std::move(qvz);
  return true;
}

void CandidateStore::erase(const std::string& id) {
  std::lock_guard lk(mu_);
  items_.erase(id);
}

// Callers must hold mu_. The test is strictly greater, so an entry exactly kTtl old survives this
// pass.
void CandidateStore::expireLocked() {
  auto now = std::chrono::steady_clock::now();
  for (auto it = items_.begin(); it != items_.end();) {
    if (now - it->second.made > kTtl) it = items_.erase(it);
    else ++it;
  }
}

bool validCandidateId(const std::string& id) {
  // Only the shape of the id is checked, not whether it is stored. The cast to unsigned char keeps
  // isalnum defined for bytes above 0x7F.
  return !id.empty() && id.size() <= 64 &&
         std::all_of(id.begin(), id.end(), [](char c) { return std::isalnum(static_cast<unsigned char>(c)) != 0; });
}

}  // namespace vocald
