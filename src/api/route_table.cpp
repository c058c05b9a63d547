/*
 * Builds the handlers of the management API, fills in what they depend on and maps paths to
 * ordered lists of steps, where a step can refuse a request before the handler behind it runs.
 * RegisterSetupRoutes covers the setup paths and RegisterRoutes the rest. Groups pass their steps
 * on: a project route goes through sign-in, query check and viewer role before its own steps.
 * Handlers, rate classes and role steps are created once and reused across routes, which then
 * share their counts, caches and stores. Order matters, from public and agent routes through the
 * signed-in groups to the frontend's catch-all.
 */
#include "api/route_table.h"

#include "agentserver/commands.h"
#include "api/handlers/agent_fleet.h"
#include "api/handlers/agent_streams.h"
#include "api/handlers/apps.h"
#include "api/handlers/auth.h"
#include "api/handlers/dashboard.h"
#include "api/handlers/host_policy.h"
#include "api/handlers/hosts.h"
#include "api/handlers/invites.h"
#include "api/handlers/projects.h"
#include "api/handlers/reference_lists.h"
#include "api/handlers/security_data.h"
#include "api/handlers/setup.h"
#include "api/handlers/updates.h"
#include "api/handlers/users.h"
#include "api/handlers/waf_agents.h"
#include "api/middleware/access.h"
#include "api/middleware/query_check.h"
#include "api/middleware/rate_limit.h"
#include "api/policy_pusher.h"
#include "api/project_overview.h"
#include "api/reply.h"
#include "api/storage.h"
#include "api/upstream_check.h"
#include "otp/login_attempts.h"
#include "otp/store.h"
#include "repository/repository.h"

namespace quarn::api {
namespace {

// Names the step after its method: H(authH, AuthHandler, Login) becomes Handle(authH,
// &AuthHandler::Login, "AuthHandler.Login"), so the name cannot drift from the code. The macro is
// undefined at the end to keep its short name out of other code.
#define H(record, Type, Method) Handle(record, &Type::Method, #Type "." #Method)

// The counterpart of H for free functions, which need no handler object; here the name is given by
// hand.
net::NamedStep Fn(std::string name, quarn::Status (*fn)(net::Ctx&)) { return {std::move(name), fn}; }

}  // namespace

// The handler method is the sole step of each route here; sign-in, roles and rate classes belong
// to RegisterRoutes.
void RegisterSetupRoutes(net::Router& app, const std::shared_ptr<SetupHandler>& setup) {
  app.Add("GET", "/api/setup/status", {H(setup, SetupHandler, Status)});
  app.Add("GET", "/api/setup/defaults", {H(setup, SetupHandler, Defaults)});
  app.Add("GET", "/api/setup/config", {H(setup, SetupHandler, GetConfig)});
  app.Add("POST", "/api/setup/validate", {H(setup, SetupHandler, Validate)});
  app.Add("POST", "/api/setup/save-config", {H(setup, SetupHandler, SaveConfig)});
  app.Add("POST", "/api/setup/migrate", {H(setup, SetupHandler, Migrate)});
  app.Add("POST", "/api/setup/complete", {H(setup, SetupHandler, Complete)});
}

void RegisterRoutes(net::Router& app, const WebAppInputs& in) {
  // cfg and repo are references into in, which need not outlive this call; what is needed while
  // serving requests has to be copied, as the lambdas below do.
  const config::Config& cfg = in.config;
  const auto& repo = in.repo;
  // without a control server nothing is sent and the fleet is empty
  auto commands = in.commands ? in.commands : agentserver::NoAgentCommands();

  auto authH = std::make_shared<AuthHandler>();
  authH->Repo = repo;
  authH->JWTSecret = cfg.JWT.Secret;
  authH->JWTExpireHours = cfg.JWT.ExpireHours;
  // The routes that request and verify a code run on this one authH and so on the same store; a
  // second AuthHandler with its own store would not know the codes held here. in.clock serves code
  // expiry, lockout, tokens and rate classes alike, so a replaced clock moves them together.
  authH->OTP = std::make_shared<otp::Store>(static_cast<int>(cfg.SMTP.OTPExpiryMin), in.clock);
  authH->LoginAttempts = std::make_shared<otp::LoginAttemptStore>(static_cast<int>(cfg.Server.LoginMaxAttempts),
                                                                  static_cast<int>(cfg.Server.LoginLockMinutes), in.clock);
  authH->SMTPHost = cfg.SMTP.Host;
  authH->SMTPPort = cfg.SMTP.Port;
  authH->SMTPUser = cfg.SMTP.Username;
  authH->SMTPPass = cfg.SMTP.Password;
  authH->SMTPFrom = cfg.SMTP.From;
  // 587 and 2525 set the flag and any other port, 25 for example, leaves it false. The configured
  // encryption travels separately in SMTPMode.
  authH->SMTPUseTLS = cfg.SMTP.Port == 587 || cfg.SMTP.Port == 2525;
  authH->SMTPMode = cfg.SMTP.Encryption;
  authH->TokenClock = in.clock;
  auto projectsH = std::make_shared<ProjectsHandler>();
  projectsH->Repo = repo;
  projectsH->OnConfigUpdated = in.onConfigUpdated;
  projectsH->DefaultCRSDir = cfg.CRS.DefaultDir;
  // Handed over as it is, so it may be empty, unlike commands, which falls back to an object that
  // sends nothing. A handler given in.commands has to check it before use.
  projectsH->AgentServer = in.commands;
  auto dashboardH = std::make_shared<DashboardHandler>();
  dashboardH->Repo = repo;
  dashboardH->Geo = in.geo;

  // Each class is one instance: a client's or user's count is the sum over its routes.
  net::NamedStep authRate{"auth", RateLimitAuthByIP(cfg, in.clock)};
  // Keyed by client IP, as no user is known yet on the public routes. Separate classes keep the
  // counts apart: many registrations do not use up the logins allowed to the same client.
  net::NamedStep otpRate{"otp", RateLimitOTPByIP(cfg, in.clock)};
  net::NamedStep registerRate{"register", RateLimitRegisterByIP(cfg, in.clock)};
  net::NamedStep loginRate{"login", RateLimitLoginByIP(cfg, in.clock)};
  // read and write count per user, so they make sense only behind signIn, which establishes who is
  // calling.
  net::NamedStep read{"read", RateLimitReadByUser(cfg, in.clock)};
  net::NamedStep write{"write", RateLimitWriteByUser(cfg, in.clock)};

  net::NamedStep signIn{"sign-in", RequireJWT(cfg.JWT.Secret, repo->Users, in.clock)};
  // The text is the lowest role let through, so a route under viewer can demand more with member
  // or owner but cannot ask for less.
  net::NamedStep viewer{"viewer", RequireProjectAccess(repo->Roles, "viewer")};
  net::NamedStep member{"member", RequireProjectAccess(repo->Roles, "member")};
  net::NamedStep owner{"owner", RequireProjectAccess(repo->Roles, "owner")};
  net::NamedStep admin{"admin", RequireAdmin()};

  // Public and agent routes, ahead of the sign-in group.
  app.Add("POST", "/api/register/invite", {registerRate, H(authH, AuthHandler, RegisterInvite)});
  // The rate step stands ahead of the handler on the public login routes, so a refused attempt
  // never reaches the login code.
  app.Add("POST", "/api/login", {loginRate, H(authH, AuthHandler, Login)});
  app.Add("POST", "/api/login/request-otp", {otpRate, H(authH, AuthHandler, LoginRequestOTP)});
  app.Add("POST", "/api/login/verify-otp", {authRate, H(authH, AuthHandler, LoginVerifyOTP)});

  // both agent groups share this one count per client IP
  net::NamedStep agentRate{"agent", RateLimitAgentByIP(cfg, in.clock)};
  // The fallback saves the handlers a null check; host ingest and host policy share the same
  // pusher.
  auto pusher = in.policyPusher ? in.policyPusher : NoPolicyPusher();
  auto hostIngestH = std::make_shared<HostIngestHandler>();
  hostIngestH->Repo = repo;
  hostIngestH->GRPCSrv = pusher;
  // The rate step runs before the key check, so requests with a wrong key are counted as well.
  // Callers here identify themselves by host key, not by a user's token, so the routes must stay
  // ahead of the sign-in group on /api, which their path falls under.
  auto hostAgents = app.Sub("/api/internal/host", {agentRate, {"host key", hostIngestH->RequireAgentKey()}});
  hostAgents.Post("/ingest", {H(hostIngestH, HostIngestHandler, Ingest)});

  auto wafAgentH = std::make_shared<WAFAgentHandler>();
  wafAgentH->Repo = repo;
  wafAgentH->Geo = in.geo;
  // Must be the object that NewProjectOverviews receives below; with a second cache, whatever the
  // handler did to its own would not touch the overviews being served.
  wafAgentH->OverviewCache = std::make_shared<OverviewCache>();
  wafAgentH->AgentServer = in.commands;
  wafAgentH->SocketDirs = UpstreamSocketDirs(cfg);
  wafAgentH->Overviews = NewProjectOverviews(repo->Repo, in.geo, wafAgentH->OverviewCache);
  // Comes after the fields are set, because background work may read them as soon as it starts;
  // serverStop lets it end with the server.
  wafAgentH->WarmOverviewCache(in.serverStop);
  // Takes the key check of hostIngestH, so the same kind of host key opens both the host ingest
  // and these routes.
  auto wafAgents = app.Sub("/api/internal/waf", {agentRate, {"host key", hostIngestH->RequireAgentKey()}});
  wafAgents.Get("/bundle", {H(wafAgentH, WAFAgentHandler, Bundle)});
  wafAgents.Post("/ingest", {H(wafAgentH, WAFAgentHandler, Ingest)});

  auto inviteH = std::make_shared<InviteHandler>();
  inviteH->Repo = repo;
  inviteH->BaseURL = cfg.Server.BaseURL;
  inviteH->SMTP.Host = cfg.SMTP.Host;
  inviteH->SMTP.Port = static_cast<int>(cfg.SMTP.Port);
  inviteH->SMTP.Username = cfg.SMTP.Username;
  inviteH->SMTP.Password = cfg.SMTP.Password;
  inviteH->SMTP.From = cfg.SMTP.From;
  inviteH->SMTP.Mode = cfg.SMTP.Encryption;
  // Outside the sign-in group, so an invite can be looked up without an account, whereas accepting
  // it below needs one.
  app.Add("GET", "/api/invite/:token", {H(inviteH, InviteHandler, GetInviteInfo)});
  // Built once rather than per request; version 1.2 gives {"version":"1.2"}. The lambda captures
  // it by value because it outlives this local.
  std::string versionBody = "{\"version\":" + JSONString(in.version) + "}";
  app.Add("GET", "/api/version", {{"version", [versionBody](net::Ctx& c) { return c.SendJSON(200, versionBody); }}});

  // The sign-in group: every route below under "/api" passes the sign-in check first.
  auto api = app.Sub("/api", {signIn, {"query", CheckQuery()}});
  api.Post("/invite/:token/accept", {write, H(inviteH, InviteHandler, AcceptInvite)});
  // No role step: the path has no project whose roles could be checked, so being signed in is
  // enough to reach the handler.
  api.Get("/me", {read, H(authH, AuthHandler, GetMe)});
  api.Put("/me", {write, H(authH, AuthHandler, UpdateProfile)});
  api.Put("/me/password", {write, H(authH, AuthHandler, ChangePassword)});
  api.Get("/country-codes", {read, Fn("CountryCodes", CountryCodes)});
  api.Get("/bot-defaults/ua-blocklist", {read, Fn("UADefaultBlocklist", UADefaultBlocklist)});
  api.Get("/bot-defaults/ja3-blocklist", {read, Fn("JA3DefaultBlocklist", JA3DefaultBlocklist)});
  api.Get("/projects", {read, H(projectsH, ProjectsHandler, List)});
  api.Post("/projects", {write, H(projectsH, ProjectsHandler, Create)});

  // The project group: at least viewer of ":id"; a route's own role check runs before its
  // rate class, so a refused request is not counted.
  auto project = api.Sub("/projects/:id", {viewer});
  // The empty path stands for the group's own, /api/projects/:id.
  project.Get("", {read, H(projectsH, ProjectsHandler, Get)});
  // The full order here is sign-in, query, viewer, member, write, Update: a viewer is refused at
  // member and leaves the write count untouched.
  project.Put("", {member, write, H(projectsH, ProjectsHandler, Update)});
  // owner is kept for deleting projects, apps and hosts and for adding, changing and removing
  // members.
  project.Delete("", {owner, write, H(projectsH, ProjectsHandler, Delete)});
  project.Get("/config", {read, H(projectsH, ProjectsHandler, GetConfig)});
  project.Put("/config", {member, write, H(projectsH, ProjectsHandler, PutConfig)});

  auto credentialH = std::make_shared<AgentCredentialHandler>();
  credentialH->Repo = repo;
  // The fallback object is used here, so the handler can call it even without a control server;
  // nothing is sent then.
  credentialH->Streams = commands;
  project.Post("/agent-grpc-credentials", {member, write, H(credentialH, AgentCredentialHandler, Provision)});
  project.Get("/agent-grpc-credentials", {read, H(credentialH, AgentCredentialHandler, List)});
  project.Delete("/agent-grpc-credentials/:credId", {member, write, H(credentialH, AgentCredentialHandler, Revoke)});
  // Without a broker there is nothing to stream, so the route is left out rather than failing on
  // each request.
  if (in.broker) {
    auto agentStreamH = std::make_shared<AgentStreamHandler>();
    agentStreamH->Repo = repo;
    agentStreamH->Broker = in.broker;
    // The agent, host and WAF stream handlers each receive the stop token, so that an open stream
    // can notice the server stopping instead of running on.
    agentStreamH->ServerStop = in.serverStop;
    // opening a stream holds a subscriber and a thread: counted like the other reads
    project.Get("/agent-decisions/stream", {read, H(agentStreamH, AgentStreamHandler, Stream)});
  }
  project.Get("/dashboard/overview", {read, H(dashboardH, DashboardHandler, Overview)});
  project.Get("/dashboard/logs", {read, H(dashboardH, DashboardHandler, Logs)});
  project.Get("/dashboard/summary", {read, H(dashboardH, DashboardHandler, Summary)});
  project.Get("/dashboard/stats/by-action", {read, H(dashboardH, DashboardHandler, ByAction)});
  project.Get("/dashboard/stats/by-category", {read, H(dashboardH, DashboardHandler, ByCategory)});
  project.Get("/dashboard/stats/by-analyze-method", {read, H(dashboardH, DashboardHandler, ByAnalyzeMethod)});
  project.Get("/dashboard/stats/by-method", {read, H(dashboardH, DashboardHandler, ByMethod)});
  project.Get("/dashboard/stats/by-country", {read, H(dashboardH, DashboardHandler, ByCountry)});
  project.Get("/dashboard/stats/time-series", {read, H(dashboardH, DashboardHandler, TimeSeries)});
  project.Get("/dashboard/top/uris", {read, H(dashboardH, DashboardHandler, TopURIs)});
  project.Get("/dashboard/top/ips", {read, H(dashboardH, DashboardHandler, TopIPs)});
  project.Get("/dashboard/top/countries", {read, H(dashboardH, DashboardHandler, TopCountries)});
  project.Get("/dashboard/geo", {read, H(dashboardH, DashboardHandler, GeoLocations)});

  // The host group: a second viewer check, on top of the project group's.
  auto hostPolicyH = std::make_shared<HostPolicyHandler>();
  hostPolicyH->Repo = repo;
  hostPolicyH->GRPCSrv = pusher;
  hostPolicyH->Now = in.clock;
  hostPolicyH->Geo = in.geo;
  // Started only once Repo, Now and Geo are in place, for the same reason as the overview warm-up.
  hostPolicyH->StartFirewallCacheWarmer(in.serverStop);
  auto hostStreamH = std::make_shared<HostStreamHandler>();
  hostStreamH->Repo = repo;
  hostStreamH->Now = in.clock;
  hostStreamH->ServerStop = in.serverStop;
  hostStreamH->Ticks = in.hostStreamTicks;
  auto rulesH = std::make_shared<DetectionRulesHandler>();
  rulesH->Repo = repo;
  auto host = project.Sub("/host", {viewer});
  // Host policy changes follow one pattern: member, then write, then the handler; reads need no
  // role beyond the group's. A new route that changes something needs both steps written out, as
  // the group adds only viewer.
  host.Post("/agents", {member, write, H(hostPolicyH, HostPolicyHandler, RegisterAgent)});
  host.Get("/agents", {read, H(hostPolicyH, HostPolicyHandler, ListAgents)});
  host.Delete("/agents/:agentId", {member, write, H(hostPolicyH, HostPolicyHandler, DeleteAgent)});
  host.Get("/stream", {H(hostStreamH, HostStreamHandler, Stream)});
  // A second path to the same Stream method; being on project it passes the viewer check once,
  // /host/stream twice.
  project.Get("/ebpf/stream", {H(hostStreamH, HostStreamHandler, Stream)});
  host.Get("/status", {read, H(hostPolicyH, HostPolicyHandler, GetStatus)});
  host.Get("/metrics", {read, H(hostPolicyH, HostPolicyHandler, GetMetrics)});
  host.Get("/config", {read, H(hostPolicyH, HostPolicyHandler, GetConfig)});
  host.Put("/config", {member, write, H(hostPolicyH, HostPolicyHandler, PutConfig)});
  host.Get("/blocklist", {read, H(hostPolicyH, HostPolicyHandler, ListBlocklist)});
  host.Post("/blocklist", {member, write, H(hostPolicyH, HostPolicyHandler, AddBlocklist)});
  // The path names no entry, so the handler has to learn from the rest of the request which one to
  // remove. The allowlist, port policies and egress blocklist work the same way, while trace
  // policies and rules carry an id in the path.
  host.Delete("/blocklist", {member, write, H(hostPolicyH, HostPolicyHandler, DeleteBlocklist)});
  host.Get("/allowlist", {read, H(hostPolicyH, HostPolicyHandler, ListAllowlist)});
  host.Post("/allowlist", {member, write, H(hostPolicyH, HostPolicyHandler, AddAllowlist)});
  host.Delete("/allowlist", {member, write, H(hostPolicyH, HostPolicyHandler, DeleteAllowlist)});
  host.Get("/geo/blocked", {read, H(hostPolicyH, HostPolicyHandler, ListGeoBlocked)});
  host.Put("/geo/blocked", {member, write, H(hostPolicyH, HostPolicyHandler, UpdateGeoBlocked)});
  host.Get("/connections", {read, H(hostPolicyH, HostPolicyHandler, ListConnections)});
  host.Get("/bandwidth", {read, H(hostPolicyH, HostPolicyHandler, ListBandwidth)});
  host.Get("/events", {read, H(hostPolicyH, HostPolicyHandler, GetEvents)});
  host.Get("/port-policies", {read, H(hostPolicyH, HostPolicyHandler, ListPortPolicies)});
  host.Post("/port-policies", {member, write, H(hostPolicyH, HostPolicyHandler, AddPortPolicy)});
  host.Delete("/port-policies", {member, write, H(hostPolicyH, HostPolicyHandler, DeletePortPolicy)});
  host.Get("/port-policies/config", {read, H(hostPolicyH, HostPolicyHandler, GetPortPolicyConfig)});
  host.Put("/port-policies/config", {member, write, H(hostPolicyH, HostPolicyHandler, UpdatePortPolicyConfig)});
  host.Get("/egress-blocklist", {read, H(hostPolicyH, HostPolicyHandler, ListEgressBlocklist)});
  host.Post("/egress-blocklist", {member, write, H(hostPolicyH, HostPolicyHandler, AddEgressBlocklist)});
  host.Delete("/egress-blocklist", {member, write, H(hostPolicyH, HostPolicyHandler, DeleteEgressBlocklist)});
  host.Get("/aggregate/status", {read, H(hostPolicyH, HostPolicyHandler, GetAggregateStatus)});
  host.Get("/aggregate/metrics", {read, H(hostPolicyH, HostPolicyHandler, GetAggregateMetrics)});
  host.Get("/aggregate/events", {read, H(hostPolicyH, HostPolicyHandler, GetAggregateFirewallEvents)});
  host.Get("/aggregate/trace/stats", {read, H(hostPolicyH, HostPolicyHandler, GetAggregateTraceStats)});
  host.Get("/aggregate/trace/events", {read, H(hostPolicyH, HostPolicyHandler, GetAggregateTraceEvents)});
  host.Get("/firewall/top-ips", {read, H(hostPolicyH, HostPolicyHandler, GetFirewallTopIPs)});
  host.Get("/firewall/drops-summary", {read, H(hostPolicyH, HostPolicyHandler, GetFirewallDropsSummary)});
  host.Get("/firewall/analytics", {read, H(hostPolicyH, HostPolicyHandler, GetFirewallAnalytics)});
  host.Get("/trace/status", {read, H(hostPolicyH, HostPolicyHandler, GetTraceStatus)});
  host.Get("/trace/config", {read, H(hostPolicyH, HostPolicyHandler, GetTraceConfig)});
  host.Put("/trace/config", {member, write, H(hostPolicyH, HostPolicyHandler, PutTraceConfig)});
  host.Get("/trace/events", {read, H(hostPolicyH, HostPolicyHandler, GetTraceEvents)});
  host.Get("/trace/events/:category", {read, H(hostPolicyH, HostPolicyHandler, GetTraceEventsByCategory)});
  host.Get("/trace/stats", {read, H(hostPolicyH, HostPolicyHandler, GetTraceStats)});
  host.Get("/trace/types", {read, H(hostPolicyH, HostPolicyHandler, GetTraceTypes)});
  host.Get("/trace/policies", {read, H(hostPolicyH, HostPolicyHandler, ListPolicies)});
  host.Post("/trace/policies", {member, write, H(hostPolicyH, HostPolicyHandler, CreatePolicy)});
  host.Get("/trace/policies/:policyId", {read, H(hostPolicyH, HostPolicyHandler, GetPolicy)});
  host.Put("/trace/policies/:policyId", {member, write, H(hostPolicyH, HostPolicyHandler, UpdatePolicy)});
  host.Delete("/trace/policies/:policyId", {member, write, H(hostPolicyH, HostPolicyHandler, DeletePolicy)});
  host.Get("/trace/enforcement", {read, H(hostPolicyH, HostPolicyHandler, GetEnforcementLog)});
  host.Delete("/trace/enforcement-log", {member, write, H(hostPolicyH, HostPolicyHandler, ClearEnforcementLog)});
  host.Get("/trace/rules", {read, H(rulesH, DetectionRulesHandler, List)});
  host.Post("/trace/rules", {member, write, H(rulesH, DetectionRulesHandler, Create)});
  host.Put("/trace/rules/:ruleId", {member, write, H(rulesH, DetectionRulesHandler, Update)});
  host.Post("/trace/rules/:ruleId/toggle", {member, write, H(rulesH, DetectionRulesHandler, Toggle)});
  host.Delete("/trace/rules/:ruleId", {member, write, H(rulesH, DetectionRulesHandler, Delete)});

  // Back on the project group.
  auto appsH = std::make_shared<AppsHandler>();
  appsH->Repo = repo;
  appsH->AgentServer = in.commands;
  // The same directories as in wafAgentH, derived from the same configuration; if they differed,
  // an upstream could pass on one handler's routes and be refused on the other's.
  appsH->SocketDirs = UpstreamSocketDirs(cfg);
  auto wafStreamH = std::make_shared<WAFStreamHandler>();
  wafStreamH->Repo = repo;
  wafStreamH->ServerStop = in.serverStop;
  auto hostsH = std::make_shared<HostsHandler>();
  hostsH->Repo = repo;
  auto auditH = std::make_shared<AuditHandler>();
  auditH->Repo = repo;
  project.Get("/apps", {read, H(appsH, AppsHandler, List)});
  project.Post("/apps", {member, write, H(appsH, AppsHandler, Create)});
  project.Get("/apps/:appId", {read, H(appsH, AppsHandler, Get)});
  project.Put("/apps/:appId", {member, write, H(appsH, AppsHandler, Update)});
  project.Delete("/apps/:appId", {owner, write, H(appsH, AppsHandler, Delete)});
  project.Get("/apps/:appId/waf-agent", {read, H(wafAgentH, WAFAgentHandler, GetAppAgent)});
  project.Put("/apps/:appId/waf-agent", {member, write, H(wafAgentH, WAFAgentHandler, AssignAppAgent)});
  project.Delete("/apps/:appId/waf-agent", {member, write, H(wafAgentH, WAFAgentHandler, UnassignAppAgent)});
  project.Get("/apps/:appId/waf/decisions", {read, H(wafAgentH, WAFAgentHandler, AppDecisions)});
  project.Get("/apps/:appId/waf/summary", {read, H(wafAgentH, WAFAgentHandler, AppSummary)});
  project.Get("/apps/:appId/waf-events/timeline", {read, H(wafAgentH, WAFAgentHandler, AppTimeline)});
  // :dim picks the ranking, so one route covers them all and the handler has to deal with names it
  // does not know.
  project.Get("/apps/:appId/waf-events/top/:dim", {read, H(wafAgentH, WAFAgentHandler, AppTop)});
  project.Get("/apps/:appId/waf-events/geo", {read, H(dashboardH, DashboardHandler, AppGeoLocations)});
  project.Get("/waf/stream", {H(wafStreamH, WAFStreamHandler, Stream)});
  // Not the same as /dashboard/overview: this one belongs to wafAgentH, which holds the cached
  // overviews, the other to dashboardH.
  project.Get("/overview", {read, H(wafAgentH, WAFAgentHandler, ProjectOverview)});
  project.Get("/waf-events/summary", {read, H(wafAgentH, WAFAgentHandler, ProjectSummary)});
  project.Get("/waf-events/recent", {read, H(wafAgentH, WAFAgentHandler, ProjectRecent)});
  project.Get("/waf-events/timeline", {read, H(wafAgentH, WAFAgentHandler, ProjectTimeline)});
  project.Get("/waf-events/top/:dim", {read, H(wafAgentH, WAFAgentHandler, ProjectTop)});
  project.Get("/hosts", {read, H(hostsH, HostsHandler, List)});
  project.Post("/hosts", {member, write, H(hostsH, HostsHandler, Create)});
  project.Get("/hosts/:hostId", {read, H(hostsH, HostsHandler, Get)});
  project.Post("/hosts/:hostId/rotate-key", {member, write, H(hostsH, HostsHandler, RotateKey)});
  project.Post("/hosts/:hostId/revoke", {member, write, H(hostsH, HostsHandler, Revoke)});
  project.Delete("/hosts/:hostId", {owner, write, H(hostsH, HostsHandler, Delete)});
  project.Get("/hosts/:hostId/agents", {read, H(hostsH, HostsHandler, ListAgents)});
  project.Get("/audit-log", {read, H(auditH, AuditHandler, List)});

  // The admin group.
  auto usersH = std::make_shared<UserManagementHandler>();
  usersH->Repo = repo;
  // Same secret and lifetime as in authH: a token signed with another secret would fail the signIn
  // step.
  usersH->JWTSecret = cfg.JWT.Secret;
  usersH->JWTExpireHours = cfg.JWT.ExpireHours;
  // Hangs on api rather than project, so admin follows sign-in and the query check and no project
  // role is asked for; an administrator needs no membership for these.
  auto adminGroup = api.Sub("/admin", {admin});
  adminGroup.Get("/users", {read, H(usersH, UserManagementHandler, ListUsers)});
  adminGroup.Post("/users", {write, H(usersH, UserManagementHandler, CreateUser)});
  adminGroup.Get("/users/:userId", {read, H(usersH, UserManagementHandler, GetUser)});
  adminGroup.Put("/users/:userId", {write, H(usersH, UserManagementHandler, UpdateUser)});
  adminGroup.Delete("/users/:userId", {write, H(usersH, UserManagementHandler, DeleteUser)});
  adminGroup.Post("/users/:userId/reset-password", {write, H(usersH, UserManagementHandler, ResetPassword)});
  adminGroup.Get("/invites", {read, H(inviteH, InviteHandler, ListInvites)});
  adminGroup.Post("/invites", {write, H(inviteH, InviteHandler, CreateInvite)});
  adminGroup.Delete("/invites/:token", {write, H(inviteH, InviteHandler, DeleteInvite)});
  if (in.securityData) {
    adminGroup.Get("/security-data/status", {read, H(in.securityData, SecurityDataHandler, Status)});
    adminGroup.Get("/security-data/update", {write, H(in.securityData, SecurityDataHandler, Update)});
  }

  // Members, user search and the agent fleet.
  auto membersH = std::make_shared<ProjectMembersHandler>();
  membersH->Repo = repo;
  auto fleetH = std::make_shared<AgentManagerHandler>();
  fleetH->Repo = repo;
  fleetH->AgentServer = in.commands;
  // Two views of the control server: AgentServer may be empty and so shows whether one exists,
  // while AgentFetcher can be called either way and then reports an empty fleet.
  fleetH->AgentFetcher = commands;
  fleetH->Now = in.clock;
  auto blockWindowH = std::make_shared<BlockWindowHandler>();
  blockWindowH->Server = in.controlServer;
  blockWindowH->Repo = repo;
  project.Get("/members", {read, H(membersH, ProjectMembersHandler, ListMembers)});
  // no role step of its own: the handler demands owner or admin
  project.Post("/members/invite", {write, H(inviteH, InviteHandler, CreateProjectInvite)});
  project.Post("/members", {owner, write, H(membersH, ProjectMembersHandler, AddMember)});
  project.Put("/members/:userId", {owner, write, H(membersH, ProjectMembersHandler, UpdateMemberRole)});
  project.Delete("/members/:userId", {owner, write, H(membersH, ProjectMembersHandler, RemoveMember)});
  api.Get("/users/search", {read, H(usersH, UserManagementHandler, SearchUsers)});
  // The fleet paths carry no project id, so no project role step can apply; which agents a caller
  // may see or delete is left to the handler.
  api.Get("/fleet/agents", {read, H(fleetH, AgentManagerHandler, ListAgents)});
  api.Get("/fleet/agents/:agentId", {read, H(fleetH, AgentManagerHandler, GetAgent)});
  api.Delete("/fleet/agents/:agentId", {write, H(fleetH, AgentManagerHandler, DeleteAgent)});
  project.Post("/agents", {member, write, H(fleetH, AgentManagerHandler, RegisterAgent)});
  project.Put("/agents/:agentId/proxy-port", {member, write, H(fleetH, AgentManagerHandler, PutAgentProxyPort)});
  project.Get("/agents/:agentId/security-data", {read, H(fleetH, AgentManagerHandler, GetAgentSecurityData)});
  project.Get("/agents/:agentId/routes", {read, H(wafAgentH, WAFAgentHandler, ListAgentRoutes)});
  project.Post("/agents/:agentId/routes", {member, write, H(wafAgentH, WAFAgentHandler, CreateAgentRoute)});
  project.Put("/agents/:agentId/routes/:appId", {member, write, H(wafAgentH, WAFAgentHandler, UpdateAgentRoute)});
  project.Delete("/agents/:agentId/routes/:appId", {member, write, H(wafAgentH, WAFAgentHandler, DeleteAgentRoute)});
  project.Get("/agents/:agentId/routes/:appId/config", {read, H(fleetH, AgentManagerHandler, GetAppConfig)});
  project.Put("/agents/:agentId/routes/:appId/config", {member, write, H(fleetH, AgentManagerHandler, PutAppConfig)});
  project.Get("/agents/:agentId/block-window", {read, H(blockWindowH, BlockWindowHandler, List)});
  project.Delete("/agents/:agentId/block-window/:entryId", {member, write, H(blockWindowH, BlockWindowHandler, Delete)});

  // Last: the health probe, the update routes, then the frontend.
  app.Add("GET", "/health", {{"health", [](net::Ctx& c) { return c.SendJSON(200, R"({"status":"ok"})"); }}});
  // /health answers as long as requests are served, this one reports ready only while the database
  // can be reached too, so a prober can tell an outage of the database from a dead server. repo is
  // captured by value to stay valid after this call.
  app.Add("GET", "/health/ready", {{"ready", [repo](net::Ctx& c) {
                                      domain::Context ctx;
                                      // Ping gets two seconds, so a database that hangs leads to a
                                      // 503 instead of a probe left waiting.
                                      ctx.deadline = std::chrono::system_clock::now() + std::chrono::seconds(2);
                                      if (!repo->Repo->User.Ping(ctx))
                                        return c.SendJSON(503, R"({"status":"unavailable","database":"unreachable"})");
                                      return c.SendJSON(200, R"({"status":"ready","database":"ok"})");
                                    }}});
  auto updatesH = std::make_shared<UpdatesHandler>();
  updatesH->CurrentVersion = in.version;
  updatesH->AgentServer = in.commands;
  updatesH->Feed = cfg.Updates;
  updatesH->Repo = repo;
  adminGroup.Get("/updates/version", {read, H(updatesH, UpdatesHandler, GetVersionInfo)});
  adminGroup.Post("/updates/apply-server", {write, H(updatesH, UpdatesHandler, ApplyServerUpdate)});
  adminGroup.Post("/updates/apply-agents", {write, H(updatesH, UpdatesHandler, ApplyAgentsUpdate)});
  // An empty setting means the directory frontend, relative to the working directory.
  std::string frontend = cfg.Server.FrontendPath.empty() ? "frontend" : cfg.Server.FrontendPath;
  app.Static("/", frontend);
  std::string index = frontend + "/index.html";
  // Fits any GET path, so it has to stay behind the rest. It sends index.html for paths that are
  // neither a route nor a file, such as /projects/42, so a page address handled in the browser
  // still opens after a reload.
  app.Add("GET", "/*", {{"frontend", [index](net::Ctx& c) { return c.SendFile(index); }}});
}

#undef H

}  // namespace quarn::api
