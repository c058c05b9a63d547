#pragma once
// Firewall rollup rows for the benchmarks: four host agents of a project, each with rows 30
// seconds apart back from now and twenty sources per row, as the host event store writes them.
#include <algorithm>
#include <cstdint>
#include <string>

namespace quarn::bench {

// One statement that inserts the agents and `rows` rollup rows between them.
inline std::string FirewallRollupSeedSQL(const std::string& userID, const std::string& projectID, int64_t rows) {
  int64_t perAgent = std::max<int64_t>(1, rows / 4);
  return "WITH a AS (INSERT INTO agents (user_id, project_id, name, kind, last_seen) SELECT '" + userID + "', '" +
         projectID + "', 'load-host-' || k, 'host', now() FROM generate_series(1, 4) k RETURNING id) "
         "INSERT INTO host_fw_features (agent_id, ts, drop_count, allow_count, unique_src, peak_hour, r_blocklist, "
         "r_syn_flood, r_rate_limit, r_geo_block, r_port_scan, r_port_policy, r_egress, r_other, top_src_ips) "
         "SELECT a.id, now() - (i * 30) * interval '1 second', 60 + i % 40, 500, 20, (i * 30 / 3600) % 24, "
         "20 + i % 10, i % 7, i % 5, i % 3, i % 4, i % 2, i % 6, 1, "
         "(SELECT json_agg(json_build_object('ip', '198.51.' || ((i + k) % 200) || '.' || (k * 11 % 250), "
         "'blocklist', k, 'syn_flood', 1, 'egress', 1, 'total', k + 2)) FROM generate_series(1, 20) k) "
         "FROM a, generate_series(1, " + std::to_string(perAgent) + ") i";
}

}  // namespace quarn::bench
