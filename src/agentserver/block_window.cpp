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
    k += std::to_string(part->size());
    k += ':';
    k += *part;
  }
  return k;
}

void BlockWindowStore::forget(const BlockEntry& e) {
  auto it = newest_.find(refreshKey(e));
  if (it != newest_.end() && it->second == e.ID) newest_.erase(it);
}

void BlockWindowStore::Record(BlockEntry entry) {
  std::lock_guard lock(mu_);
  auto now = std::chrono::system_clock::now();
  std::string key = refreshKey(entry);
  if (auto n = newest_.find(key); n != newest_.end()) {
    auto it = entries_.find(n->second);
    if (it != entries_.end() && now <= it->second.ExpiresAt) {
      it->second.ExpiresAt = entry.ExpiresAt;
      it->second.BlockedAt = entry.BlockedAt;
      return;
    }
  }
  newest_[key] = entry.ID;
  byAgent_[pairKey(entry.ProjectID, entry.AgentID)].push_back(entry.ID);
  entries_[entry.ID] = std::move(entry);
}

std::vector<BlockEntry> BlockWindowStore::ListActive(const std::string& projectID, const std::string& agentID) {
  std::lock_guard lock(mu_);
  std::vector<BlockEntry> out;
  auto pit = byAgent_.find(pairKey(projectID, agentID));
  if (pit == byAgent_.end()) return out;
  auto now = std::chrono::system_clock::now();
  std::vector<std::string> kept;
  kept.reserve(pit->second.size());
  for (const auto& id : pit->second) {
    auto it = entries_.find(id);
    if (it == entries_.end()) continue;
    if (it->second.ExpiresAt < now) {
      forget(it->second);
      entries_.erase(it);
      continue;
    }
    out.push_back(it->second);
    kept.push_back(id);
  }
  pit->second = std::move(kept);
  return out;
}

std::optional<BlockEntry> BlockWindowStore::Delete(const std::string& projectID, const std::string& agentID,
                                                   const std::string& entryID) {
  std::lock_guard lock(mu_);
  auto it = entries_.find(entryID);
  if (it == entries_.end()) return std::nullopt;
  if (it->second.ProjectID != projectID || it->second.AgentID != agentID) return std::nullopt;
  forget(it->second);
  BlockEntry removed = std::move(it->second);
  entries_.erase(it);
  if (auto pit = byAgent_.find(pairKey(projectID, agentID)); pit != byAgent_.end()) {
    auto& ids = pit->second;
    if (auto pos = std::find(ids.begin(), ids.end(), entryID); pos != ids.end()) ids.erase(pos);
  }
  return removed;
}

std::shared_ptr<BlockWindowStore> NewBlockWindowStore() { return std::make_shared<BlockWindowStore>(); }

}  // namespace quarn::agentserver
