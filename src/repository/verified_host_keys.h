#pragma once
// Host keys that passed their argon2id check, kept in memory so that an agent's next requests
// skip the 64 MiB derivation. An entry is found by the key's tag (keyauth::TagKey), never by the
// key itself, and holds the host as verified and the stored hash the key matched.
//
// A fresh entry answers without the database. A stale one still spares the derivation: while the
// host's row holds the very hash the key matched, the key matches it still. Every change of a
// host's keys or standing drops its entries (rotation, revocation, deletion, also through its
// project, the sweeper clearing an expired previous key); a check that began before such a drop
// does not store what it found. One memory serves the whole process (Shared), so a change made
// through any store reaches every check; host ids are unique, so stores of several databases
// never meet in it.
#include <chrono>
#include <cstdint>
#include <list>
#include <mutex>
#include <optional>
#include <string>
#include <unordered_map>

#include "keyauth/host_key.h"
#include "repository/host_repo.h"

namespace quarn::repository {

class VerifiedHostKeys {
 public:
  using clock = std::chrono::steady_clock;
  static constexpr size_t kCapacity = 16384;
  static constexpr std::chrono::seconds kFresh{60};

  struct Entry {
    Host host;
    std::string matchedHash;
    bool previous = false;  // matched the key a rotation replaced
    clock::time_point freshUntil{};
  };

  explicit VerifiedHostKeys(size_t capacity = kCapacity, clock::duration fresh = kFresh);
  // The process's memory, used by HostRepo and ProjectRepo.
  static VerifiedHostKeys& Shared();

  // Read before the row; handed back to Store.
  uint64_t Generation() const;
  std::optional<Entry> Find(const keyauth::KeyTag& tag);
  // Fresh for the lifetime, or until `freshAtMost` when that comes first (the end of a previous
  // key's grace). Not kept when anything was dropped since `generation` was read; the entry used
  // longest ago makes room when full.
  void Store(const keyauth::KeyTag& tag, const Host& host, const std::string& matchedHash, bool previous,
             clock::duration freshAtMost, uint64_t generation);

  void DropHost(const std::string& hostID);
  // Only the entries of the host's previous key.
  void DropPrevious(const std::string& hostID);
  void DropProject(const std::string& projectID);
  // Every entry is checked against its row at its next use, as after its fresh time (a change
  // made in the database by hand, a test).
  void MarkStale();
  size_t Size() const;

 private:
  struct tagHash {
    size_t operator()(const keyauth::KeyTag& t) const;
  };
  using lru = std::list<std::pair<keyauth::KeyTag, Entry>>;
  template <class Pred>
  void dropIf(Pred pred);

  const size_t capacity_;
  const clock::duration fresh_;
  mutable std::mutex mu_;
  uint64_t generation_ = 0;
  lru order_;  // most recently used first
  std::unordered_map<keyauth::KeyTag, lru::iterator, tagHash> index_;
};

}  // namespace quarn::repository
