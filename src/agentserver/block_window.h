#pragma once
// Block windows that WAF agents reported, kept per (project, agent) in recording order. Results
// are copies, so callers never see later changes. In memory only.
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <shared_mutex>
#include <string>
#include <unordered_map>
#include <vector>

#include "agentserver/commands.h"
#include "common/clock.h"

namespace quarn::agentserver {

struct BlockEntry {
  std::string ID;
  std::string ProjectID;
  std::string AgentID;
  std::string Key;
  std::string KeyType;
  std::string Reason;
  std::string Path;
  TimePoint ExpiresAt{};
  TimePoint BlockedAt{};
  // What lifting the block on the agent takes; never serialised.
  std::string UnblockType;
  std::string UnblockScope;
  std::string UnblockKey;
};

class BlockWindowStore {
 public:
  // An active entry of the pair with the same key, reason and path is refreshed (times only);
  // otherwise the entry is added under its ID.
  void Record(BlockEntry entry);
  // Active entries in recording order; expired ones are purged on the way.
  std::vector<BlockEntry> ListActive(const std::string& projectID, const std::string& agentID);
  // None when the id is unknown or belongs to another pair (which keeps it).
  std::optional<BlockEntry> Delete(const std::string& projectID, const std::string& agentID,
                                   const std::string& entryID);

 private:
  // The entry a Record of the same pair, key, reason and path would refresh. At most one entry
  // per such tuple is active at a time (a new one is made only once the old one expired), so
  // an index of the newest one finds it without walking the pair's list.
  static std::string refreshKey(const BlockEntry& e);

  // One (project, agent) pair's windows, under a lock of its own: agents recording blocks at
  // once wait for nobody but themselves.
  struct pairWindows {
    std::mutex mu;
    std::unordered_map<std::string, BlockEntry> entries;  // by id
    std::vector<std::string> order;  // ids in recording order; some may be gone
    std::unordered_map<std::string, std::string> newest;  // refreshKey -> entry id
    void forget(const BlockEntry& e);
  };
  std::shared_ptr<pairWindows> windowsOf(const std::string& projectID, const std::string& agentID, bool create);

  std::shared_mutex mu_;  // the map of pairs only
  std::unordered_map<std::string, std::shared_ptr<pairWindows>> pairs_;
};

std::shared_ptr<BlockWindowStore> NewBlockWindowStore();

}  // namespace quarn::agentserver
