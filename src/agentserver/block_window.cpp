/*
 * Keeps reported blocks in memory and answers which are still active. A call first finds its pair
 * through windowsOf under mu_, then works under that pair's own mutex, with mu_ already released.
 * Inside a pair, the entry map, the order list and the newest index describe the same blocks, so a
 * change to one has to be carried to the others. No timer runs here: an expired entry stays until
 * ListActive purges it or Delete takes it out.
 */
#include "agentserver/block_window.h"

#include <algorithm>
#include <memory>

#include "common/clock.h"

namespace quarn::agentserver {
namespace {

std::string pairKey(const std::string& projectID, const std::string& agentID) { return projectID + "|" + agentID; }

}  // namespace

std::string BlockWindowStore::refreshKey(const BlockEntry& e) {
  std::string k;
  k.reserve(e.ProjectID.size() + e.AgentID.size() + e.Key.size() + e.Reason.size() + e.Path.size() + 8);
  // lengths first, so that no text can run into the next
  for (const std::string* part : {&e.ProjectID, &e.AgentID, &e.Key, &e.Reason, &e.Path}) {
    // The texts "ab" and "c" give 2:ab1:c, while "a" and "bc" give 1:a2:bc, so the two tuples stay
    // distinct.
    k += std::to_string(part->size());
    k += ':';
    k += *part;
  }
  return k;
}

void BlockWindowStore::pairWindows::forget(const BlockEntry& e) {
  auto it = newest.find(refreshKey(e));
  // The ID check matters once a tuple was recorded again: if A expired and B took its place in the
  // index, purging A must leave B's index entry alone.
  if (it != newest.end() && it->second == e.ID) newest.erase(it);
}

std::shared_ptr<BlockWindowStore::pairWindows> BlockWindowStore::windowsOf(const std::string& projectID,
                                                                          const std::string& agentID, bool create) {
  std::string key = pairKey(projectID, agentID);
  {
    std::shared_lock lock(mu_);
    if (auto it = pairs_.find(key); it != pairs_.end()) return it->second;
  }
  if (!create) return nullptr;
  std::unique_lock lock(mu_);
  // Looked up again because another thread may have added the pair between the two locks.
  auto& p = pairs_[key];
  if (!p) p = std::make_shared<pairWindows>();
  return p;
}

void BlockWindowStore::Record(BlockEntry entry) {
  std::string key = refreshKey(entry);
  auto p = windowsOf(entry.ProjectID, entry.AgentID, true);
  std::lock_guard lock(p->mu);
  auto now = std::chrono::system_clock::now();
  if (auto n = p->newest.find(key); n != p->newest.end()) {
    auto it = p->entries.find(n->second);
    // The exact moment of expiry still counts as active, matching the strict comparison in
    // ListActive.
    if (it != p->entries.end() && now <= it->second.ExpiresAt) {
      it->second.ExpiresAt = entry.ExpiresAt;
      it->second.BlockedAt = entry.BlockedAt;
      return;
    }
    n->second = entry.ID;
  } else {
    p->newest.emplace(std::move(key), entry.ID);
  }
  p->order.push_back(entry.ID);
  // Copied, since both the map key and the stored entry need the ID.
  std::string id = entry.ID;
  p->entries.insert_or_assign(std::move(id), std::move(entry));
}

std::vector<BlockEntry> BlockWindowStore::ListActive(const std::string& projectID, const std::string& agentID) {
  std::vector<BlockEntry> out;
  auto p = windowsOf(projectID, agentID, false);
  if (!p) return out;
  std::lock_guard lock(p->mu);
  auto now = std::chrono::system_clock::now();
  std::vector<std::string> kept;
  kept.reserve(p->order.size());
  out.reserve(p->order.size());
  for (auto& id : p->order) {
    auto it = p->entries.find(id);
    if (it == p->entries.end()) continue;
    if (it->second.ExpiresAt < now) {
      p->forget(it->second);
      p->entries.erase(it);
      continue;
    }
    out.push_back(it->second);
    kept.push_back(std::move(id));
  }
  p->order = std::move(kept);
  return out;
}

std::optional<BlockEntry> BlockWindowStore::Delete(const std::string& projectID, const std::string& agentID,
                                                   const std::string& entryID) {
  auto p = windowsOf(projectID, agentID, false);
  if (!p) return std::nullopt;
  std::lock_guard lock(p->mu);
  auto it = p->entries.find(entryID);
  if (it == p->entries.end()) return std::nullopt;
  // Must run before the move below, because forget rebuilds the refresh key from the entry's
  // fields.
  p->forget(it->second);
  BlockEntry removed = std::move(it->second);
  p->entries.erase(it);
  if (auto pos = std::find(p->order.begin(), p->order.end(), entryID); pos != p->order.end()) p->order.erase(pos);
  return removed;
}

std::shared_ptr<BlockWindowStore> NewBlockWindowStore() { return std::make_shared<BlockWindowStore>(); }

}  // namespace quarn::agentserver
