#include "agentserver/block_window.h"

#include <algorithm>
#include <memory>

#include "common/clock.h"

namespace quarn::agentserver {
namespace {

std::string pairKey(const std::string& projectID, const std::string& agentID) { return projectID + "|" + agentID; }

}  // namespace

void BlockWindowStore::Record(BlockEntry entry) {
  std::lock_guard lock(mu_);
  auto now = std::chrono::system_clock::now();
  auto& ids = byAgent_[pairKey(entry.ProjectID, entry.AgentID)];
  for (const auto& id : ids) {
    auto it = entries_.find(id);
    if (it == entries_.end() || now > it->second.ExpiresAt) continue;
    auto& old = it->second;
    if (old.Key == entry.Key && old.Reason == entry.Reason && old.Path == entry.Path) {
      old.ExpiresAt = entry.ExpiresAt;
      old.BlockedAt = entry.BlockedAt;
      return;
    }
  }
  ids.push_back(entry.ID);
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
