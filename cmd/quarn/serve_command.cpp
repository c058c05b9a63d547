// The `serve` command: the management server's life from configuration to an orderly stop.
#include <CLI/CLI.hpp>

#include <boost/asio/io_context.hpp>
#include <boost/asio/signal_set.hpp>

#include <signal.h>
#include <stdlib.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <optional>
#include <stop_token>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "agentserver/agent_ca.h"
#include "agentserver/block_window.h"
#include "agentserver/bundle_loader.h"
#include "agentserver/cert_provider.h"
#include "agentserver/cert_renewal.h"
#include "agentserver/decision_broker.h"
#include "agentserver/goodbot_fetcher.h"
#include "agentserver/server.h"
#include "api/handlers/security_data.h"
#include "api/handlers/setup.h"
#include "api/host_ingest.h"
#include "api/policy_pusher.h"
#include "api/storage.h"
#include "api/web_app.h"
#include "certutil/certutil.h"
#include "cmd/quarn/commands.h"
#include "common/log.h"
#include "common/unicode.h"
#include "config/config.h"
#include "geo/enricher.h"
#include "geo/maxmind_lookup.h"
#include "net/http_server.h"
#include "repository/decision_partitions.h"
#include "repository/host_key_sweeper.h"
#include "repository/host_event_store_pg.h"
#include "repository/repository.h"

namespace quarn::cmd {
namespace {

// Runs the management server from parsed flags to its final status. Start-up goes through
// configuration, optional migrations, database, geo databases, gRPC control plane, web
// application, HTTP listener and sweepers; the main thread then blocks until a signal or a
// listener error. Without a database HTTP is still served, but the control plane, geo lookups and
// sweepers are left out. One stop source, held by the signal context, ends the background tasks.
// Teardown rests on declaration order in runServe: locals are destroyed in reverse, so tasks are
// joined before the geo readers and the pool are closed.
struct ServeFlags {
  bool migrate = false;
  std::string migrations = "migrations";
};

// Ends the stop source at the first SIGINT or SIGTERM; a second one meets the default action.
class SignalContext {
 public:
  SignalContext() : signals_(io_, SIGINT, SIGTERM) {
    // Armed before the thread starts, because io_.run() returns at once when it has no work.
    signals_.async_wait([this](const boost::system::error_code& ec, int) {
      // A cancelled wait also lands here and must not count as a stop request.
      if (ec) return;
      boost::system::error_code ignored;
      // Handlers are dropped before notify(), so a second signal can already end the process while
      // the shutdown is still draining.
      signals_.clear(ignored);
      notify();
    });
    // Started in the body, not the initializer list: source_, mu_ and cv_ are declared after
    // thread_ and would not exist yet if a signal came at once.
    thread_ = std::thread([this] { io_.run(); });
  }
  ~SignalContext() {
    // Without this, run() would go on waiting for a signal and join() would hang whenever serve
    // ends for another reason.
    io_.stop();
    thread_.join();
  }
  std::stop_token token() const { return source_.get_token(); }
  // Wakes wait() with an error (the listener's) unless one came first.
  void fail(Error e) {
    std::lock_guard lock(mu_);
    if (!failure_) failure_ = std::move(e);
    cv_.notify_all();
  }
  // The listener's error, or none when a signal came first.
  std::optional<Error> wait() {
    std::unique_lock lock(mu_);
    // Both flags change under mu_, so a signal or error that arrives during start-up is not lost:
    // the predicate is already true and wait() returns at once.
    cv_.wait(lock, [&] { return signalled_ || failure_; });
    // The signal wins when both have happened, so an error caused by the stop itself is not
    // reported as a failure.
    return signalled_ ? std::nullopt : failure_;
  }
  void notify() {
    // request_stop() runs registered stop callbacks on this thread while mu_ is held, so such a
    // callback must not call notify(), fail() or wait(). Calling notify() repeatedly is harmless:
    // the flag stays set and later stop requests do nothing.
    std::lock_guard lock(mu_);
    signalled_ = true;
    source_.request_stop();
    cv_.notify_all();
  }

 private:
  boost::asio::io_context io_;
  boost::asio::signal_set signals_;
  std::thread thread_;
  std::stop_source source_;
  std::mutex mu_;
  std::condition_variable cv_;
  bool signalled_ = false;
  std::optional<Error> failure_;
};

// The result of certificate set-up. Host and Validity are kept beside the certificate because the
// renewal task needs the same values to issue its successors.
struct AgentCertificates {
  repository::AgentGRPCCA CA;
  agentserver::TLSCertificate Server;
  std::string Host;
  std::chrono::nanoseconds Validity{};
};

// The global CA (made once, under the database's lock) and the control server's certificate,
// which lives in memory only. Key generation runs on the start-up thread, never an I/O thread.
std::optional<AgentCertificates> prepareAgentCertificates(repository::Repository& repo, const config::Config& cfg,
                                                          const domain::Context& ctx) {
  auto ensured = agentserver::EnsureGlobalCA(repo.AgentGRPC, ctx);
  if (!ensured) {
    // Failed generation and failed loading are logged apart; a CA that is simply not found
    // disables gRPC without a log line.
    if (ensured.error().code == agentserver::kCAGenerateCode)
      log::Printf("agent gRPC: generate CA failed: {} (gRPC disabled)", ensured.error().message);
    else if (!repository::IsCANotFound(ensured.error()))
      log::Printf("agent gRPC: load CA failed: {} (gRPC disabled)", ensured.error().message);
    return std::nullopt;
  }
  // Points into ensured, so it is valid only within this function; the returned struct takes its
  // own copy.
  const auto* ca = &ensured->CA;
  if (ensured->Generated) log::Printf("agent gRPC: CA generated (id={}, validity 10y)", ca->ID);
  std::string host = cfg.Server.GRPCDomain.empty() ? "localhost" : cfg.Server.GRPCDomain;
  // Whole days become hours first: 365 days give 8760 hours, held as nanoseconds.
  std::chrono::nanoseconds validity = std::chrono::hours(24) * cfg.MTLS.CertValidityDays;
  auto cert = certutil::GenerateServerCert(ca->CertPEM, ca->KeyPEM, validity, host);
  if (!cert) {
    log::Printf("agent gRPC: generate server cert failed: {} (gRPC disabled)", cert.error().message);
    return std::nullopt;
  }
  auto parsed = agentserver::ParseTLSCertificate(cert->CertPEM, cert->KeyPEM);
  if (!parsed) {
    log::Printf("agent gRPC: load server cert failed: {} (gRPC disabled)", parsed.error().message);
    return std::nullopt;
  }
  return AgentCertificates{*ca, std::move(*parsed), host, validity};
}

// The control server and what it needs, alive from start-up until serve returns. Its tasks end
// with the signal context and are joined before storage closes.
struct ControlPlane {
  std::shared_ptr<agentserver::DecisionBroker> broker;
  // Null until the certificates and the TLS settings are ready. runServe reads a null server as
  // "no control plane" and wires the web application accordingly.
  std::shared_ptr<agentserver::Server> server;
  std::shared_ptr<agentserver::GoodBotFetcher> goodBots;
  std::jthread renewal;
  std::jthread listener;
  std::function<void()> stopAll;  // ends the tasks on every way out of serve

  ~ControlPlane() {
    // Must come before the joins. Both threads watch the signal context's token and not the
    // jthread's own, so the stop request a jthread makes in its destructor would not reach them
    // and the join would never end.
    if (stopAll) stopAll();
    if (listener.joinable()) listener.join();
    if (renewal.joinable()) renewal.join();
  }
};

// Fills cp step by step and returns early on failure, which is logged but never fatal: the HTTP
// side runs on without agents. Whatever was already started stays in cp, whose destructor stops
// and joins it.
void startControlPlane(ControlPlane& cp, const std::shared_ptr<repository::Repository>& repo,
                       const config::Config& cfg, std::stop_token stop,
                       const std::shared_ptr<domain::GeoLookup>& countries) {
  auto certs = prepareAgentCertificates(*repo, cfg, domain::Context{stop});
  if (!certs) return;
  // One provider is shared by the renewal task and the TLS settings, so both refer to the same
  // certificate holder.
  auto provider = std::make_shared<agentserver::CertProvider>(certs->Server);
  // A renewal margin of zero or less switches renewal off, even when the auto-renew flag is set.
  if (cfg.MTLS.ServerCertAutoRenew && cfg.MTLS.ServerCertRenewBefore > 0) {
    agentserver::CertRenewal renewal{certs->Validity,
                                     std::chrono::hours(24) * cfg.MTLS.ServerCertRenewBefore,
                                     certs->CA.CertPEM,
                                     certs->CA.KeyPEM,
                                     certs->Host,
                                     provider,
                                     std::chrono::system_clock::now() +
                                         std::chrono::duration_cast<std::chrono::system_clock::duration>(
                                             certs->Validity)};
    // The task owns a copy of renewal, since the local one is gone once this block ends.
    cp.renewal = std::jthread([renewal, stop]() mutable { renewal.Run(stop); });
  }
  auto tls = agentserver::BuildTLSConfig(provider, certs->CA.CertPEM);
  if (!tls) {
    log::Line("agent gRPC: append CA failed (gRPC disabled)");
    return;
  }
  cp.broker = agentserver::NewDecisionBroker();
  cp.goodBots = agentserver::NewGoodBotFetcher(stop);
  auto loader = agentserver::NewProjectBundleLoaderWithGoodBot(repo, cp.goodBots);
  cp.server = std::make_shared<agentserver::Server>(repo, loader, cp.broker, agentserver::NewBlockWindowStore());
  cp.server->GeoLookup = countries;
  cp.server->EBPFIngest = [repo](const domain::Context& ctx, const std::string& agentID, const std::string& hostID,
                                 const std::string& payload) {
    return api::IngestPayloadJSON(ctx, repo, agentID, hostID, payload);
  };
  // Captures a plain pointer: a shared_ptr stored inside the server's own callback would form a
  // cycle and the server would never be freed.
  cp.server->OnDecision = [s = cp.server.get()](const agentserver::StreamHandle& h, auto event) {
    s->IntakeDecision(h, std::move(event));
  };
  // Started last, so the callbacks above are in place before a stream can arrive. The thread holds
  // its own reference to the server and copies of the address and settings.
  cp.listener = std::jthread([server = cp.server, addr = cfg.Server.AgentGRPCAddr, settings = *tls, stop] {
    if (auto st = server->ListenAndServe(domain::Context{stop}, addr, settings); !st)
      log::Printf("agent gRPC server error: {}", st.error().message);
  });
}

void warnDeprecatedEnvUsage(const char* deprecated, const char* current) {
  const char* old = std::getenv(deprecated);
  const char* now = std::getenv(current);
  // Warns only if the old name alone is in effect; an empty variable counts as unset, and a
  // non-empty current one silences the warning.
  if (old && *old && !(now && *now)) log::Printf("deprecated env {} is in use; please migrate to {}", deprecated, current);
}

// A GeoIP database under security-data/geoip: the direct file, else the first sub-directory
// (in name order) with the prefix that holds the file.
std::string findGeoDB(const std::string& baseDir, const std::string& prefix, const std::string& inside,
                      const std::string& direct) {
  namespace fs = std::filesystem;
  // The error_code overloads keep a missing or unreadable directory from throwing; the caller gets
  // an empty path and carries on without that database.
  std::error_code ec;
  fs::path base = fs::absolute(baseDir, ec);
  if (ec) return {};
  // symlink_status does not follow links, so a link counts as present even if its target is
  // missing; opening the file then reports the problem.
  if (!direct.empty() && fs::exists(fs::symlink_status(base / direct, ec))) return (base / direct).string();
  std::vector<fs::directory_entry> entries;
  for (fs::directory_iterator it(base, ec), end; !ec && it != end; it.increment(ec)) entries.push_back(*it);
  if (ec) return {};
  // Directory iteration has no defined order, so sorting makes the choice repeatable. With
  // GeoLite2-City_a and GeoLite2-City_b both holding the file, the one ending in _a is taken.
  std::sort(entries.begin(), entries.end(),
            [](const auto& a, const auto& b) { return a.path().filename() < b.path().filename(); });
  for (const auto& e : entries) {
    // A matching directory without the file is passed over and the search goes on to the next one.
    if (!e.is_directory(ec) || !e.path().filename().string().starts_with(prefix)) continue;
    if (fs::exists(fs::symlink_status(e.path() / inside, ec))) return (e.path() / inside).string();
  }
  return {};
}

// Relative, so it resolves against the directory the process was started in.
const std::string kGeoBase = "security-data/geoip";
// how long requests in flight may take to finish once a stop signal came
constexpr std::chrono::seconds kShutdownDrain{10};

// A listener that ended because the server is stopping is no failure.
bool isExpectedServerStopError(const Error& e) {
  // Matched by text, regardless of case, since the error carries no dedicated code here; an empty
  // message counts as an orderly stop too.
  std::string m = common::ToLowerASCII(e.message);
  return m.empty() || m.find("server closed") != std::string::npos ||
         m.find("use of closed network connection") != std::string::npos ||
         m.find("server is not running") != std::string::npos;
}

// Where an operator on this machine reaches the first-run setup on the HTTP address.
std::string setupURL(const std::string& httpAddr) {
  auto colon = httpAddr.rfind(':');
  std::string host = colon == std::string::npos ? httpAddr : httpAddr.substr(0, colon);
  std::string port = colon == std::string::npos ? "" : httpAddr.substr(colon);
  // Wildcard addresses are for binding, not for connecting, so they become the loopback address of
  // the same family: "[::]" turns into "[::1]".
  if (host.empty() || host == "0.0.0.0") host = "127.0.0.1";
  if (host == "[::]") host = "[::1]";
  return "http://" + host + port + "/api/setup/status";
}

// Says where the setup wizard waits while setup is not done: in setup mode, or while the
// database has no administrator yet.
void announceSetup(repository::Repository* repo, const std::string& httpAddr) {
  if (!repo) {
    log::Printf("[SETUP] setup mode: the first-run setup waits at {}", setupURL(httpAddr));
    return;
  }
  domain::Context ctx;
  // Bounds the query, so that a stalled database cannot hold up start-up over a log line.
  ctx.deadline = std::chrono::system_clock::now() + std::chrono::seconds(5);
  // A failed query prints nothing: only a definite "no administrator" announces the wizard.
  if (auto admin = repo->User.HasAnyAdmin(ctx); admin && !*admin)
    log::Printf("[SETUP] no administrator yet: the first-run setup waits at {}", setupURL(httpAddr));
}

// The setup wizard's token, issued while setup may still be needed: written to the log and to a
// file beside the configuration that only this process's user can read.
void issueSetupToken(api::WebAppInputs& in, repository::Repository* repo, const config::Config& cfg) {
  if (repo) {
    domain::Context ctx;
    ctx.deadline = std::chrono::system_clock::now() + std::chrono::seconds(5);
    auto admin = repo->User.HasAnyAdmin(ctx);
    // An error is treated like an existing administrator: no token is issued unless the database
    // clearly says there is none. Without a database this check is skipped and a token is always
    // requested.
    if (!admin || *admin) return;
  }
  std::string file = (std::filesystem::path(cfg.FileDir) / "setup-token").string();
  auto token = api::setup::IssueSetupToken(file);
  if (!token) {
    log::Printf("[SETUP] no setup token: {}; the setup wizard refuses every change", token.error().message);
    return;
  }
  log::Printf("[SETUP] setup token {} (also in {}): the setup wizard asks for it", *token, file);
  in.setupToken = *token;
  in.setupTokenFile = file;
}

Status runServe(const ServeFlags& flags) {
  // Declared first and so destroyed last: the threads and guards below use it until their own
  // destructors have finished.
  SignalContext signals;
  auto cfg = config::Load();
  if (!cfg) return tl::unexpected(cfg.error());
  if (flags.migrate) {
    if (auto st = RunMigrateUp(); !st) return st;
  }

  std::shared_ptr<repository::Repository> repo;
  // A database that cannot be opened does not end serve. repo stays null, and each later step
  // tests it to decide what setup mode leaves out.
  if (auto opened = repository::Repository::New(domain::Context{}, cfg->Database.DSN(),
                                                repository::CAKeyOptionsFromConfig(*cfg));
      opened) {
    repo = std::move(*opened);
  } else {
    log::Printf("[SETUP] database not available ({}) \u2014 starting in setup mode", opened.error().message);
  }
  // the pool closes however serve ends
  struct CloseRepo {
    std::shared_ptr<repository::Repository>& r;
    ~CloseRepo() {
      // Closed explicitly because other objects share ownership of the repository; dropping this
      // reference alone need not close the pool.
      if (r) r->Close();
    }
  } closeRepo{repo};

  // Its writers and sweeps use the pool: they are stopped before it closes.
  std::shared_ptr<repository::PostgresHostEventStore> hostEvents;
  if (repo) {
    hostEvents = repository::NewHostEventStore(repo->DB);
    repo->EBPF.SetHostEventStore(hostEvents);
  }
  struct CloseHostEvents {
    std::shared_ptr<repository::PostgresHostEventStore>& s;
    ~CloseHostEvents() {
      if (s) s->Close();
    }
  } closeHostEvents{hostEvents};

  // The final 1 makes a configured path replace a value inherited from the environment; an empty
  // setting leaves the inherited value alone.
  if (!cfg->BotDefaults.UABadBotFile.empty()) ::setenv("QUARN_UA_BAD_BOT_FILE", cfg->BotDefaults.UABadBotFile.c_str(), 1);
  if (!cfg->BotDefaults.JA3BlacklistFile.empty())
    ::setenv("QUARN_JA3_BLACKLIST_FILE", cfg->BotDefaults.JA3BlacklistFile.c_str(), 1);

  for (auto [deprecated, current] : {std::pair{"QUARN_CRS_DIR", "QUARN_CRS_DEFAULT_DIR"},
                                     std::pair{"QUARN_GEOIP_DB_PATH", "QUARN_GEO_COUNTRY_DB_PATH"},
                                     std::pair{"QUARN_GEOIP_CITY_DB_PATH", "QUARN_GEO_CITY_DB_PATH"},
                                     std::pair{"QUARN_GEOIP_ASN_DB_PATH", "QUARN_GEO_ASN_DB_PATH"}})
    warnDeprecatedEnvUsage(deprecated, current);

  std::shared_ptr<geo::GeoEnricher> enricher;
  std::shared_ptr<domain::GeoLookup> countries;
  if (repo) {
    // Configured paths take precedence; findGeoDB is asked only for those left empty.
    std::string city = cfg->Geo.CityDBPath, asn = cfg->Geo.ASNDBPath, country = cfg->Geo.CountryDBPath;
    if (city.empty()) city = findGeoDB(kGeoBase, "GeoLite2-City", "GeoLite2-City.mmdb", "city.mmdb");
    if (asn.empty()) asn = findGeoDB(kGeoBase, "GeoLite2-ASN", "GeoLite2-ASN.mmdb", "asn.mmdb");
    // Either database is enough for an enricher, so the path that was not found may be passed on
    // empty.
    if (!city.empty() || !asn.empty()) {
      if (auto e = geo::NewMaxMindEnricher(city, asn); e) {
        enricher = *e;
        if (!city.empty()) log::Printf("Geo map: city/lat/lon from {}", city);
        if (!asn.empty()) log::Printf("Geo map: ISP from {}", asn);
      } else {
        log::Printf("GeoIP enricher init failed: {} (geo map will show country only)", e.error().message);
      }
    }
    if (country.empty()) country = findGeoDB(kGeoBase, "GeoLite2-Country", "GeoLite2-Country.mmdb", "country.mmdb");
    if (!country.empty()) {
      if (auto l = geo::NewMaxMindLookup(country); l) {
        countries = *l;
        log::Printf("GeoIP country lookup: {}", country);
      } else {
        log::Printf("GeoIP country lookup init failed: {} (WAF agent events won't have country codes)",
                    l.error().message);
      }
    }
    // With a database the enricher is thus never null, whether no file was found or opening one
    // failed.
    if (!enricher) enricher = std::make_shared<geo::NoopEnricher>();
  }
  // closed on return, after the listener has stopped
  struct CloseGeo {
    std::shared_ptr<geo::GeoEnricher>& e;
    std::shared_ptr<domain::GeoLookup>& l;
    ~CloseGeo() {
      // The cast gives null for an empty pointer and for the no-op enricher, so only real MaxMind
      // readers are closed.
      if (auto* m = dynamic_cast<geo::MaxMindLookup*>(l.get())) (void)m->Close();
      if (auto* m = dynamic_cast<geo::MaxMindEnricher*>(e.get())) (void)m->Close();
    }
  } closeGeo{enricher, countries};

  // Declared after the geo, event store and pool guards, so its destructor stops and joins the
  // control tasks before any of them closes what those tasks use.
  ControlPlane control;
  // Set before the tasks start, so that an early return further down, such as a failed bind, also
  // ends them.
  control.stopAll = [&signals] { signals.notify(); };
  // Needs the database, since the CA is kept there, and an address; an empty one turns the control
  // server off.
  if (repo && !cfg->Server.AgentGRPCAddr.empty()) startControlPlane(control, repo, *cfg, signals.token(), countries);

  api::WebAppInputs in;
  in.serverStop = signals.token();
  in.config = *cfg;
  in.version = QUARN_VERSION;
  in.geo = enricher;
  if (repo) in.repo = api::NewStorage(repo);
  in.broker = control.broker;
  in.controlServer = control.server;
  if (control.server) {
    in.policyPusher = api::ControlServerPolicyPusher(control.server);
    in.commands = control.server;
  } else {
    in.policyPusher = api::NoPolicyPusher();
    in.commands = agentserver::NoAgentCommands();
  }
  if (repo) {
    auto securityData = std::make_shared<api::SecurityDataHandler>();
    securityData->Cfg = *cfg;
    securityData->GeoLookupReloader = api::CountryLookupReloader(countries);
    securityData->GeoEnricherReloader = api::EnricherReloader(enricher);
    securityData->AgentSrv = control.server;
    securityData->ServerStop = signals.token();
    in.securityData = std::move(securityData);
  }
  issueSetupToken(in, repo.get(), *cfg);
  // Consumes in, so every input has to be set above this line.
  auto app = api::NewWebApp(std::move(in));
  if (!app) return tl::unexpected(app.error());

  net::HttpServer server((*app)->ServerOptions(), (*app)->Handler());
  log::Line("Quarn: WAF engine v0.0.1");
  log::Printf("HTTP API listening on {}", cfg->Server.HTTPAddr);
  // Binding comes before Start(), so a port already in use is returned as an error here, before
  // any sweeper exists.
  if (auto st = server.ListenTCP(cfg->Server.HTTPAddr); !st) return tl::unexpected(st.error().Wrap("http listen"));
  // Registered before Start(), so an early listener error is not missed; it wakes signals.wait()
  // below.
  server.OnListenerError([&signals](const Error& e) { signals.fail(e); });
  server.Start();
  announceSetup(repo.get(), cfg->Server.HTTPAddr);

  // The threads, the dependencies they point to and the joining guard are declared in this order
  // so that the guard runs first, while sweeperDeps is still alive.
  std::vector<std::thread> sweepers;
  std::unique_ptr<repository::KeySweeperDeps> sweeperDeps;
  if (repo) {
    sweeperDeps = repo->KeySweeperDeps();
    sweepers.emplace_back([&] { repository::RunKeySweeper(domain::Context{signals.token()}, sweeperDeps.get()); });
    // the decision log's days: made ahead, and dropped past the retention
    sweepers.emplace_back([&, days = std::chrono::days(cfg->Database.DecisionRetentionDays)] {
      repository::RunDecisionRetention(domain::Context{signals.token()}, *repo->DB, days);
    });
  }
  struct JoinSweepers {
    SignalContext& s;
    std::vector<std::thread>& threads;
    ~JoinSweepers() {
      // Needed when serve ends through a listener error: no signal has requested the stop then,
      // and the sweepers would never return.
      s.notify();
      for (auto& t : threads)
        if (t.joinable()) t.join();
    }
  } joinSweepers{signals, sweepers};

  if (auto failed = signals.wait()) {
    if (!isExpectedServerStopError(*failed)) {
      // A broken listener is stopped without the drain period. An expected stop error falls
      // through to the ordinary shutdown instead.
      server.Stop();
      return tl::unexpected(failed->Wrap("http listen"));
    }
  } else {
    log::Line("shutdown signal received, stopping services");
  }
  // Returning from here starts the teardown: sweepers, HTTP server, web application, control
  // plane, geo readers, event store, pool, and the signal context last.
  if (auto st = server.Shutdown(kShutdownDrain); !st && !isExpectedServerStopError(st.error()))
    return tl::unexpected(st.error().Wrap("http shutdown"));
  return {};
}

}  // namespace

void AddServe(CLI::App& root) {
  // Shared with the callback, which runs during command-line parsing, after this function has
  // returned.
  auto flags = std::make_shared<ServeFlags>();
  auto* cmd = root.add_subcommand("serve", "Start API server");
  cmd->add_flag("--migrate", flags->migrate, "run migrations before starting");
  cmd->add_option("--migrations", flags->migrations, "path to migrations directory")->capture_default_str();
  cmd->callback([flags, cmd] {
    if (auto st = runServe(*flags); !st) ReportFailure(*cmd, st.error());
  });
}

}  // namespace quarn::cmd
