/*
 * Runs each operation as one SQL statement over the shared pool, with caller values passed as
 * bound parameters. Reads go through Query, whose callback turns rows into structs by column
 * position, so a SELECT list and its reader must change together. Writes to the settings of an app
 * go through Statement and set updated_at to now(), which in turn raises the Generation that
 * ListBundleApps derives. An app appears in the listen and bundle listings only once its nullable
 * routing columns are filled, so storing NULL is how a setter takes it out.
 */
#include "repository/app_repo.h"

#include "repository/sql.h"

namespace quarn::repository {

namespace {

// The order is a contract with readApp, which reads by index: listen_port is fifth here and r[4]
// there. A new column goes at the end of both, or the later indexes shift.
const std::string kAppColumns =
    "id::text, project_id::text, name, listen_host, listen_port, upstream_url, created_at, updated_at";
// Paired in the same way with readDeployment, finished_at being r[7].
const std::string kDeploymentColumns =
    "id::text, app_id::text, git_commit, git_message, status, build_log, started_at, finished_at";

// Host, port and upstream use the optional readers because an app that has no routing yet holds
// NULL in them.
App readApp(const pqxx::row& r) {
  App a;
  a.ID = AsText(r[0]);
  a.ProjectID = AsText(r[1]);
  a.Name = AsText(r[2]);
  a.ListenHost = AsOptText(r[3]);
  a.ListenPort = AsOptInt(r[4]);
  a.UpstreamURL = AsOptText(r[5]);
  a.CreatedAt = AsTime(r[6]);
  a.UpdatedAt = AsTime(r[7]);
  return a;
}

// Only the finish time is optional here: it stays unset until UpdateDeployment stores a final
// status.
Deployment readDeployment(const pqxx::row& r) {
  Deployment d;
  d.ID = AsText(r[0]);
  d.AppID = AsText(r[1]);
  d.GitCommit = AsText(r[2]);
  d.GitMessage = AsText(r[3]);
  d.Status = AsText(r[4]);
  d.BuildLog = AsText(r[5]);
  d.StartedAt = AsTime(r[6]);
  d.FinishedAt = AsOptTime(r[7]);
  return d;
}

// Treats zero and negatives as "not given": orDefault(0, 512) is 512, orDefault(64, 512) is 64.
int64_t orDefault(int64_t v, int64_t def) { return v <= 0 ? def : v; }

// A port of 0 or less becomes NULL rather than a stored 0, so the IS NOT NULL filters of the
// listings leave the app out.
std::optional<int64_t> portOrNull(int64_t port) { return port <= 0 ? std::nullopt : std::optional<int64_t>(port); }

std::optional<std::string> textOrNull(const std::string& s) {
  return s.empty() ? std::nullopt : std::optional<std::string>(s);
}

}  // namespace

// Only the project and the name reach the database. The id and both times are read back from the
// new row, while the routing fields of the returned app are whatever the caller passed in, not
// stored values.
Result<App> AppRepo::Create(const domain::Context& ctx, App app) {
  return Query(*pool_, ctx, [&](pqxx::transaction_base& tx) {
    auto r = OneRow(Exec(tx,
                         "INSERT INTO apps (project_id, name) VALUES ($1, $2) "
                         "RETURNING id::text, created_at, updated_at",
                         app.ProjectID, app.Name));
    app.ID = AsText(r[0]);
    app.CreatedAt = AsTime(r[1]);
    app.UpdatedAt = AsTime(r[2]);
    return app;
  });
}

Result<App> AppRepo::GetByID(const domain::Context& ctx, const std::string& appID) {
  return Query(*pool_, ctx, [&](pqxx::transaction_base& tx) {
    return readApp(OneRow(Exec(tx, "SELECT " + kAppColumns + " FROM apps WHERE id = $1", appID)));
  });
}

// Oldest app first.
Result<std::vector<App>> AppRepo::ListByProject(const domain::Context& ctx, const std::string& projectID) {
  return Query(*pool_, ctx, [&](pqxx::transaction_base& tx) {
    std::vector<App> out;
    for (const auto& r :
         Exec(tx, "SELECT " + kAppColumns + " FROM apps WHERE project_id = $1 ORDER BY created_at", projectID)) {
      out.push_back(readApp(r));
    }
    return out;
  });
}

// Writes the name alone; changed routing fields in the passed app are ignored and need SetRouting
// or SetInlineProxy.
Status AppRepo::Update(const domain::Context& ctx, const App& app) {
  return Statement(*pool_, ctx, "UPDATE apps SET name = $2, updated_at = now() WHERE id = $1", app.ID, app.Name);
}

Status AppRepo::Delete(const domain::Context& ctx, const std::string& appID) {
  return Statement(*pool_, ctx, "DELETE FROM apps WHERE id = $1", appID);
}

Result<int64_t> AppRepo::CountByProject(const domain::Context& ctx, const std::string& projectID) {
  return Query(*pool_, ctx, [&](pqxx::transaction_base& tx) {
    return AsInt(OneRow(Exec(tx, "SELECT count(*) FROM apps WHERE project_id = $1", projectID))[0]);
  });
}

// The owner is recorded on the project, not on the app, hence the join.
Result<int64_t> AppRepo::CountByUser(const domain::Context& ctx, const std::string& userID) {
  return Query(*pool_, ctx, [&](pqxx::transaction_base& tx) {
    return AsInt(OneRow(Exec(tx,
                             "SELECT count(*) FROM apps a JOIN projects p ON p.id = a.project_id "
                             "WHERE p.user_id = $1",
                             userID))[0]);
  });
}

// Leaves listen_port as it is. An empty host or upstream clears the stored one, and without a host
// the app drops out of both ListListenTargets and ListBundleApps.
Status AppRepo::SetRouting(const domain::Context& ctx, const std::string& appID, const std::string& listenHost,
                           const std::string& upstreamURL) {
  return Statement(*pool_, ctx,
                   "UPDATE apps SET listen_host = $2, upstream_url = $3, updated_at = now() WHERE id = $1", appID,
                   textOrNull(listenHost), textOrNull(upstreamURL));
}

// Replaces all three routing values together, so a caller that means to change one must pass the
// other two again: an empty text or a port of 0 clears that column.
Status AppRepo::SetInlineProxy(const domain::Context& ctx, const std::string& appID, const std::string& listenHost,
                               int64_t listenPort, const std::string& upstreamURL) {
  return Statement(*pool_, ctx,
                   "UPDATE apps SET listen_host = $2, listen_port = $3::integer, upstream_url = $4, "
                   "updated_at = now() WHERE id = $1",
                   appID, textOrNull(listenHost), portOrNull(listenPort), textOrNull(upstreamURL));
}

// An empty index is stored as "index.php", whereas an empty document root is stored as the empty
// text and not as NULL.
Status AppRepo::SetFCGIConfig(const domain::Context& ctx, const std::string& appID, const std::string& docRoot,
                              const std::string& index) {
  return Statement(*pool_, ctx,
                   "UPDATE apps SET fcgi_doc_root = $2, fcgi_index = $3, updated_at = now() WHERE id = $1", appID,
                   docRoot, index.empty() ? std::string("index.php") : index);
}

Result<std::pair<std::string, std::string>> AppRepo::GetFCGIConfig(const domain::Context& ctx,
                                                                   const std::string& appID) {
  return Query(*pool_, ctx, [&](pqxx::transaction_base& tx) {
    auto r = OneRow(Exec(tx, "SELECT fcgi_doc_root, fcgi_index FROM apps WHERE id = $1", appID));
    return std::pair<std::string, std::string>(AsText(r[0]), AsText(r[1]));
  });
}

// Writes all four limits on every call. A value of 0 or less resets that limit to its default,
// even where another value was stored: a readBuf of 0 stores 16384. Use UpdateProxyClientConfig to
// leave a limit alone.
Status AppRepo::SetProxyClientConfig(const domain::Context& ctx, const std::string& appID, int64_t maxConns,
                                     int64_t connWaitMs, int64_t readBuf, int64_t writeBuf) {
  return Statement(*pool_, ctx,
                   "UPDATE apps SET proxy_max_conns = $2::integer, proxy_conn_wait_ms = $3::integer, "
                   "proxy_read_buf = $4::integer, proxy_write_buf = $5::integer, updated_at = now() WHERE id = $1",
                   appID, orDefault(maxConns, kDefaultProxyMaxConns), orDefault(connWaitMs, kDefaultProxyConnWaitMs),
                   orDefault(readBuf, kDefaultProxyReadBuf), orDefault(writeBuf, kDefaultProxyWriteBuf));
}

Status AppRepo::UpdateProxyClientConfig(const domain::Context& ctx, const std::string& appID, int64_t maxConns,
                                        int64_t connWaitMs, int64_t readBuf, int64_t writeBuf) {
  // Builds one SET item that decides in the database, so no earlier read is needed:
  // keep("proxy_max_conns", "$2") gives "proxy_max_conns = CASE WHEN $2::bigint > 0 THEN
  // $2::bigint ELSE proxy_max_conns END". The column name after ELSE means the value before the
  // update. Both arguments are pasted into the SQL, so pass literals only; the numbers themselves
  // stay bound parameters.
  auto keep = [](const char* column, const char* param) {
    return std::string(column) + " = CASE WHEN " + param + "::bigint > 0 THEN " + param + "::bigint ELSE " + column +
           " END";
  };
  return Statement(*pool_, ctx,
                   "UPDATE apps SET " + keep("proxy_max_conns", "$2") + ", " + keep("proxy_conn_wait_ms", "$3") + ", " +
                       keep("proxy_read_buf", "$4") + ", " + keep("proxy_write_buf", "$5") +
                       ", updated_at = now() WHERE id = $1",
                   appID, maxConns, connWaitMs, readBuf, writeBuf);
}

Result<std::map<std::string, std::string>> AppRepo::ListListenTargets(const domain::Context& ctx,
                                                                      const std::string& projectID) {
  return Query(*pool_, ctx, [&](pqxx::transaction_base& tx) {
    std::map<std::string, std::string> out;
    // The NULL filter matters to the loop below, which reads host and port with the plain readers
    // and not the optional ones.
    for (const auto& r : Exec(tx,
                              "SELECT id::text, listen_host, listen_port FROM apps WHERE project_id = $1 "
                              "AND listen_host IS NOT NULL AND listen_port IS NOT NULL",
                              projectID)) {
      out[AsText(r[1]) + ":" + std::to_string(AsInt(r[2]))] = AsText(r[0]);
    }
    return out;
  });
}

Result<BundleApps> AppRepo::ListBundleApps(const domain::Context& ctx, const std::string& projectID) {
  return Query(*pool_, ctx, [&](pqxx::transaction_base& tx) {
    BundleApps out;
    // Stricter than ListListenTargets: an app with an address but no upstream is left out, as
    // there is nowhere to forward to. Ordering by port keeps the rows in port order whichever app
    // was changed last.
    for (const auto& r : Exec(tx,
                              "SELECT id::text, listen_host, listen_port, upstream_url, "
                              "extract(epoch FROM updated_at)::bigint FROM apps WHERE project_id = $1 "
                              "AND listen_host IS NOT NULL AND listen_port IS NOT NULL AND upstream_url IS NOT NULL "
                              "ORDER BY listen_port",
                              projectID)) {
      out.Apps.push_back(BundleAppRow{AsText(r[0]), AsText(r[1]), AsInt(r[2]), AsText(r[3]), "block"});
      // Keeps the highest time seen, since the rows come by port and not by age: 1700000050
      // followed by 1700000000 leaves 1700000050. With no rows it stays at its initial 0.
      out.Generation = std::max(out.Generation, AsInt(r[4]));
    }
    return out;
  });
}

// The status comes from the column's default, as the insert names only the app. Commit, message,
// build log and finish time are not read back and stay empty in the result.
Result<Deployment> AppRepo::CreateDeployment(const domain::Context& ctx, const std::string& appID) {
  return Query(*pool_, ctx, [&](pqxx::transaction_base& tx) {
    auto r = OneRow(Exec(tx, "INSERT INTO deployments (app_id) VALUES ($1) RETURNING id::text, app_id::text, status, started_at",
                         appID));
    Deployment d;
    d.ID = AsText(r[0]);
    d.AppID = AsText(r[1]);
    d.Status = AsText(r[2]);
    d.StartedAt = AsTime(r[3]);
    return d;
  });
}

// Overwrites status, log, commit and message on every call, so a progress update must pass the
// texts it wants kept; an empty log erases the stored one. Any status other than the two final
// ones leaves finished_at untouched, and storing a final status again moves it to the new time.
Status AppRepo::UpdateDeployment(const domain::Context& ctx, const std::string& deploymentID, const std::string& status,
                                 const std::string& buildLog, const std::string& gitCommit,
                                 const std::string& gitMessage) {
  return Statement(*pool_, ctx,
                   "UPDATE deployments SET status = $2, build_log = $3, git_commit = $4, git_message = $5, "
                   "finished_at = CASE WHEN $2 IN ('live', 'failed') THEN now() ELSE finished_at END WHERE id = $1",
                   deploymentID, status, buildLog, gitCommit, gitMessage);
}

// Latest start first, so a limit of 1 gives the newest deployment. PostgreSQL rejects a negative
// LIMIT, and 0 yields an empty list.
Result<std::vector<Deployment>> AppRepo::ListDeployments(const domain::Context& ctx, const std::string& appID,
                                                         int64_t limit) {
  return Query(*pool_, ctx, [&](pqxx::transaction_base& tx) {
    std::vector<Deployment> out;
    for (const auto& r : Exec(tx,
                              "SELECT " + kDeploymentColumns +
                                  " FROM deployments WHERE app_id = $1 ORDER BY started_at DESC LIMIT $2",
                              appID, limit)) {
      out.push_back(readDeployment(r));
    }
    return out;
  });
}

Result<Deployment> AppRepo::GetDeployment(const domain::Context& ctx, const std::string& deploymentID) {
  return Query(*pool_, ctx, [&](pqxx::transaction_base& tx) {
    return readDeployment(
        OneRow(Exec(tx, "SELECT " + kDeploymentColumns + " FROM deployments WHERE id = $1", deploymentID)));
  });
}

}  // namespace quarn::repository
