// The agents store's registry, host facts, desired state and trace-policy rows.
#include <stdexcept>

#include <nlohmann/json.hpp>

#include "repository/ebpf_repo.h"
#include "repository/host_facts_sql.h"
#include "repository/sql.h"

namespace quarn::repository {

namespace {

// Reads and writes the agents table and the policies in ebpf_trace_policies. A call builds its SQL
// text, binds the values as parameters and runs it on pool_; small readers then turn rows into
// records by column position, so the column lists below and the readers' indexes must change
// together. Calls that decide from what they have just read, such as UpsertAgentForHost,
// UpdateDesiredState and CreateTracePolicy, do so in one transaction that first locks a row.
// Several lookups fold a failed query into an empty or default answer, while the rest hand the
// error to the caller.
const std::string kAgentColumns = "id::text, user_id::text, project_id::text, name, last_seen, created_at";

// Nineteen columns, read as 0 to 18 by readHostInfo. ListAgentsForUser appends one more and reads
// it at index 19, so a column added here moves that index too.
const std::string kHostInfoColumns =
    "id::text, name, kind, project_id::text, host_id::text, last_seen, created_at, hostname, version, host_os, "
    "host_os_version, host_kernel, host_arch, host_cpu_count, host_memory, host_virt, host_boot_time, "
    "host_updated_at, host_info::text";

// Twenty-five columns in the order readPolicy indexes them, 0 to 24. The two JSON columns are cast
// to text because decodeTextList parses them from a string.
const std::string kPolicyColumns =
    "id::text, agent_id::text, policy_id, name, description, enabled, event_types::text, min_severity, match_comm, "
    "match_filename, match_uid, match_dest_port, action, kernel_enforce, kernel_enforce_requested, auto_downgraded, "
    "enforcement_mode, mitre_technique_id, mitre_technique_name, mitre_tactic, severity, tags::text, hit_count, "
    "created_at, updated_at";

// Expects the columns of kAgentColumns at 0 to 5. Kind is not among them and stays empty;
// GetAgentByID selects it as an extra column and fills it in afterwards.
EBPFAgent readAgent(const pqxx::row& r) {
  EBPFAgent a;
  a.ID = AsText(r[0]);
  a.UserID = AsText(r[1]);
  a.ProjectID = AsText(r[2]);
  a.Name = AsText(r[3]);
  a.LastSeen = AsOptTime(r[4]);
  a.CreatedAt = AsTime(r[5]);
  return a;
}

std::vector<EBPFAgent> readAgents(const pqxx::result& res) {
  std::vector<EBPFAgent> out;
  out.reserve(res.size());
  for (const auto& r : res) out.push_back(readAgent(r));
  return out;
}

// nullKind: what a row without a kind reads as; empty: such a row cannot be read.
AgentWithHostInfo readHostInfo(const pqxx::row& r, TimePoint now, const std::string& nullKind) {
  AgentWithHostInfo a;
  a.ID = AsText(r[0]);
  a.Name = AsText(r[1]);
  if (r[2].is_null()) {
    // The exception leaves the caller's row loop, so one such row ends the whole listing instead
    // of being skipped.
    if (nullKind.empty()) throw std::runtime_error("agent " + a.ID + ": kind: cannot read NULL as text");
    a.Kind = nullKind;
  } else {
    a.Kind = AsText(r[2]);
  }
  a.ProjectID = AsText(r[3]);
  a.HostID = AsText(r[4]);
  a.LastSeen = AsOptTime(r[5]);
  // An agent never seen is offline, and the first test also keeps the empty optional from being
  // dereferenced. The bound is inclusive: a contact 300 seconds old is online, one 301 seconds old
  // is not. A last contact later than now gives a negative age and counts as online.
  a.IsOnline = a.LastSeen && now - *a.LastSeen <= kAgentOnlineWindow;
  a.CreatedAt = AsTime(r[6]);
  a.Hostname = AsText(r[7]);
  a.Version = AsText(r[8]);
  a.HostOS = AsText(r[9]);
  a.HostOSVersion = AsText(r[10]);
  a.HostKernel = AsText(r[11]);
  a.HostArch = AsText(r[12]);
  a.HostCPUCount = AsInt(r[13]);
  a.HostMemory = AsInt(r[14]);
  a.HostVirt = AsText(r[15]);
  a.HostBootTime = AsOptTime(r[16]);
  a.HostUpdatedAt = AsOptTime(r[17]);
  a.HostInfo = AsText(r[18]);
  return a;
}

// A stored text list; anything but an array of texts reads as no list.
std::vector<std::string> decodeTextList(const std::string& text) {
  std::vector<std::string> out;
  if (text.empty()) return out;
  // With exceptions switched off, malformed text yields a discarded value, which is not an array
  // and so falls out at the next test.
  auto j = nlohmann::json::parse(text, nullptr, false);
  if (!j.is_array()) return out;
  for (const auto& v : j) {
    // One element of another type voids the whole list, not just itself: ["a", 1] reads as empty,
    // not as "a".
    if (!v.is_string()) return {};
    out.push_back(v.get<std::string>());
  }
  return out;
}

// Counterpart of decodeTextList; no items give "[]". The replace handler swaps invalid UTF-8 bytes
// for the Unicode replacement character, where the default handler would throw and stop the policy
// from being written.
std::string encodeTextList(const std::vector<std::string>& items) {
  return nlohmann::json(items).dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

// Expects exactly the columns of kPolicyColumns. Indexes 3 to 21 are the nineteen values
// addPolicyValues writes, in the same order; the others are ids, the hit counter and timestamps.
TracePolicyRow readPolicy(const pqxx::row& r) {
  TracePolicyRow p;
  p.ID = AsText(r[0]);
  p.AgentID = AsText(r[1]);
  p.PolicyID = AsOptInt(r[2]);
  p.Name = AsText(r[3]);
  p.Description = AsText(r[4]);
  p.Enabled = AsBool(r[5]);
  p.EventTypes = decodeTextList(AsText(r[6]));
  p.MinSeverity = AsText(r[7]);
  p.MatchComm = AsText(r[8]);
  p.MatchFilename = AsText(r[9]);
  // Undoes the widening in addPolicyValues: 4294967295 is stored as that positive number and comes
  // back unchanged. A NULL leaves MatchUID unset, which stays distinct from uid 0.
  if (auto uid = AsOptInt(r[10])) p.MatchUID = static_cast<uint32_t>(*uid);
  p.MatchDestPort = AsText(r[11]);
  p.Action = AsText(r[12]);
  p.KernelEnforce = AsBool(r[13]);
  p.KernelEnforceRequested = AsBool(r[14]);
  p.AutoDowngraded = AsBool(r[15]);
  p.EnforcementMode = AsText(r[16]);
  p.MITRETechniqueID = AsText(r[17]);
  p.MITRETechniqueName = AsText(r[18]);
  p.MITRETactic = AsText(r[19]);
  p.Severity = AsText(r[20]);
  p.Tags = decodeTextList(AsText(r[21]));
  p.HitCount = AsInt(r[22]);
  p.CreatedAt = AsTime(r[23]);
  p.UpdatedAt = AsTime(r[24]);
  return p;
}

// The nineteen policy columns an update sets and an insert fills, bound in this order.
const char* const kPolicyValueColumns[] = {
    "name",           "description",        "enabled",          "event_types",          "min_severity",
    "match_comm",     "match_filename",     "match_uid",        "match_dest_port",      "action",
    "kernel_enforce", "kernel_enforce_requested", "auto_downgraded", "enforcement_mode", "mitre_technique_id",
    "mitre_technique_name", "mitre_tactic", "severity",         "tags"};

// Adds the nineteen values to p; their placeholders, with the casts the columns need.
std::vector<std::string> addPolicyValues(Params& p, const TracePolicyRow& row) {
  // Widened to a signed 64-bit value because the upper half of the uint32_t range does not fit a
  // signed 32-bit one. An unset uid is bound as NULL, and the bigint cast below gives that NULL a
  // type.
  std::optional<int64_t> uid;
  if (row.MatchUID) uid = static_cast<int64_t>(*row.MatchUID);
  // A braced list is evaluated left to right, so the values are bound in the order written.
  // Element i must belong to kPolicyValueColumns[i]: both the UPDATE and the INSERT pair them by
  // index alone, and a swap between two text columns would raise no error.
  return {p.Add(row.Name),
          p.Add(row.Description),
          p.Add(row.Enabled),
          p.Add(encodeTextList(row.EventTypes)) + "::jsonb",
          p.Add(row.MinSeverity),
          p.Add(row.MatchComm),
          p.Add(row.MatchFilename),
          p.Add(uid) + "::bigint",
          p.Add(row.MatchDestPort),
          p.Add(row.Action),
          p.Add(row.KernelEnforce),
          p.Add(row.KernelEnforceRequested),
          p.Add(row.AutoDowngraded),
          p.Add(row.EnforcementMode),
          p.Add(row.MITRETechniqueID),
          p.Add(row.MITRETechniqueName),
          p.Add(row.MITRETactic),
          p.Add(row.Severity),
          p.Add(encodeTextList(row.Tags)) + "::jsonb"};
}

// The INSERT of one row under the policy id placeholder given.
std::string policyInsert(Params& p, const TracePolicyRow& row, const std::string& policyID) {
  // The caller has already bound the policy id, so its value comes before the agent id in p
  // although its column comes second. That works because each placeholder stays tied to its own
  // value wherever it stands in the text.
  std::string columns = "agent_id, policy_id", placeholders = p.Add(row.AgentID) + ", " + policyID;
  auto values = addPolicyValues(p, row);
  for (size_t i = 0; i < values.size(); ++i) {
    columns += std::string(", ") + kPolicyValueColumns[i];
    placeholders += ", " + values[i];
  }
  // Left without a RETURNING clause: UpsertTracePolicy appends one, while CreateTracePolicy
  // already knows the number it assigned.
  return "INSERT INTO ebpf_trace_policies (" + columns + ") VALUES (" + placeholders + ")";
}

}  // namespace

// ---- registry ----

Result<EBPFAgent> EBPFRepo::RegisterAgent(const domain::Context& ctx, const std::string& userID,
                                          const std::string& projectID, const std::string& name,
                                          const std::string& apiKey) {
  return RegisterAgentKind(ctx, userID, projectID, name, apiKey, "ebpf");
}

// An empty kind means "ebpf". The API key is not used, so nothing of it reaches the row. The
// returned record is built from the RETURNING columns and has no LastSeen, as the agent has not
// reported yet.
Result<EBPFAgent> EBPFRepo::RegisterAgentKind(const domain::Context& ctx, const std::string& userID,
                                              const std::string& projectID, const std::string& name,
                                              const std::string& /*apiKey*/, const std::string& kind) {
  std::string k = kind.empty() ? "ebpf" : kind;
  return Query(*pool_, ctx, [&](pqxx::transaction_base& tx) {
    Params p;
    // The order in which the operands of + bind their values is not fixed by the language. It does
    // not matter here, since each Add returns the placeholder of the very value it bound.
    std::string sql = "INSERT INTO agents (user_id, project_id, name, kind) VALUES (" + p.Add(userID) + ", " +
                      p.AddOrNull(projectID) + "::uuid, " + p.Add(name) + ", " + p.Add(k) +
                      ") RETURNING id::text, user_id::text, project_id::text, name, created_at";
    auto r = OneRow(Exec(tx, sql, p));
    EBPFAgent a;
    a.ID = AsText(r[0]);
    a.UserID = AsText(r[1]);
    a.ProjectID = AsText(r[2]);
    a.Name = AsText(r[3]);
    a.CreatedAt = AsTime(r[4]);
    // RETURNING does not include the kind, so the value just written is copied in; k already has
    // the default applied.
    a.Kind = k;
    return a;
  });
}

// Returns the id of the host's agent with this kind and name, making the row when there is none.
// The first search takes no lock and serves the usual case of a known agent; only a miss pays for
// the transaction. An empty name falls back to the kind, so unnamed agents of one kind on a host
// share a row.
Result<std::string> EBPFRepo::UpsertAgentForHost(const domain::Context& ctx, const std::string& hostID,
                                                 const std::string& userID, const std::string& projectID,
                                                 const std::string& kind, const std::string& name) {
  const std::string n = name.empty() ? kind : name;
  auto find = [&] {
    return Query(*pool_, ctx, [&](pqxx::transaction_base& tx) {
      return AsText(OneRow(Exec(tx, "SELECT id::text FROM agents WHERE host_id = $1 AND kind = $2 AND name = $3 LIMIT 1",
                                hostID, kind, n))[0]);
    });
  };
  // Any failure of the search, not only a missing row, goes on to the transaction, which searches
  // again and reports an error of its own if the database is still failing.
  if (auto id = find()) return id;
  // The name comes with each request: a host holds at most kMaxAgentsPerHost rows, counted with
  // the host's row locked so that requests racing with new names cannot pass the bound together.
  auto inserted = Query(
      *pool_, ctx,
      [&](pqxx::transaction_base& tx) -> std::optional<std::string> {
        Exec(tx, "SELECT 1 FROM hosts WHERE id = $1 FOR UPDATE", hostID);
        // Searched again now that the lock is held: a request that waited here may have been
        // overtaken by one that made the same row. This comes before the count, so a known name
        // still resolves on a host that is already full.
        auto made = Exec(tx, "SELECT id::text FROM agents WHERE host_id = $1 AND kind = $2 AND name = $3", hostID, kind, n);
        if (!made.empty()) return AsText(made[0][0]);
        // The test runs before the insert, so the row that brings the host up to kMaxAgentsPerHost
        // is accepted and the next new name is refused.
        if (AsInt(OneRow(Exec(tx, "SELECT count(*) FROM agents WHERE host_id = $1", hostID))[0]) >= kMaxAgentsPerHost)
          return std::nullopt;
        Params p;
        std::string sql = "INSERT INTO agents (user_id, project_id, host_id, name, kind) VALUES (" + p.Add(userID) +
                          ", " + p.AddOrNull(projectID) + "::uuid, " + p.Add(hostID) + ", " + p.Add(n) + ", " +
                          p.Add(kind) + ") RETURNING id::text";
        return AsText(OneRow(Exec(tx, sql, p))[0]);
      },
      Pool::Mode::Transaction);
  // Two layers are unpacked here: the outer Result carries a database error, while an empty
  // optional inside a success means the host is full. The latter gets its own code,
  // kAgentLimitCode, so callers can tell the two apart.
  if (!inserted) return Fail(inserted.error());
  if (!*inserted) return Fail(Error("host has " + std::to_string(kMaxAgentsPerHost) + " agents already", std::string(kAgentLimitCode)));
  return std::move(**inserted);
}

// Finds or makes an agent that belongs to a project but to no host. When several rows match, the
// most recently seen one wins and rows never seen come last. A new row needs a user, which is
// taken from the project's owner.
Result<std::string> EBPFRepo::UpsertUnattachedAgent(const domain::Context& ctx, const std::string& projectID,
                                                    const std::string& name, const std::string& kind) {
  const std::string n = name.empty() ? kind : name;
  auto find = [&] {
    return Query(*pool_, ctx, [&](pqxx::transaction_base& tx) {
      return AsText(OneRow(Exec(tx,
                                "SELECT id::text FROM agents WHERE project_id = $1 AND name = $2 AND kind = $3 "
                                "AND host_id IS NULL ORDER BY last_seen DESC NULLS LAST LIMIT 1",
                                projectID, n, kind))[0]);
    });
  };
  if (auto id = find()) return id;
  auto owner = Query(*pool_, ctx, [&](pqxx::transaction_base& tx) {
    return AsText(OneRow(Exec(tx, "SELECT user_id::text FROM projects WHERE id = $1", projectID))[0]);
  });
  if (!owner) return Fail(owner.error().Wrap("resolve project user"));
  auto inserted = Query(*pool_, ctx, [&](pqxx::transaction_base& tx) {
    return AsText(OneRow(Exec(tx, "INSERT INTO agents (user_id, project_id, name, kind) VALUES ($1, $2, $3, $4) "
                                  "RETURNING id::text",
                              *owner, projectID, n, kind))[0]);
  });
  if (inserted) return inserted;
  // If the insert failed because another request made the agent in the meantime, this second
  // search returns that row's id. If it finds nothing either, the caller gets the insert's error,
  // which tells more than a failed search.
  if (auto id = find()) return id;
  return inserted;
}

// Attaches only an agent that has no host yet; one already attached keeps its host. SetAgentHostID
// has no such condition and moves the agent whatever its current host.
Status EBPFRepo::LinkAgentToHost(const domain::Context& ctx, const std::string& agentID, const std::string& hostID) {
  return Statement(*pool_, ctx, "UPDATE agents SET host_id = $2 WHERE id = $1 AND host_id IS NULL", agentID, hostID);
}

Status EBPFRepo::SetAgentHostID(const domain::Context& ctx, const std::string& agentID, const std::string& hostID) {
  return Statement(*pool_, ctx, "UPDATE agents SET host_id = $2 WHERE id = $1", agentID, hostID);
}

Result<std::string> EBPFRepo::LookupAgentIDByName(const domain::Context& ctx, const std::string& projectID,
                                                  const std::string& name) {
  // An empty project or name answers with an empty id and success, without a query, so callers
  // must check the id as well as the Result.
  if (projectID.empty() || name.empty()) return std::string();
  return Query(*pool_, ctx, [&](pqxx::transaction_base& tx) {
    return AsText(OneRow(Exec(tx,
                              "SELECT id::text FROM agents WHERE project_id = $1 AND name = $2 "
                              "ORDER BY last_seen DESC NULLS LAST LIMIT 1",
                              projectID, name))[0]);
  });
}

// Prefers a WAF agent when several kinds share the name. A row without a kind counts as "waf" both
// in the ordering and in the answer. In PostgreSQL true sorts after false, so DESC puts the WAF
// rows first, and the latest contact decides among equals.
EBPFRepo::AgentRef EBPFRepo::LookupAgentByName(const domain::Context& ctx, const std::string& projectID,
                                               const std::string& name) {
  if (projectID.empty() || name.empty()) return {};
  auto ref = Query(*pool_, ctx, [&](pqxx::transaction_base& tx) {
    auto r = OneRow(Exec(tx,
                         "SELECT id::text, coalesce(kind, 'waf') FROM agents WHERE project_id = $1 AND name = $2 "
                         "ORDER BY coalesce(kind, 'waf') = 'waf' DESC, last_seen DESC NULLS LAST LIMIT 1",
                         projectID, name));
    return AgentRef{AsText(r[0]), AsText(r[1])};
  });
  // A failed query and an unknown name both give an empty reference; callers cannot tell them
  // apart.
  return ref ? *ref : AgentRef{};
}

Result<EBPFAgent> EBPFRepo::GetAgentByID(const domain::Context& ctx, const std::string& agentID) {
  return Query(*pool_, ctx, [&](pqxx::transaction_base& tx) {
    auto r = OneRow(Exec(tx, "SELECT " + kAgentColumns + ", coalesce(kind, 'ebpf') FROM agents WHERE id = $1", agentID));
    auto a = readAgent(r);
    // Index 6 is the coalesced kind, placed right after the six columns of kAgentColumns. A row
    // without a kind reads as "ebpf".
    a.Kind = AsText(r[6]);
    return a;
  });
}

std::string EBPFRepo::GetAgentHostID(const domain::Context& ctx, const std::string& agentID) {
  auto id = Query(*pool_, ctx, [&](pqxx::transaction_base& tx) {
    return AsText(OneRow(Exec(tx, "SELECT host_id::text FROM agents WHERE id = $1", agentID))[0]);
  });
  // An empty answer may also mean that the query failed, not just that the agent has no host.
  return id ? *id : std::string();
}

std::string EBPFRepo::GetAgentProjectID(const domain::Context& ctx, const std::string& agentID) {
  auto id = Query(*pool_, ctx, [&](pqxx::transaction_base& tx) {
    return AsText(OneRow(Exec(tx, "SELECT project_id::text FROM agents WHERE id = $1", agentID))[0]);
  });
  return id ? *id : std::string();
}

Result<std::vector<AgentWithHostInfo>> EBPFRepo::ListAgentsForUser(const domain::Context& ctx,
                                                                   const std::string& userID,
                                                                   const std::string& projectID,
                                                                   const std::string& kind) {
  Params p;
  std::vector<std::string> where;
  // Each filter that is set adds one condition, and all must hold. With only a project and a kind
  // given, the text becomes WHERE project_id = ... AND kind = ... With all three empty there is no
  // WHERE, and the agents of every user are listed.
  if (!userID.empty()) where.push_back("user_id = " + p.Add(userID));
  if (!projectID.empty()) where.push_back("project_id = " + p.Add(projectID));
  if (!kind.empty()) where.push_back("kind = " + p.Add(kind));
  std::string sql = "SELECT " + kHostInfoColumns + ", proxy_listen_port FROM agents";
  for (size_t i = 0; i < where.size(); ++i) sql += (i == 0 ? " WHERE " : " AND ") + where[i];
  sql += " ORDER BY created_at DESC";
  // Taken once before the query, so all rows are judged online or offline against the same moment.
  TimePoint at = now();
  return Query(*pool_, ctx, [&](pqxx::transaction_base& tx) {
    auto res = Exec(tx, sql, p);
    std::vector<AgentWithHostInfo> out;
    out.reserve(res.size());
    for (const auto& r : res) {
      // The empty last argument makes a row without a kind an error. Such rows can turn up only
      // when no kind filter is set, since a comparison with NULL never matches.
      auto a = readHostInfo(r, at, "");
      a.ProxyListenPort = AsOptInt(r[19]);
      out.push_back(std::move(a));
    }
    return out;
  });
}

// Groups the host's agents by kind, newest first within each. A row without a kind is sorted as
// "host" and also read as "host", so its place in the list agrees with the kind shown.
Result<std::vector<AgentWithHostInfo>> EBPFRepo::ListAgentsByHost(const domain::Context& ctx,
                                                                  const std::string& hostID) {
  TimePoint at = now();
  return Query(*pool_, ctx, [&](pqxx::transaction_base& tx) {
    std::vector<AgentWithHostInfo> out;
    for (const auto& r : Exec(tx,
                              "SELECT " + kHostInfoColumns +
                                  " FROM agents WHERE host_id = $1 ORDER BY coalesce(kind, 'host'), created_at DESC",
                              hostID)) {
      out.push_back(readHostInfo(r, at, "host"));
    }
    return out;
  });
}

// Lists the project's agents other than WAF ones, most recently seen first. In SQL a NULL kind
// compared with <> is neither true nor false, so rows without a kind are left out as well.
Result<std::vector<EBPFAgent>> EBPFRepo::ListAgentsByProject(const domain::Context& ctx,
                                                             const std::string& projectID) {
  return Query(*pool_, ctx, [&](pqxx::transaction_base& tx) {
    return readAgents(Exec(tx,
                           "SELECT " + kAgentColumns +
                               " FROM agents WHERE project_id = $1 AND kind <> 'waf' ORDER BY last_seen DESC NULLS LAST",
                           projectID));
  });
}

Result<std::vector<EBPFAgent>> EBPFRepo::ListNonWAFAgentsByHost(const domain::Context& ctx,
                                                                const std::string& hostID) {
  return Query(*pool_, ctx, [&](pqxx::transaction_base& tx) {
    return readAgents(Exec(tx,
                           "SELECT " + kAgentColumns +
                               " FROM agents WHERE host_id = $1 AND kind <> 'waf' ORDER BY last_seen DESC NULLS LAST",
                           hostID));
  });
}

Result<std::vector<EBPFAgent>> EBPFRepo::ListAgentsByUser(const domain::Context& ctx, const std::string& userID) {
  return Query(*pool_, ctx, [&](pqxx::transaction_base& tx) {
    return readAgents(Exec(
        tx, "SELECT " + kAgentColumns + " FROM agents WHERE user_id = $1 AND kind <> 'waf' ORDER BY created_at DESC",
        userID));
  });
}

Status EBPFRepo::TouchAgentLastSeen(const domain::Context& ctx, const std::string& agentID) {
  return Statement(*pool_, ctx, "UPDATE agents SET last_seen = now() WHERE id = $1", agentID);
}

// Names need not be unique within a project here: every row with this name is marked as seen,
// whatever its kind.
Status EBPFRepo::TouchAgentLastSeenByName(const domain::Context& ctx, const std::string& projectID,
                                          const std::string& name) {
  if (projectID.empty() || name.empty()) return {};
  return Statement(*pool_, ctx, "UPDATE agents SET last_seen = now() WHERE project_id = $1 AND name = $2", projectID,
                   name);
}

// The address is dropped, but the call still counts as a contact and moves last_seen, which keeps
// the agent online.
Status EBPFRepo::UpdateAgentCallbackURL(const domain::Context& ctx, const std::string& agentID,
                                        const std::string& /*url*/) {
  return TouchAgentLastSeen(ctx, agentID);
}

Result<std::string> EBPFRepo::GetAgentCallbackURL(const domain::Context&, const std::string&) { return std::string(); }

// Only builds the statement and binds its values into p; the caller runs it, so it can also be
// part of a larger transaction. An empty hostname or version is bound as NULL, and coalesce then
// keeps the stored one, so a partial report does not erase them. The id is bound first though it
// stands last in the text.
std::string AgentRowFactsUpdate(Params& p, const std::string& agentID, const AgentHostInfoRow& info) {
  std::string id = p.Add(agentID);
  return "UPDATE agents SET " + HostFactsAssignments(p, info) + ", host_updated_at = now(), hostname = coalesce(" +
         p.AddOrNull(info.Hostname) + ", hostname), version = coalesce(" + p.AddOrNull(info.Version) +
         ", version), last_seen = now() WHERE id = " + id;
}

Status EBPFRepo::UpdateAgentHostInfo(const domain::Context& ctx, const std::string& agentID,
                                     const AgentHostInfoRow& info) {
  Params p;
  std::string sql = AgentRowFactsUpdate(p, agentID, info);
  return pool_->Run(ctx, Pool::Mode::Autocommit, [&](pqxx::transaction_base& tx) { Exec(tx, sql, p); });
}

Result<std::string> EBPFRepo::GetAgentHostInfo(const domain::Context& ctx, const std::string& agentID) {
  auto own = Query(*pool_, ctx, [&](pqxx::transaction_base& tx) {
    return AsText(OneRow(Exec(tx, "SELECT host_info::text FROM agents WHERE id = $1", agentID))[0]);
  });
  // Falls through when the agent has no document of its own and also when the first query failed.
  // The answer is then the document of the most recently seen "host" agent in the same project. An
  // agent without a project gets no such substitute, since comparing with a NULL project matches
  // nothing.
  if (own && !own->empty()) return own;
  return Query(*pool_, ctx, [&](pqxx::transaction_base& tx) {
    return AsText(OneRow(Exec(tx,
                              "SELECT host_info::text FROM agents WHERE kind = 'host' AND host_info IS NOT NULL "
                              "AND project_id = (SELECT project_id FROM agents WHERE id = $1) "
                              "ORDER BY last_seen DESC NULLS LAST LIMIT 1",
                              agentID))[0]);
  });
}

// The user id is part of the condition, so a user can delete only their own agents. An agent of
// someone else and one that does not exist give the same no-rows error.
Status EBPFRepo::DeleteAgent(const domain::Context& ctx, const std::string& agentID, const std::string& userID) {
  auto n = StatementCount(*pool_, ctx, "DELETE FROM agents WHERE id = $1 AND user_id = $2", agentID, userID);
  if (!n) return Fail(n.error());
  if (*n == 0) return Fail(NoRowsError());
  return {};
}

Status EBPFRepo::DeleteAgentOfProject(const domain::Context& ctx, const std::string& agentID,
                                      const std::string& projectID) {
  Params p;
  // IS NOT DISTINCT FROM treats two NULLs as equal: an empty projectID is bound as NULL and
  // matches agents without a project, where a plain = would match none. The uuid cast gives that
  // NULL a type.
  std::string sql = "DELETE FROM agents WHERE id = " + p.Add(agentID) + " AND project_id IS NOT DISTINCT FROM " +
                    p.AddOrNull(projectID) + "::uuid";
  auto n = StatementCount(*pool_, ctx, sql, p);
  if (!n) return Fail(n.error());
  if (*n == 0) return Fail(NoRowsError());
  return {};
}

Status EBPFRepo::DeleteUnattachedAgentsByHostname(const domain::Context& ctx, const std::string& projectID,
                                                  const std::string& hostname) {
  // Without both values nothing is deleted and the call succeeds. Agents attached to a host are
  // spared by the host_id condition even when project and hostname match.
  if (projectID.empty() || hostname.empty()) return {};
  return Statement(*pool_, ctx, "DELETE FROM agents WHERE project_id = $1 AND hostname = $2 AND host_id IS NULL",
                   projectID, hostname);
}

// ---- desired state ----

EBPFRepo::DesiredState EBPFRepo::GetDesiredState(const domain::Context& ctx, const std::string& agentID) {
  auto doc = Query(*pool_, ctx, [&](pqxx::transaction_base& tx) {
    return AsText(OneRow(Exec(tx, "SELECT desired_state::text FROM agents WHERE id = $1", agentID))[0]);
  });
  DesiredState out;
  // Three outcomes: Err set when the read failed, Document set when a state is stored, and neither
  // when the stored state is empty. Check Err first, or a failed read looks like an agent with no
  // desired state.
  if (!doc) out.Err = doc.error();
  else if (!doc->empty()) out.Document = std::move(*doc);
  return out;
}

// Replaces the whole document without looking at the current one. To change part of it use
// UpdateDesiredState, which keeps other writers out between the read and the write. Text that is
// not valid JSON fails at the cast.
Status EBPFRepo::SetDesiredState(const domain::Context& ctx, const std::string& agentID, const std::string& document) {
  return Statement(*pool_, ctx, "UPDATE agents SET desired_state = $2::json WHERE id = $1", agentID, document);
}

// Runs change on the stored document and writes back what it returns. An error from change, or an
// empty optional meaning nothing to do, leaves the row as it was. The answer is the new text, or
// an empty optional when nothing was written. The row stays locked while change runs, so other
// writers of this agent wait for it and it should be quick.
Result<std::optional<std::string>> EBPFRepo::UpdateDesiredState(
    const domain::Context& ctx, const std::string& agentID,
    const std::function<Result<std::optional<std::string>>(const std::string& current)>& change) {
  std::optional<Error> changeErr;
  auto stored = Query(
      *pool_, ctx,
      [&](pqxx::transaction_base& tx) -> std::optional<std::string> {
        auto rows = Exec(tx, "SELECT desired_state::text FROM agents WHERE id = $1 FOR UPDATE", agentID);
        std::string current = rows.empty() ? std::string() : AsText(rows[0][0]);
        // An agent with no state yet is shown to change as an empty JSON object, so the callback
        // never has to parse empty text.
        if (current.empty()) current = "{}";
        auto next = change(current);
        if (!next) {
          changeErr = next.error();
          return std::nullopt;
        }
        if (!*next) return std::nullopt;
        Exec(tx, "UPDATE agents SET desired_state = $2::json WHERE id = $1", agentID, **next);
        return std::move(*next);
      },
      Pool::Mode::Transaction);
  // Must be looked at before stored: when change fails, the transaction itself still ends normally
  // with an empty optional, which would otherwise read as a successful call with nothing to do.
  if (changeErr) return Fail(*changeErr);
  return stored;
}

// ---- trace policies ----

Result<std::string> EBPFRepo::UpsertTracePolicy(const domain::Context& ctx, const TracePolicyRow& row) {
  if (row.PolicyID) {
    Params p;
    std::string agent = p.Add(row.AgentID), policy = p.Add(*row.PolicyID);
    auto values = addPolicyValues(p, row);
    std::string sql = "UPDATE ebpf_trace_policies SET ";
    // Each assignment ends with a comma, which is why updated_at must close the list.
    for (size_t i = 0; i < values.size(); ++i) sql += std::string(kPolicyValueColumns[i]) + " = " + values[i] + ", ";
    sql += "updated_at = now() WHERE agent_id = " + agent + " AND policy_id = " + policy + " RETURNING id::text";
    auto updated = Query(*pool_, ctx, [&](pqxx::transaction_base& tx) { return AsText(OneRow(Exec(tx, sql, p))[0]); });
    // Only "no such row" leads on to the insert. Any other error is returned, since inserting
    // after a failed update could make a second row for the same policy.
    if (updated || !IsNoRows(updated.error())) return updated;
  }
  Params p;
  std::string sql = policyInsert(p, row, p.Add(row.PolicyID) + "::integer") + " RETURNING id::text";
  return Query(*pool_, ctx, [&](pqxx::transaction_base& tx) { return AsText(OneRow(Exec(tx, sql, p))[0]); });
}

Result<int64_t> EBPFRepo::CreateTracePolicy(const domain::Context& ctx, const TracePolicyRow& row) {
  return Query(
      *pool_, ctx,
      [&](pqxx::transaction_base& tx) {
        // Numbers are handed out per agent, so the agent's row serves as the lock: two calls for
        // one agent cannot both read the same maximum. Locking the policies would not do, as an
        // agent's first policy has no row to lock. OneRow also turns an unknown agent into an
        // error here.
        OneRow(Exec(tx, "SELECT 1 FROM agents WHERE id = $1 FOR UPDATE", row.AgentID));
        // With 7 as the highest number the new policy gets 8, and with no policies it gets 1. Once
        // the highest one is deleted, its number is given out again.
        int64_t id = AsInt(OneRow(Exec(tx,
                                       "SELECT COALESCE(MAX(policy_id), 0) + 1 FROM ebpf_trace_policies "
                                       "WHERE agent_id = $1",
                                       row.AgentID))[0]);
        Params p;
        Exec(tx, policyInsert(p, row, p.Add(id)), p);
        return id;
      },
      Pool::Mode::Transaction);
}

Result<std::vector<TracePolicyRow>> EBPFRepo::ListTracePoliciesByAgent(const domain::Context& ctx,
                                                                       const std::string& agentID) {
  return Query(*pool_, ctx, [&](pqxx::transaction_base& tx) {
    std::vector<TracePolicyRow> out;
    for (const auto& r : Exec(tx,
                              "SELECT " + kPolicyColumns +
                                  " FROM ebpf_trace_policies WHERE agent_id = $1 "
                                  "ORDER BY policy_id ASC NULLS LAST, created_at",
                              agentID)) {
      out.push_back(readPolicy(r));
    }
    return out;
  });
}

// Only a look at the next number: nothing is locked or reserved, so two calls with no insert
// between them give the same answer. A failed query answers 1, the same as an agent without
// policies. CreateTracePolicy picks the number and inserts in one step.
int64_t EBPFRepo::NextTracePolicyID(const domain::Context& ctx, const std::string& agentID) {
  auto next = Query(*pool_, ctx, [&](pqxx::transaction_base& tx) {
    return AsInt(OneRow(Exec(tx, "SELECT coalesce(max(policy_id), 0) + 1 FROM ebpf_trace_policies WHERE agent_id = $1",
                             agentID))[0]);
  });
  return next ? *next : 1;
}

Status EBPFRepo::DeleteTracePolicyByPolicyID(const domain::Context& ctx, const std::string& agentID,
                                             int64_t policyID) {
  return Statement(*pool_, ctx, "DELETE FROM ebpf_trace_policies WHERE agent_id = $1 AND policy_id = $2", agentID,
                   policyID);
}

Result<int64_t> EBPFRepo::CountTracePolicies(const domain::Context& ctx, const std::string& agentID) {
  return Query(*pool_, ctx, [&](pqxx::transaction_base& tx) {
    return AsInt(OneRow(Exec(tx, "SELECT count(*) FROM ebpf_trace_policies WHERE agent_id = $1", agentID))[0]);
  });
}

// Addressed by the row's own id, because policy_id is among the columns being rewritten and cannot
// identify the row.
Status EBPFRepo::UpdateTracePolicyAfterResync(const domain::Context& ctx, const std::string& rowID, int64_t policyID,
                                              bool kernelEnforce, bool kernelEnforceRequested, bool autoDowngraded,
                                              const std::string& enforcementMode) {
  return Statement(*pool_, ctx,
                   "UPDATE ebpf_trace_policies SET policy_id = $2, kernel_enforce = $3, kernel_enforce_requested = $4, "
                   "auto_downgraded = $5, enforcement_mode = $6, updated_at = now() WHERE id = $1",
                   rowID, policyID, kernelEnforce, kernelEnforceRequested, autoDowngraded, enforcementMode);
}

Status EBPFRepo::UpdateTracePolicyHitCounts(const domain::Context& ctx, const std::string& agentID,
                                            const std::map<uint32_t, uint64_t>& counts) {
  // Stores totals, replacing the old counter, whereas IncrementTracePolicyHitCount adds to it. The
  // policies are written one at a time in ascending id order, and the first error stops the loop,
  // so those after it keep their old counts.
  for (const auto& [policyID, count] : counts) {
    auto st = Statement(*pool_, ctx,
                        "UPDATE ebpf_trace_policies SET hit_count = $3, updated_at = now() "
                        "WHERE agent_id = $1 AND policy_id = $2",
                        agentID, policyID, count);
    if (!st) return st;
  }
  return {};
}

Status EBPFRepo::IncrementTracePolicyHitCount(const domain::Context& ctx, const std::string& agentID,
                                              int64_t policyID, const std::string& policyName, int64_t delta) {
  auto n = StatementCount(*pool_, ctx,
                          "UPDATE ebpf_trace_policies SET hit_count = hit_count + $3, updated_at = now() "
                          "WHERE agent_id = $1 AND policy_id = $2",
                          agentID, policyID, delta);
  if (!n) return Fail(n.error());
  // Reaching zero rows means the agent has no policy under this number. Without a name there is
  // nothing more to search by, and the hits are dropped without an error.
  if (*n > 0 || policyName.empty()) return {};
  // A policy the agent numbered on its own is found by its name and takes the agent's number.
  return Statement(*pool_, ctx,
                   "UPDATE ebpf_trace_policies SET hit_count = hit_count + $3, policy_id = $2, updated_at = now() "
                   "WHERE agent_id = $1 AND name = $4",
                   agentID, policyID, delta, policyName);
}

}  // namespace quarn::repository
