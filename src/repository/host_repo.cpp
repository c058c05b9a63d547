/*
 * Keeps hosts and their keys in the hosts table, and keeps the process-wide memory of verified
 * keys in step with it. VerifyKey fills that memory, while RotateKey, Revoke, Delete and the purge
 * of expired keys run their statement first and then drop what it made stale. A host's status
 * moves to online on contact, to offline by MarkOfflineStale, to pending by RotateKey and to
 * revoked by Revoke. A change to how keys or statuses are stored must keep the SQL, the memory and
 * these transitions in agreement.
 */
#include "repository/host_repo.h"

#include <nlohmann/json.hpp>

#include "keyauth/host_key.h"
#include "repository/host_facts_sql.h"
#include "repository/sql.h"
#include "repository/verified_host_keys.h"

namespace quarn::repository {

namespace {

// readHost takes these columns by position, so a column added or moved here must be changed there
// as well.
const std::string kHostColumns =
    "id::text, user_id::text, project_id::text, name, labels::text, host_key_prefix, status, host_info::text, "
    "host_os, host_os_version, host_kernel, host_arch, host_cpu_count, host_memory, host_virt, host_boot_time, "
    "last_seen, created_at, revoked_at";

// Labels that are not an object of texts are left empty rather than failing the read.
std::map<std::string, std::string> decodeLabels(const std::string& text) {
  std::map<std::string, std::string> out;
  if (text.empty()) return out;
  // With exceptions off, malformed text parses to a discarded value, which is not an object and so
  // ends as empty labels.
  auto j = nlohmann::json::parse(text, nullptr, false);
  if (!j.is_object()) return out;
  for (auto& [k, v] : j.items()) {
    // One value that is not a text drops the whole set: {"a":"x","b":1} gives no labels at all,
    // not just "a".
    if (!v.is_string()) return {};
    out[k] = v.get<std::string>();
  }
  return out;
}

std::string encodeLabels(const std::map<std::string, std::string>& labels) {
  nlohmann::json j = nlohmann::json::object();
  for (const auto& [k, v] : labels) j[k] = v;
  // Bytes that are not valid UTF-8 become the replacement character; the default handler would
  // throw here.
  return j.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

Host readHost(const pqxx::row& r) {
  Host h;
  h.ID = AsText(r[0]);
  h.UserID = AsText(r[1]);
  h.ProjectID = AsText(r[2]);
  h.Name = AsText(r[3]);
  h.Labels = decodeLabels(AsText(r[4]));
  h.HostKeyPrefix = AsText(r[5]);
  h.Status = AsText(r[6]);
  h.HostInfoRaw = AsText(r[7]);
  h.HostOS = AsText(r[8]);
  h.HostOSVer = AsText(r[9]);
  h.HostKernel = AsText(r[10]);
  h.HostArch = AsText(r[11]);
  h.HostCPUs = AsInt(r[12]);
  h.HostMemory = AsInt(r[13]);
  h.HostVirt = AsText(r[14]);
  h.HostBoot = AsOptTime(r[15]);
  h.LastSeen = AsOptTime(r[16]);
  h.CreatedAt = AsTime(r[17]);
  h.RevokedAt = AsOptTime(r[18]);
  return h;
}

// Keys verified a moment ago, shared by the whole process (see VerifiedHostKeys).
VerifiedHostKeys& verified() { return VerifiedHostKeys::Shared(); }

// Any other status stays as it is, so a heartbeat cannot bring a revoked host back. A host set to
// pending by RotateKey goes online again at its next contact.
const char* kOnlineOnContact = "CASE WHEN status IN ('pending', 'offline') THEN 'online' ELSE status END";
const std::string kTouchHost =
    std::string("UPDATE hosts SET last_seen = now(), status = ") + kOnlineOnContact + " WHERE id = $1";

}  // namespace

Result<NewHost> HostRepo::Create(const domain::Context& ctx, const std::string& userID, const std::string& projectID,
                                 const std::string& name, const std::map<std::string, std::string>& labels) {
  // argon2 costs 64 MiB and tens of milliseconds: done before a connection is borrowed
  auto key = keyauth::Generate();
  if (!key) return Fail(key.error());
  return Query(*pool_, ctx, [&](pqxx::transaction_base& tx) {
    // The insert names no status or creation time, so RETURNING reads back what the database
    // filled in.
    auto r = OneRow(Exec(tx,
                         "INSERT INTO hosts (user_id, project_id, name, labels, host_key_prefix, host_key_hash) "
                         "VALUES ($1, $2, $3, $4::jsonb, $5, $6) "
                         "RETURNING id::text, user_id::text, project_id::text, name, host_key_prefix, status, created_at",
                         userID, projectID, name, encodeLabels(labels), key->Prefix, key->Hash));
    NewHost out;
    out.Record.ID = AsText(r[0]);
    out.Record.UserID = AsText(r[1]);
    out.Record.ProjectID = AsText(r[2]);
    out.Record.Name = AsText(r[3]);
    out.Record.HostKeyPrefix = AsText(r[4]);
    out.Record.Status = AsText(r[5]);
    out.Record.CreatedAt = AsTime(r[6]);
    out.Record.Labels = labels;
    // The row holds just the prefix and the hash, so this result is the one place the caller can
    // get the full key from.
    out.Key = key->Key;
    return out;
  });
}

Result<std::string> HostRepo::RotateKey(const domain::Context& ctx, const std::string& hostID) {
  auto key = keyauth::Generate();
  if (!key) return Fail(key.error());
  // The right-hand sides of an UPDATE see the old row, so the previous-key columns receive the old
  // key although the same statement replaces it. There is room for one previous key: a second
  // rotation within the 600 seconds overwrites it, and the key from before the first rotation
  // stops working at once. RETURNING lets OneRow turn an update that matched no host into an
  // error.
  auto st = pool_->Run(ctx, Pool::Mode::Autocommit, [&](pqxx::transaction_base& tx) {
    OneRow(Exec(tx,
                "UPDATE hosts SET prev_host_key_prefix = host_key_prefix, prev_host_key_hash = host_key_hash, "
                "prev_host_key_expires_at = now() + interval '600 seconds', host_key_prefix = $2, "
                "host_key_hash = $3, status = 'pending' "
                "WHERE id = $1 AND status <> 'revoked' RETURNING id",
                hostID, key->Prefix, key->Hash));
  });
  // the old key is now the previous one, with a grace time of its own
  verified().DropHost(hostID);
  if (!st) return Fail(st.error());
  return key->Key;
}

Status HostRepo::Revoke(const domain::Context& ctx, const std::string& hostID) {
  auto st = Statement(*pool_, ctx, "UPDATE hosts SET status = 'revoked', revoked_at = now() WHERE id = $1", hostID);
  // Dropped after the statement and whatever its result: a statement reported as failed may still
  // have taken effect, and forgetting a key costs no more than a new look-up.
  verified().DropHost(hostID);
  return st;
}

Status HostRepo::Delete(const domain::Context& ctx, const std::string& hostID) {
  auto st = Statement(*pool_, ctx, "DELETE FROM hosts WHERE id = $1", hostID);
  verified().DropHost(hostID);
  return st;
}

Result<Host> HostRepo::VerifyKey(const domain::Context& ctx, const std::string& key) {
  // Text that does not have the form of a host key is refused before the database or a costly
  // derivation is involved.
  if (!keyauth::IsHostKey(key)) return Fail(std::string(kHostKeyInvalid));
  std::string prefix = keyauth::ShortPrefix(key);
  if (prefix.empty()) return Fail(std::string(kHostKeyInvalid));  // no row has an empty prefix

  // A key verified a moment ago is accepted from memory; one verified earlier costs the row's
  // look-up, and a derivation only when the row's hash is not the one it matched. Failures are
  // not remembered.
  auto tag = keyauth::TagKey(key);
  // Taken before the row is read and handed to Store with the outcome. Taken after the query, it
  // could not reveal that a host was dropped while the query ran.
  auto generation = verified().Generation();
  auto known = verified().Find(tag);
  if (known && VerifiedHostKeys::clock::now() < known->freshUntil) return std::move(known->host);

  struct Candidate {
    Host host;
    std::string prefix, hash, prevPrefix, prevHash;
    bool prevValid = false;
    // Computed by the database, whose clock also set the expiry, so a different clock on this
    // machine does not lengthen or shorten the grace period.
    double prevSecondsLeft = 0;
  };
  // Every host holding the prefix is examined: two hosts may share one (20 bits), and each
  // must still be able to sign in.
  auto rows = Query(*pool_, ctx, [&](pqxx::transaction_base& tx) {
    // A previous prefix counts only while its grace period runs, and revoked hosts are left out
    // altogether. The reads below go by column position.
    auto res = Exec(tx,
                    "SELECT id::text, user_id::text, project_id::text, name, labels::text, host_key_prefix, status, "
                    "last_seen, created_at, host_key_hash, prev_host_key_prefix, prev_host_key_hash, "
                    "coalesce(prev_host_key_expires_at > now(), false), "
                    "coalesce(extract(epoch FROM prev_host_key_expires_at - now())::float8, 0) "
                    "FROM hosts WHERE status <> 'revoked' AND (host_key_prefix = $1 OR "
                    "(prev_host_key_prefix = $1 AND prev_host_key_expires_at > now())) "
                    "ORDER BY created_at, id",
                    prefix);
    std::vector<Candidate> out;
    for (const auto& r : res) {
      Candidate c;
      c.host.ID = AsText(r[0]);
      c.host.UserID = AsText(r[1]);
      c.host.ProjectID = AsText(r[2]);
      c.host.Name = AsText(r[3]);
      c.host.Labels = decodeLabels(AsText(r[4]));
      c.host.HostKeyPrefix = AsText(r[5]);
      c.host.Status = AsText(r[6]);
      c.host.LastSeen = AsOptTime(r[7]);
      c.host.CreatedAt = AsTime(r[8]);
      c.prefix = c.host.HostKeyPrefix;
      c.hash = AsText(r[9]);
      c.prevPrefix = AsText(r[10]);
      c.prevHash = AsText(r[11]);
      c.prevValid = AsBool(r[12]);
      c.prevSecondsLeft = r[13].as<double>();
      out.push_back(std::move(c));
    }
    return out;
  });
  if (!rows) return Fail(rows.error());
  // The connection is back in the pool before the derivations run. A hash stored under another
  // prefix cannot match this key, so it is not derived. A hash this very key matched before
  // matches it still.
  auto matches = [&](const Candidate& c, const std::string& hash) {
    // Both the host and the stored hash must be the remembered ones. After a rotation the current
    // hash differs, so it is derived afresh, while the old hash, now in the previous column, still
    // matches without a derivation.
    if (known && known->host.ID == c.host.ID && known->matchedHash == hash) return true;
    return keyauth::Verify(key, hash);
  };
  for (auto& c : *rows) {
    if (c.prefix == prefix && matches(c, c.hash)) {
      // The current key has no grace period to run out, hence the longest duration; the false
      // marks it as not being a previous key.
      verified().Store(tag, c.host, c.hash, false, VerifiedHostKeys::clock::duration::max(), generation);
      return std::move(c.host);
    }
    if (c.prevValid && !c.prevHash.empty() && c.prevPrefix == prefix && matches(c, c.prevHash)) {
      // The remembered entry is given the time the old key has left: 480 seconds after a rotation
      // that is 600 - 480 = 120 seconds.
      auto graceLeft = std::chrono::duration_cast<VerifiedHostKeys::clock::duration>(
          std::chrono::duration<double>(std::max(c.prevSecondsLeft, 0.0)));
      verified().Store(tag, c.host, c.prevHash, true, graceLeft, generation);
      return std::move(c.host);
    }
  }
  // An unknown prefix, a wrong key, an expired one and a revoked host all end in this same text. A
  // database failure has already returned its own error above.
  return Fail(std::string(kHostKeyInvalid));
}

// The cleared keys are forgotten too.
Result<int64_t> HostRepo::PurgeExpiredPrevKeys(const domain::Context& ctx) {
  // The ids come back from the update itself, so exactly the hosts whose previous key was cleared
  // are dropped from memory, and their number is the result.
  auto cleared = Query(*pool_, ctx, [&](pqxx::transaction_base& tx) {
    std::vector<std::string> ids;
    for (const auto& r : Exec(tx,
                              "UPDATE hosts SET prev_host_key_prefix = NULL, prev_host_key_hash = NULL, "
                              "prev_host_key_expires_at = NULL "
                              "WHERE prev_host_key_expires_at IS NOT NULL AND prev_host_key_expires_at <= now() "
                              "RETURNING id::text"))
      ids.push_back(AsText(r[0]));
    return ids;
  });
  if (!cleared) return Fail(cleared.error());
  for (const auto& id : *cleared) verified().DropPrevious(id);
  return static_cast<int64_t>(cleared->size());
}

// Only online hosts change, so pending and revoked ones keep their status. An online host with no
// last_seen counts as stale. One last seen 95 seconds ago is marked, one seen 80 seconds ago has
// to wait for a later pass.
Result<int64_t> HostRepo::MarkOfflineStale(const domain::Context& ctx) {
  return StatementCount(*pool_, ctx,
                        "UPDATE hosts SET status = 'offline' WHERE status = 'online' "
                        "AND (last_seen IS NULL OR last_seen < now() - interval '90 seconds')");
}

Result<std::optional<TimePoint>> HostRepo::GetLastSeenByID(const domain::Context& ctx, const std::string& hostID) {
  return Query(*pool_, ctx, [&](pqxx::transaction_base& tx) {
    // An unknown host is an error from OneRow, whereas a host that was never seen gives an empty
    // time without an error.
    return AsOptTime(OneRow(Exec(tx, "SELECT last_seen FROM hosts WHERE id = $1", hostID))[0]);
  });
}

Status HostRepo::TouchHeartbeat(const domain::Context& ctx, const std::string& hostID) {
  return Statement(*pool_, ctx, kTouchHost, hostID);
}

Status HostRepo::TouchHostAndAgent(const domain::Context& ctx, const std::string& hostID, const std::string& agentID) {
  // the host's row first, as every writer of both takes them; liveness is rewritten within
  // seconds, so its commit does not wait for the WAL flush (still atomic and seen at once)
  return pool_->Run(ctx, Pool::Mode::Transaction, [&](pqxx::transaction_base& tx) {
    // SET LOCAL ends with the transaction, so the pooled connection goes back with its usual
    // setting. It needs the Transaction mode: outside a transaction block it has no effect.
    Exec(tx, "SET LOCAL synchronous_commit = off");
    Exec(tx, kTouchHost, hostID);
    Exec(tx, "UPDATE agents SET last_seen = now() WHERE id = $1", agentID);
  });
}

// Every fact column is overwritten, so a fact missing from a new report clears the stored one.
// Each placeholder is the one returned for its own value, so numbers and values stay paired
// whatever the order in the text. The raw document must be valid JSON, or the jsonb cast fails the
// whole update.
std::string HostFactsAssignments(Params& p, const AgentHostInfoRow& info) {
  auto orNull = [](int64_t v) { return v == 0 ? std::nullopt : std::optional<int64_t>(v); };
  return "host_info = " + p.Add(info.Raw) + "::jsonb, host_os = " + p.AddOrNull(info.OS) +
         ", host_os_version = " + p.AddOrNull(info.OSVersion) + ", host_kernel = " + p.AddOrNull(info.Kernel) +
         ", host_arch = " + p.AddOrNull(info.Arch) + ", host_virt = " + p.AddOrNull(info.VirtType) +
         ", host_cpu_count = " + p.Add(orNull(info.CPUCount)) + "::integer, host_memory = " +
         p.Add(orNull(info.MemoryTotal)) + "::bigint, host_boot_time = " +
         (info.BootUnix > 0 ? "to_timestamp(" + p.Add(info.BootUnix) + "::bigint)" : std::string("NULL"));
}

std::string HostRowFactsUpdate(Params& p, const std::string& hostID, const AgentHostInfoRow& info) {
  // Added before the facts, so with empty parameters the id is $1 and the facts start at $2. The
  // returned placeholder is used in the WHERE clause because p may already hold values of other
  // statements.
  std::string id = p.Add(hostID);
  return "UPDATE hosts SET " + HostFactsAssignments(p, info) + ", last_seen = now(), status = " + kOnlineOnContact +
         " WHERE id = " + id;
}

Status HostRepo::UpdateHostInfo(const domain::Context& ctx, const std::string& hostID, const AgentHostInfoRow& info) {
  Params p;
  std::string sql = HostRowFactsUpdate(p, hostID, info);
  return pool_->Run(ctx, Pool::Mode::Autocommit, [&](pqxx::transaction_base& tx) { Exec(tx, sql, p); });
}

Result<std::vector<Host>> HostRepo::ListByProject(const domain::Context& ctx, const std::string& projectID) {
  return Query(*pool_, ctx, [&](pqxx::transaction_base& tx) {
    std::vector<Host> out;
    // Revoked hosts are listed too, unlike in GetByName and CountByProject.
    for (const auto& r : Exec(tx, "SELECT " + kHostColumns + " FROM hosts WHERE project_id = $1 ORDER BY created_at DESC",
                              projectID)) {
      out.push_back(readHost(r));
    }
    return out;
  });
}

// The project is part of the condition, so a host of another project gives the same no-rows error
// as an unknown id.
Result<Host> HostRepo::GetByID(const domain::Context& ctx, const std::string& projectID, const std::string& hostID) {
  return Query(*pool_, ctx, [&](pqxx::transaction_base& tx) {
    return readHost(
        OneRow(Exec(tx, "SELECT " + kHostColumns + " FROM hosts WHERE project_id = $1 AND id = $2", projectID, hostID)));
  });
}

Result<std::optional<Host>> HostRepo::GetByName(const domain::Context& ctx, const std::string& projectID,
                                                const std::string& name) {
  if (projectID.empty() || name.empty()) return std::optional<Host>();
  return Query(*pool_, ctx, [&](pqxx::transaction_base& tx) {
    // Revoked hosts are passed over, so a name held only by one reads as absent here, though
    // GetByID still finds that host.
    auto r = Exec(tx,
                  "SELECT " + kHostColumns +
                      " FROM hosts WHERE project_id = $1 AND name = $2 AND status <> 'revoked' LIMIT 1",
                  projectID, name);
    return r.empty() ? std::optional<Host>() : std::optional<Host>(readHost(r[0]));
  });
}

Result<int64_t> HostRepo::CountByProject(const domain::Context& ctx, const std::string& projectID) {
  return Query(*pool_, ctx, [&](pqxx::transaction_base& tx) {
    // An aggregate without grouping yields one row even when nothing matches, so a project without
    // hosts gives 0 and not the no-rows error.
    return AsInt(OneRow(Exec(tx, "SELECT count(*) FROM hosts WHERE project_id = $1 AND status <> 'revoked'",
                             projectID))[0]);
  });
}

}  // namespace quarn::repository
