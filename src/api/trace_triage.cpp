/*
 * Re-rates trace events and applies detection rules to them. applyLineageContext settles known
 * patterns first and rates other file opens by combining filePathTier and groupOf through a
 * severity table. applyDetectionRules walks the rules, reading the event through getEventField and
 * comparing it in matchesCondition, where the operators other than gte and lte work on printed
 * text. Both change the event in place, so with the lineage step run first, a rule that looks at
 * severity sees the adjusted value. The name sets are built on first use and shared by later
 * calls.
 */
#include "api/trace_triage.h"

#include <array>
#include <charconv>
#include <cmath>
#include <unordered_set>

namespace quarn::api {

using domain::RuleValue;

namespace {

using NameSet = std::unordered_set<std::string_view>;

// substr clamps to the length of s, so a text shorter than the prefix compares unequal. An empty
// prefix matches any text.
bool startsWith(std::string_view s, std::string_view p) { return s.substr(0, p.size()) == p; }
// The size test must come first: without it the subtraction would wrap around and substr would
// throw.
bool endsWith(std::string_view s, std::string_view p) {
  return s.size() >= p.size() && s.substr(s.size() - p.size()) == p;
}
bool contains(std::string_view s, std::string_view p) { return s.find(p) != std::string_view::npos; }

template <size_t N>
bool startsWithAny(std::string_view s, const std::array<std::string_view, N>& prefixes) {
  for (auto p : prefixes)
    if (startsWith(s, p)) return true;
  return false;
}
template <size_t N>
bool endsWithAny(std::string_view s, const std::array<std::string_view, N>& suffixes) {
  for (auto p : suffixes)
    if (endsWith(s, p)) return true;
  return false;
}
template <size_t N>
bool containsAny(std::string_view s, const std::array<std::string_view, N>& parts) {
  for (auto p : parts)
    if (contains(s, p)) return true;
  return false;
}

const NameSet& setuidFamily() {
  static const NameSet s{"setuid", "setgid", "setreuid", "setregid", "setresuid", "setresgid"};
  return s;
}

// The prefixes take in versioned shims and names cut to the 15 characters Linux keeps for a comm,
// which is exactly the length of "containerd-shim". This list is separate from the containerRT set
// below, so a change to one does not reach the other.
bool isContainerRuntime(std::string_view comm) {
  static const NameSet names{"containerd-shim", "containerd-shim-runc-v", "containerd", "dockerd",
                             "runc",            "runc:[2:INIT]",          "kubelet"};
  return names.contains(comm) || startsWith(comm, "containerd-shim") || startsWith(comm, "runc:");
}

// The values index kGroupNames, the sets of groupNames and the rows of groupTierSeverity, so all
// of them must keep this order. unknownGroup has to stay right after the named groups, because it
// also serves as the number of sets.
enum group { authDaemon, pkgManager, initSystem, netService, dbService, containerRT, monitoring, webServer,
             interpreter, unknownGroup, groupCount };

constexpr std::array<std::string_view, groupCount> kGroupNames = {
    "auth_daemon", "pkg_manager", "init_system", "net_service", "db_service",
    "container_rt", "monitoring", "web_server", "interpreter", "unknown"};

const std::array<NameSet, unknownGroup>& groupNames() {
  static const std::array<NameSet, unknownGroup> sets = {
      NameSet{"sshd", "login", "su", "sudo", "unix_chkpwd", "passwd", "chage", "chpasswd", "useradd", "usermod",
              "userdel", "groupadd", "groupmod", "newgrp", "gpasswd", "systemd-logind", "gdm", "gdm3", "lightdm",
              "sddm", "xdm", "polkitd", "dbus-daemon", "dbus-broker", "pam_unix", "pam_sss", "nss-lookup", "getent",
              "nologin", "faillock", "pwck", "grpck"},
      NameSet{"apt", "apt-get", "apt-cache", "apt-config", "dpkg", "dpkg-deb", "dpkg-query", "dpkg-reconfigure",
              "yum", "dnf", "rpm", "zypper", "pacman", "snap", "snapd", "flatpak", "pip", "pip3", "gem", "cargo",
              "composer"},
      NameSet{"systemd", "init", "upstart", "openrc", "runit", "s6-svscan"},
      NameSet{"NetworkManager", "dhclient", "dhcpcd", "udhcpc", "avahi-daemon", "nscd", "sssd", "resolvconf",
              "networkd"},
      NameSet{"postgres", "pg_isready", "pg_ctl", "pg_dump", "psql", "mysql", "mysqld", "mysqld_safe", "mysqldump",
              "mongod", "redis-server", "clickhouse-server", "mariadbd"},
      NameSet{"dockerd", "containerd", "containerd-shim", "containerd-shim-runc-v2", "containerd-shim-runc-v1", "runc",
              "runc:[2:INIT]", "crio", "crictl", "buildkitd", "kubelet", "podman"},
      NameSet{"prometheus", "node_exporter", "telegraf", "datadog-agent", "dd-agent", "cloudwatch-agent",
              "newrelic-infra", "elastic-agent", "fluentd", "filebeat", "metricbeat", "zabbix_agent", "zabbix_agentd",
              "collectd", "statsd"},
      NameSet{"nginx", "apache2", "httpd", "caddy", "haproxy", "lighttpd", "traefik"},
      NameSet{"bash", "sh", "dash", "zsh", "fish", "ksh", "tcsh", "csh", "python", "python2", "python3", "ruby",
              "perl", "node", "nodejs", "php", "lua", "tclsh", "expect"},
  };
  return sets;
}

// Groups are tried in enum order, each one's exact names before its looser patterns, so an earlier
// group wins. "systemd-logind" is found in the auth_daemon set before the "systemd-" prefix can
// claim it, while "systemd-networkd" becomes init_system and never reaches the "networkd" suffix
// of net_service.
group groupOf(std::string_view comm) {
  const auto& sets = groupNames();
  for (int g = 0; g < unknownGroup; ++g) {
    if (sets[g].contains(comm)) return static_cast<group>(g);
    switch (g) {
      case initSystem:
        if (startsWith(comm, "systemd-")) return initSystem;
        break;
      case netService:
        if (endsWith(comm, "networkd") || startsWith(comm, "sssd_")) return netService;
        break;
      case containerRT:
        if (startsWith(comm, "containerd-shim") || startsWith(comm, "runc:")) return containerRT;
        break;
      case monitoring:
        if (startsWith(comm, "quarn")) return monitoring;
        break;
      default:
        break;
    }
  }
  return unknownGroup;
}

// Indexed by the tier that filePathTier returns. Tier 0 has no name because rateFileAccess leaves
// before using it.
constexpr std::array<std::string_view, 6> kTierNames = {"", "sysinfo", "netconfig", "persistence", "auth",
                                                        "credential"};

// Rows are groups and columns are tiers 0 to 5; each cell is the severity of a read. A web server
// opening a tier 3 file rates 2, an interpreter opening a tier 2 file rates 1.
constexpr std::array<std::array<int, 6>, groupCount> groupTierSeverity = {{
    {0, 0, 0, 0, 0, 1},  // auth_daemon
    {0, 0, 0, 0, 1, 3},  // pkg_manager
    {0, 0, 0, 0, 0, 1},  // init_system
    {0, 0, 0, 0, 2, 3},  // net_service
    {0, 0, 0, 0, 2, 3},  // db_service
    {0, 0, 0, 0, 1, 2},  // container_rt
    {0, 0, 0, 0, 1, 2},  // monitoring
    {0, 0, 0, 2, 3, 4},  // web_server
    {0, 0, 1, 2, 2, 3},  // interpreter
    {0, 0, 1, 2, 3, 4},  // unknown
}};

// Plain text prefixes, not whole names: "/etc/shadow" also covers "/etc/shadow-", and
// "/root/.ssh/id_" covers any key name that follows.
constexpr std::array<std::string_view, 7> kCredentialPrefixes = {
    "/etc/shadow", "/etc/gshadow", "/etc/master.passwd", "/root/.ssh/id_", "/root/.ssh/authorized_keys",
    "/etc/ssl/private/", "/etc/letsencrypt/live/"};
// Suffixes find these files below any home directory, such as "/home/a/.ssh/id_rsa".
constexpr std::array<std::string_view, 10> kCredentialSuffixes = {
    "/.ssh/id_rsa", "/.ssh/id_ecdsa", "/.ssh/id_ed25519", "/.ssh/id_dsa", "/.ssh/authorized_keys",
    "/.gnupg/secring.gpg", "/.aws/credentials", "/.azure/credentials", "/.docker/config.json", "/privkey.pem"};
constexpr std::array<std::string_view, 7> kAuthPrefixes = {"/etc/passwd",   "/etc/group",   "/etc/sudoers",
                                                           "/etc/security/", "/etc/pam.d/", "/etc/login.defs",
                                                           "/etc/nsswitch.conf"};
constexpr std::array<std::string_view, 13> kPersistencePrefixes = {
    "/etc/crontab",  "/etc/cron.",       "/var/spool/cron/", "/etc/profile",         "/etc/profile.d/",
    "/etc/bash.bashrc", "/etc/environment", "/etc/init.d/",  "/etc/rc.d/",           "/etc/rc.local",
    "/etc/systemd/system/", "/etc/systemd/user/", "/etc/ld.so.conf"};
// Looked for anywhere in the path, since the home directory in front varies and the autostart
// entry is a directory with files below it.
constexpr std::array<std::string_view, 8> kPersistenceParts = {"/.bashrc", "/.profile", "/.bash_profile",
                                                               "/.bash_login", "/.zshrc", "/.zprofile",
                                                               "/.zshenv", "/.config/autostart/"};
constexpr std::array<std::string_view, 8> kNetconfigPrefixes = {
    "/etc/hosts",   "/etc/hostname", "/etc/resolv.conf", "/etc/network/", "/etc/NetworkManager/",
    "/etc/netplan/", "/etc/nftables.conf", "/etc/iptables/"};
constexpr std::array<std::string_view, 18> kSysinfoPrefixes = {
    "/etc/os-release", "/etc/issue",    "/etc/motd",   "/etc/timezone", "/etc/ssh/sshd_config",
    "/etc/ssh/ssh_config", "/etc/ssl/certs/", "/etc/ca-certificates/", "/etc/apt/", "/etc/yum.repos.d/",
    "/etc/dnf/", "/proc/cpuinfo", "/proc/meminfo", "/proc/net/", "/proc/self/", "/sys/class/", "/sys/kernel/",
    "/sys/devices/"};

// Changes number and name together; a direct write to Severity would leave SeverityName stale.
void setSeverity(traceEventPayload& e, int64_t severity) {
  e.Severity = severity;
  e.SeverityName = traceSeverityName(severity);
}

// Rates a file open by the file's tier and the opener's group.
void rateFileAccess(traceEventPayload& e) {
  int tier = filePathTier(e.Filename);
  if (tier == 0) return;
  group g = groupOf(e.Comm);
  int64_t deserved;
  // A credential file opened by a non-root user rates 4 whatever the group, so the last column of
  // the table applies to uid 0 only.
  if (tier == 5 && e.UID != 0) {
    deserved = 4;
  } else {
    // The low two bits of the open flags are the access mode, zero for read-only, so opening for
    // writing adds one. An unknown process writing "/etc/passwd" gets 3 + 1 = 4; the cap below
    // keeps a base of 4 from reaching 5.
    deserved = groupTierSeverity[g][tier] + ((e.Flags & 3) != 0 ? 1 : 0);
    if (deserved > 4) deserved = 4;
  }
  std::string_view groupName = kGroupNames[g];
  // Lowering is allowed at every tier rated here, raising only for auth and credential files; an
  // equal rating leaves the event untouched. For example, sshd as root reading "/etc/shadow" at
  // severity 3 drops to 1 and is described as "[fp-adjusted] auth_daemon accessing tier-credential
  // file".
  if (deserved < e.Severity) {
    setSeverity(e, deserved);
    if (deserved >= 1) {
      e.Description = "[fp-adjusted] ";
      e.Description.append(groupName).append(" accessing tier-").append(kTierNames[tier]).append(" file");
    } else {
      // Despite the label, the event is not dropped: it stays at severity 0 and can still be
      // matched by the rules.
      e.Description = "[fp-suppressed] ";
      e.Description.append(groupName).append(" accessing ").append(e.Filename).append(" (expected behavior)");
    }
  } else if (deserved > e.Severity && tier >= 4) {
    setSeverity(e, deserved);
    e.Description = "[escalated] ";
    e.Description.append(groupName).append(" accessing ").append(e.Filename);
  }
}

}  // namespace

std::string_view traceSeverityName(int64_t severity) {
  static constexpr std::array<std::string_view, 5> names = {"info", "low", "medium", "high", "critical"};
  // The range check guards the array index, because the severity may come straight from a
  // telemetry document or a rule's override.
  return severity >= 0 && severity <= 4 ? names[severity] : "unknown";
}

std::string_view processGroup(std::string_view comm) { return kGroupNames[groupOf(comm)]; }

// Tiers are tested from the most sensitive down, so the first hit is the highest that applies.
// "/proc/self/mem" gives 5 and "/proc/self/environ" gives 4, although both also begin with the
// tier 1 prefix "/proc/self/". Reordering the tests would lower such paths.
int filePathTier(std::string_view p) {
  if (p.empty()) return 0;
  bool proc = startsWith(p, "/proc/");
  if (startsWithAny(p, kCredentialPrefixes) || endsWithAny(p, kCredentialSuffixes) || (proc && endsWith(p, "/mem")))
    return 5;
  if (startsWithAny(p, kAuthPrefixes) || contains(p, "/etc/sudoers.d/") || (proc && endsWith(p, "/environ")))
    return 4;
  if (startsWithAny(p, kPersistencePrefixes) || containsAny(p, kPersistenceParts)) return 3;
  if (startsWithAny(p, kNetconfigPrefixes)) return 2;
  if (startsWithAny(p, kSysinfoPrefixes)) return 1;
  return 0;
}

// The order of the cases matters: the ones that return keep the later ones from overriding their
// verdict. Flags depends on the event name, holding open flags for openat and the protocol for
// socket, so each test checks the name as well.
void applyLineageContext(traceEventPayload& e) {
  if (setuidFamily().contains(e.EventName) &&
      (isContainerRuntime(e.ParentComm) || isContainerRuntime(e.GrandparentComm) || isContainerRuntime(e.Comm))) {
    // Critical drops to medium and high to low, that is 4 to 2 and 3 to 1. Lower severities stay,
    // but the marker is appended in either case.
    if (e.Severity >= 4) setSeverity(e, 2);
    else if (e.Severity == 3) setSeverity(e, 1);
    e.Description += " [container-runtime-init]";
    return;
  }
  bool openat = e.EventName == "openat";
  bool accountFile = contains(e.Filename, "/etc/shadow") || contains(e.Filename, "/etc/passwd");
  // Has to return before rateFileAccess, which would give a non-root database process reading
  // "/etc/shadow" a 4. The comm must match exactly.
  if (openat && accountFile && e.Comm == "pg_isready") {
    setSeverity(e, 0);
    e.Description = "PostgreSQL health check (normal auth file read)";
    return;
  }
  if (openat && accountFile && e.Comm == "postgres") {
    setSeverity(e, 0);
    e.Description = "PostgreSQL internal auth lookup (normal)";
    return;
  }
  bool socket = e.EventName == "socket";
  if (socket && e.AddrFamily == 16 && contains(e.Comm, "quarn")) {
    setSeverity(e, 0);
    e.Description = "Quarn agent network socket (normal)";
    return;
  }
  if (socket && e.AddrFamily == 33) {
    setSeverity(e, 4);
    e.Description = "[dirty-frag] AF_RXRPC socket created — xfrm/RxRPC LPE exploit vector (CVE-2026-43284)";
  }
  // The mask keeps the low byte of Detail, so flag bits above it do not hide the raw socket type:
  // 0x80003 still gives 3. An event that also met the previous test takes this description
  // instead.
  if (socket && (e.Detail & 0xff) == 3 && e.Flags == 50) {
    setSeverity(e, 4);
    e.Description = "[dirty-frag] IPPROTO_ESP raw socket created — xfrm-ESP LPE exploit vector (CVE-2026-43500)";
  }
  if (openat && !e.Filename.empty()) rateFileAccess(e);
}

// Rules are tried in the order given, and the first enabled match with a known action ends the
// search. The returned RuleID points into rules, so the list must outlive the outcome.
TriageOutcome applyDetectionRules(traceEventPayload& e, const std::vector<domain::DetectionRule>& rules) {
  for (const auto& rule : rules) {
    if (!rule.Enabled) continue;
    // Conditions are joined by "and"; a rule without conditions therefore matches every event.
    bool matched = true;
    for (const auto& c : rule.Conditions) {
      if (!matchesCondition(e, c.Field, c.Op, c.Value)) {
        matched = false;
        break;
      }
    }
    if (!matched) continue;
    // The event is left unchanged here; acting on the Suppressed flag is up to the caller.
    if (rule.Action == "suppress") return {true, rule.ID};
    if (rule.Action == "escalate" || rule.Action == "downgrade") {
      // The override is stored as given, and the action only picks the suffix. Without an override
      // the event stays as it was, yet the rule still decides and ends the search.
      if (rule.SeverityOverride) {
        setSeverity(e, *rule.SeverityOverride);
        e.Description += rule.Action == "escalate" ? " [escalated]" : " [downgraded]";
      }
      return {false, rule.ID};
    }
    if (rule.Action == "tag") {
      // Tags a and b append " [a,b]" to the description.
      if (!rule.Tags.empty()) {
        e.Description += " [";
        for (size_t i = 0; i < rule.Tags.size(); ++i) {
          if (i) e.Description += ',';
          e.Description += rule.Tags[i];
        }
        e.Description += ']';
      }
      return {false, rule.ID};
    }
  }
  // Reached when no rule matched, or when those that did carry an action not handled above, which
  // does not stop the search.
  return {};
}

// Text values are views into e, so they hold only while the event is alive and its fields are
// unchanged. A key missing here cannot be used in a condition even if the event has the field:
// "pid" reads as empty text.
EventField getEventField(const traceEventPayload& e, std::string_view field) {
  auto text = [](const std::string& s) { return EventField{EventField::Kind::Text, s, 0, false}; };
  auto integer = [](int64_t v) { return EventField{EventField::Kind::Integer, {}, v, false}; };
  // Ordered by how often the rules ask.
  if (field == "event_name") return text(e.EventName);
  if (field == "comm") return text(e.Comm);
  if (field == "filename") return text(e.Filename);
  if (field == "parent_comm") return text(e.ParentComm);
  if (field == "addr_family") return integer(e.AddrFamily);
  if (field == "flags") return integer(e.Flags);
  if (field == "category") return text(e.Category);
  if (field == "grandparent_comm") return text(e.GrandparentComm);
  if (field == "addr") return text(e.Addr);
  if (field == "container_name") return text(e.ContainerName);
  if (field == "container_image") return text(e.ContainerImage);
  if (field == "uid") return integer(e.UID);
  if (field == "gid") return integer(e.GID);
  if (field == "port") return integer(e.Port);
  if (field == "severity") return integer(e.Severity);
  if (field == "is_container") return EventField{EventField::Kind::Boolean, {}, 0, e.IsContainer};
  return {};
}

// A number written as text is not converted, so gte against the text "16" does not match.
std::optional<double> toFloat(const RuleValue& v) {
  if (v.kind == RuleValue::Kind::Number) return v.number;
  return std::nullopt;
}

std::optional<double> toFloat(const EventField& v) {
  if (v.kind == EventField::Kind::Integer) return static_cast<double>(v.integer);
  return std::nullopt;
}

namespace {

void appendValueText(const RuleValue& v, std::string& out) {
  switch (v.kind) {
    case RuleValue::Kind::Null:
      out += "<nil>";
      return;
    case RuleValue::Kind::Bool:
      out += v.boolean ? "true" : "false";
      return;
    case RuleValue::Kind::Number: {
      // Stored numbers are doubles: a whole one prints as the integer it was written as (a uid
      // of 1000000 compares with "1000000", not "1e+06"); any other as before.
      char buf[32];
      double n = v.number;
      std::to_chars_result r;
      // Below 2^53 a whole double converts to int64_t exactly. isfinite is needed because infinity
      // equals its own trunc, and casting it would be undefined. Larger whole numbers and
      // fractions take the shortest general form, such as "1e-05".
      if (std::isfinite(n) && n == std::trunc(n) && std::fabs(n) < 9007199254740992.0)
        r = std::to_chars(buf, buf + sizeof buf, static_cast<int64_t>(n));
      else
        r = std::to_chars(buf, buf + sizeof buf, n, std::chars_format::general);
      out.append(buf, r.ptr);
      return;
    }
    case RuleValue::Kind::Text:
      out += v.text;
      return;
    case RuleValue::Kind::List:
      out += '[';
      for (size_t i = 0; i < v.list.size(); ++i) {
        if (i) out += ' ';
        // Nested lists print by recursion: a list of 1 and the list a, b gives "[1 [a b]]".
        appendValueText(v.list[i], out);
      }
      out += ']';
      return;
  }
}

// Integers are written into buf, so the caller must keep it alive as long as the view. The longest
// int64_t text has 20 characters and fits in 24.
std::string_view fieldText(const EventField& f, char (&buf)[24]) {
  switch (f.kind) {
    case EventField::Kind::Text:
      return f.text;
    case EventField::Kind::Boolean:
      return f.boolean ? "true" : "false";
    case EventField::Kind::Integer: {
      auto r = std::to_chars(buf, buf + sizeof buf, f.integer);
      return {buf, static_cast<size_t>(r.ptr - buf)};
    }
  }
  return {};
}

}  // namespace

// For values other than texts, the view points into scratch and is valid only until scratch
// changes, so compare it before the next call.
std::string_view ruleValueText(const RuleValue& v, std::string& scratch) {
  if (v.kind == RuleValue::Kind::Text) return v.text;
  scratch.clear();
  appendValueText(v, scratch);
  return scratch;
}

// Comparing printed forms lets a rule give a number or a text: a uid of 0 equals both 0 and "0".
// Only gte and lte compare as numbers, and they fail if either side is not numeric.
bool matchesCondition(const traceEventPayload& e, std::string_view field, std::string_view op,
                      const RuleValue& value) {
  EventField f = getEventField(e, field);
  if (op == "gte" || op == "lte") {
    auto a = toFloat(f);
    auto b = toFloat(value);
    if (!a || !b) return false;
    return op == "gte" ? *a >= *b : *a <= *b;
  }
  char buf[24];
  std::string_view ft = fieldText(f, buf);
  std::string scratch;  // short number forms stay in its inline buffer
  if (op == "in" || op == "not_in") {
    bool in = op == "in";
    // A value that is not a list contains nothing, so "in" fails and "not_in" holds.
    if (value.kind != RuleValue::Kind::List) return !in;
    for (const auto& item : value.list)
      if (ruleValueText(item, scratch) == ft) return in;
    return !in;
  }
  std::string_view vt = ruleValueText(value, scratch);
  if (op == "eq") return ft == vt;
  if (op == "neq") return ft != vt;
  if (op == "contains") return contains(ft, vt);
  if (op == "starts_with") return startsWith(ft, vt);
  if (op == "glob") return globMatch(vt, ft);
  // An unknown operator does not match, which keeps the whole rule from applying.
  return false;
}

}  // namespace quarn::api
