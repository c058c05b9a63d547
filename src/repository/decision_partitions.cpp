/*
 * Keeps waf_decisions split into daily partitions and clears out what has outlived the retention.
 * The partition list read from the PostgreSQL catalogue drives a pass: days without a partition
 * get one, then expired partitions are dropped, then old rows of the default partition are
 * deleted. Each change has its own transaction, and a failed one is noted in the pass result while
 * the rest goes on. The loop at the end repeats passes and logs their results.
 */
#include "repository/decision_partitions.h"

#include <algorithm>
#include <cstdio>
#include <stdexcept>

#include "common/log.h"
#include "repository/sql.h"

namespace quarn::repository {

namespace {

// A maintenance step waits this long for its locks at most, so that it never stalls the writers
// and readers queued behind it; a step that gives up is made again at the next pass.
void limitLockWait(pqxx::transaction_base& tx) { tx.exec("SET LOCAL lock_timeout = '5s'"); }

TimePoint startOfDay(TimePoint t) { return std::chrono::floor<std::chrono::days>(t); }

// The month and day are padded with zeros, month 3 becoming 03, so the names sort in day order.
std::string dayName(TimePoint day) {
  std::chrono::year_month_day ymd{std::chrono::floor<std::chrono::days>(day)};
  char buf[32];
  std::snprintf(buf, sizeof buf, "waf_decisions_p%04d%02u%02u", static_cast<int>(ymd.year()),
                static_cast<unsigned>(ymd.month()), static_cast<unsigned>(ymd.day()));
  return buf;
}

// Compares half-open ranges: a partition ending at the midnight where the day starts does not
// overlap it. A missing bound counts as unbounded, so the default partition, which has neither,
// must be ruled out first or it would seem to cover every day and none would be made.
bool overlaps(const DecisionPartition& p, TimePoint from, TimePoint to) {
  if (p.Default) return false;
  return (!p.From || *p.From < to) && (!p.To || from < *p.To);
}

}  // namespace

Result<std::vector<DecisionPartition>> ListDecisionPartitions(Pool& pool, const domain::Context& ctx) {
  return Query(pool, ctx, [&](pqxx::transaction_base& tx) {
    auto kind = tx.exec("SELECT relkind FROM pg_class WHERE oid = to_regclass('waf_decisions')");
    // to_regclass gives null for a table that does not exist, which leaves no row here; 'p' is the
    // relkind of a partitioned table.
    if (kind.empty() || AsText(kind[0][0]) != "p")
      throw std::runtime_error("waf_decisions is not partitioned (the migrations are not applied)");
    std::vector<DecisionPartition> out;
    // The bounds as the server prints them, cut out and read back as timestamps in this session.
    auto rows = tx.exec(
        "SELECT c.relname, b.text = 'DEFAULT', (regexp_match(b.text, 'FROM \\(''([^'']*)''\\)'))[1]::timestamptz, "
        "(regexp_match(b.text, 'TO \\(''([^'']*)''\\)'))[1]::timestamptz "
        "FROM pg_inherits i JOIN pg_class c ON c.oid = i.inhrelid, "
        "LATERAL (SELECT pg_get_expr(c.relpartbound, c.oid) AS text) b "
        "WHERE i.inhparent = 'waf_decisions'::regclass");
    for (const auto& r : rows) {
      DecisionPartition p;
      p.Name = AsText(r[0]);
      p.Default = AsBool(r[1]);
      // Null when the bound text has no quoted value there, as with DEFAULT, MINVALUE or MAXVALUE.
      p.From = AsOptTime(r[2]);
      p.To = AsOptTime(r[3]);
      out.push_back(std::move(p));
    }
    return out;
  });
}

DecisionRetentionPass MaintainDecisionPartitions(Pool& pool, const domain::Context& ctx, std::chrono::days retention,
                                                 TimePoint now) {
  DecisionRetentionPass pass;
  auto listed = ListDecisionPartitions(pool, ctx);
  if (!listed) {
    pass.Failures.push_back(listed.error().Wrap("list decision partitions"));
    return pass;
  }
  auto parts = std::move(*listed);
  const DecisionPartition* def = nullptr;
  for (const auto& p : parts)
    if (p.Default) def = &p;
  // Copied out because def points into parts, which may reallocate when new partitions are added
  // below.
  std::string defaultName = def ? def->Name : "";

  TimePoint today = startOfDay(now);
  for (int i = 0; i <= kDecisionDaysAhead; ++i) {
    TimePoint from = today + std::chrono::days(i), to = from + std::chrono::days(1);
    // Tests ranges and not names, since PostgreSQL refuses a partition that overlaps another.
    if (std::any_of(parts.begin(), parts.end(), [&](const auto& p) { return overlaps(p, from, to); })) continue;
    std::string name = dayName(from);
    int64_t moved = 0;
    // Create, move and attach share one transaction, so a failure in any of them leaves the moved
    // rows in the default partition. The count joins the pass total only after success.
    auto st = pool.Run(ctx, Pool::Mode::Transaction, [&](pqxx::transaction_base& tx) {
      limitLockWait(tx);
      std::string lo = tx.quote(TimestampParam(from)), hi = tx.quote(TimestampParam(to));
      // Made beside the table and attached: attaching takes a weaker lock than creating a
      // partition in place, and rows the default partition holds for the day must move first.
      tx.exec("CREATE TABLE " + tx.quote_name(name) + " (LIKE waf_decisions)");
      if (!defaultName.empty()) {
        // the new table has the parent's columns in the parent's order
        moved = tx.exec("WITH moved AS (DELETE FROM " + tx.quote_name(defaultName) + " WHERE recorded_at >= " + lo +
                        " AND recorded_at < " + hi + " RETURNING *) INSERT INTO " + tx.quote_name(name) +
                        " SELECT * FROM moved")
                    .affected_rows();
      }
      tx.exec("ALTER TABLE waf_decisions ATTACH PARTITION " + tx.quote_name(name) + " FOR VALUES FROM (" + lo +
              ") TO (" + hi + ")");
    });
    if (!st) {
      pass.Failures.push_back(st.error().Wrap("create decision partition " + name));
      continue;
    }
    pass.Created.push_back(name);
    pass.Moved += moved;
    parts.push_back(DecisionPartition{name, false, from, to});
  }

  // With a retention of 30 days and now at 10:00 UTC, the cutoff is 10:00 thirty days ago. The
  // partition of the day before that ended at midnight and goes; that day's own partition ends 14
  // hours after the cutoff and stays.
  TimePoint cutoff = now - retention;
  for (const auto& p : parts) {
    if (p.Default || !p.To || *p.To > cutoff) continue;
    auto st = pool.Run(ctx, Pool::Mode::Transaction, [&](pqxx::transaction_base& tx) {
      limitLockWait(tx);
      tx.exec("DROP TABLE " + tx.quote_name(p.Name));
    });
    if (!st) {
      pass.Failures.push_back(st.error().Wrap("drop decision partition " + p.Name));
      continue;
    }
    pass.Dropped.push_back(p.Name);
  }
  if (!defaultName.empty()) {
    // Transaction mode is asked for because SET LOCAL only holds inside a transaction.
    auto deleted = Query(pool, ctx, [&](pqxx::transaction_base& tx) {
      limitLockWait(tx);
      return static_cast<int64_t>(tx.exec("DELETE FROM " + tx.quote_name(defaultName) + " WHERE recorded_at < " +
                                          tx.quote(TimestampParam(cutoff)))
                                      .affected_rows());
    }, Pool::Mode::Transaction);
    if (deleted) pass.DeletedFromDefault = *deleted;
    else pass.Failures.push_back(deleted.error().Wrap("delete old decisions of " + defaultName));
  }
  return pass;
}

void RunDecisionRetention(const domain::Context& ctx, Pool& pool, std::chrono::days retention, SweepTicker ticker) {
  if (!ticker) ticker = IntervalTicker(kDecisionRetentionInterval);
  auto once = [&] {
    domain::Context c = ctx;
    TimePoint limit = std::chrono::system_clock::now() + kDecisionPassTimeout;
    // The earlier deadline wins: with 60 seconds left on ctx the pass gets 60, with none set or
    // more than 300 left it gets 300.
    if (IsZero(c.deadline) || limit < c.deadline) c.deadline = limit;
    auto pass = MaintainDecisionPartitions(pool, c, retention, std::chrono::system_clock::now());
    for (const auto& name : pass.Created) log::Printf("[decision_log] partition {} made", name);
    if (pass.Moved > 0) log::Printf("[decision_log] {} decisions moved from the default partition", pass.Moved);
    for (const auto& name : pass.Dropped)
      log::Printf("[decision_log] partition {} dropped (retention {}d)", name, retention.count());
    if (pass.DeletedFromDefault > 0)
      log::Printf("[decision_log] {} decisions past the retention deleted from the default partition",
                  pass.DeletedFromDefault);
    for (const auto& e : pass.Failures) log::Printf("[decision_log] {}", e.message);
  };
  once();
  while (!ctx.Done() && ticker(ctx)) once();
}

}  // namespace quarn::repository
