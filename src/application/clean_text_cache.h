#pragma once
// Header values repeat from request to request (the same browser sends the same Accept,
// User-Agent and cookies every time), so a value once judged clean need not be judged again
// under the same scan configuration.
#include <array>
#include <cstdint>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

namespace quarn::application {

class CleanTextCache {
 public:
  static constexpr size_t kMaxTextBytes = 1024;

  // Never waits: a busy shard answers "not known".
  bool Contains(std::string_view text) const;
  // Only texts whose scan found nothing belong here.
  void Add(std::string_view text);

 private:
  static constexpr size_t kShards = 64;
  static constexpr size_t kSlotsPerShard = 64;
  struct slot {
    uint64_t hash = 0;
    std::string text;
  };
  struct shard {
    mutable std::mutex mu;
    std::array<slot, kSlotsPerShard> slots;
  };
  std::array<shard, kShards> shards_;
};

}  // namespace quarn::application
