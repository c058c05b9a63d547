/*
 * Checks how a trace event is triaged in two stages that both edit it in place.
 * applyLineageContext first adjusts severity and description from the process, its ancestors, the
 * file or the socket; applyDetectionRules then lets the first matching enabled rule decide, and
 * returns whether the event is suppressed and by which rule. The order matters, because rules see
 * the severity the first stage left. The helpers for process groups, path tiers, conditions, value
 * texts and globs are tested alone with tables, and the last tests run both stages against the
 * built-in rules, from recorded JSON and from raw kernel records.
 */
#include "api/trace_triage.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <fstream>

#include <nlohmann/json.hpp>

#include "api/trace_event_json.h"
#include "ebpf/trace_events.h"
#include "ebpf/trace_json.h"
#include "repository/detection_rules_repo.h"

namespace quarn::api {
namespace {

using domain::DetectionRule;
using domain::RuleValue;

// Text and number stay distinct kinds: T("16") and N(16) both equal a stored 16, but only the
// number can be used with gte and lte.
RuleValue T(const char* s) { return RuleValue::Text(s); }
RuleValue N(double d) { return RuleValue::Number(d); }
RuleValue L(std::initializer_list<RuleValue> items) { return RuleValue::List(items); }

TEST(ProcessGroup, FirstMatchingRowWins) {
  struct Case {
    const char* comm;
    const char* group;
  };
  // Several names would fit more than one row. systemd-networkd has to be init_system although
  // plain networkd is net_service, so the order of the rows is part of the behaviour. Matching is
  // case sensitive, and a longer name does not inherit a group unless a row allows it:
  // sshd-session is unknown although sshd is not.
  for (const auto& c : std::vector<Case>{
           {"sshd", "auth_daemon"},          {"systemd-logind", "auth_daemon"},  // listed before the init prefix
           {"dpkg-query", "pkg_manager"},     {"systemd", "init_system"},
           {"systemd-udevd", "init_system"},  {"systemd-resolved", "init_system"},
           {"systemd-networkd", "init_system"}, {"sssd_be", "net_service"},
           {"wicd-networkd", "net_service"},  {"networkd", "net_service"},
           {"pg_isready", "db_service"},      {"containerd-shim-runc-v9", "container_rt"},
           {"runc:[1:CHILD]", "container_rt"}, {"kubelet", "container_rt"},
           {"quarn-agent", "monitoring"},     {"zabbix_agentd", "monitoring"},
           {"nginx", "web_server"},           {"Nginx", "unknown"},
           {"python3", "interpreter"},        {"", "unknown"},
           {"sshd-session", "unknown"}}) {
    EXPECT_EQ(processGroup(c.comm), c.group) << c.comm;
  }
}

TEST(FilePathTier, HighestMatchingTier) {
  struct Case {
    const char* path;
    int tier;
  };
  // Tiers run from 0, not sensitive, to 5, credentials. Some patterns match inside a path, as with
  // /srv/etc/sudoers.d/x, and some accept a suffix, as with /etc/shadow-, but /proc/1/memx must
  // not pass for /proc/1/mem. A directory alone gives no tier: in /etc/ssh, sshd_config is 1 and
  // moduli 0.
  for (const auto& c : std::vector<Case>{
           {"/etc/shadow", 5},         {"/etc/shadow-", 5},           {"/home/a/.ssh/id_rsa", 5},
           {"/root/.ssh/id_ed25519.pub", 5}, {"/proc/1/mem", 5},       {"/etc/letsencrypt/live/x/privkey.pem", 5},
           {"/srv/.docker/config.json", 5}, {"/etc/passwd", 4},       {"/proc/1/environ", 4},
           {"/srv/etc/sudoers.d/x", 4}, {"/etc/pam.d/sshd", 4},        {"/etc/crontab", 3},
           {"/home/a/.bashrc.bak", 3},  {"/etc/cron.daily/x", 3},      {"/etc/hosts.allow", 2},
           {"/etc/resolv.conf", 2},     {"/etc/ssh/sshd_config", 1},   {"/proc/self/status", 1},
           {"/usr/lib/os-release", 0},  {"/etc/ssh/moduli", 0},        {"", 0},
           {"/proc/1/memx", 0},         {"/ETC/SHADOW", 0}}) {
    EXPECT_EQ(filePathTier(c.path), c.tier) << c.path;
  }
}

// The severity name is derived from the number, so an event that no stage touches still has a
// matching pair. "orig" marks a description left alone or only appended to, and the user is root
// unless a case changes it.
traceEventPayload event(const char* name, const char* comm, int64_t severity) {
  traceEventPayload e;
  e.EventName = name;
  e.Comm = comm;
  e.Severity = severity;
  e.SeverityName = std::string(traceSeverityName(severity));
  e.Description = "orig";
  e.UID = 0;
  return e;
}

// Severity runs from 0, info, to 4, critical. The same access can go either way: sshd reading
// /etc/shadow rises from 2 to 4 as user 1000 but falls from 4 to 1 as root. When the computed
// severity equals the incoming one, the description stays as it was, which is how the tables tell
// "no change" from "set to the same value".
TEST(LineageContext, EventsAndTheirTriage) {
  // The flags are those of open: 0 reads, 1 writes and 2 does both, and the last two count as
  // writes. The defaults describe a read by root.
  auto open = [](const char* comm, const char* file, int64_t sev, int64_t uid = 0, int64_t flags = 0) {
    auto e = event("openat", comm, sev);
    e.Filename = file;
    e.UID = uid;
    e.Flags = flags;
    return e;
  };
  auto setid = [](const char* name, const char* comm, const char* parent, const char* grandparent, int64_t sev) {
    auto e = event(name, comm, sev);
    e.ParentComm = parent;
    e.GrandparentComm = grandparent;
    return e;
  };
  // For a socket event, detail holds the socket type and flags the protocol. Type 3 with protocol
  // 50 is thus a raw ESP socket, and family 16 is netlink.
  auto socket = [](const char* comm, int64_t family, int64_t detail, int64_t flags, int64_t sev) {
    auto e = event("socket", comm, sev);
    e.AddrFamily = family;
    e.Detail = detail;
    e.Flags = flags;
    return e;
  };
  struct Case {
    const char* name;
    traceEventPayload in;
    int64_t severity;
    const char* severityName;
    const char* description;
  };
  // A container runtime as the process, parent or grandparent takes two levels off a set-id call,
  // 4 to 2 and 3 to 1, but leaves 2 at 2 and still adds its tag. Among sockets, ESP is checked
  // ahead of family 33, and family 33 ahead of the agent's own exemption, so the agent cannot hide
  // one. ESP needs a raw socket; protocol 50 on type 2 changes nothing.
  const std::vector<Case> cases = {
      {"non-root sshd reads shadow", open("sshd", "/etc/shadow", 2, 1000), 4, "critical",
       "[escalated] auth_daemon accessing /etc/shadow"},
      {"root sshd reads shadow", open("sshd", "/etc/shadow", 4), 1, "low",
       "[fp-adjusted] auth_daemon accessing tier-credential file"},
      {"dpkg writes passwd", open("dpkg", "/etc/passwd", 3, 0, 1), 2, "medium",
       "[fp-adjusted] pkg_manager accessing tier-auth file"},
      {"dpkg reads/writes passwd", open("dpkg", "/etc/passwd", 3, 0, 2), 2, "medium",
       "[fp-adjusted] pkg_manager accessing tier-auth file"},
      {"nginx reads hosts", open("nginx", "/etc/hosts", 1), 0, "info",
       "[fp-suppressed] web_server accessing /etc/hosts (expected behavior)"},
      {"unknown reads crontab: tier 3 never raises", open("evil", "/etc/crontab", 0), 0, "info", "orig"},
      {"unknown writes sudoers: raised", open("evil", "/etc/sudoers", 0, 0, 1), 4, "critical",
       "[escalated] unknown accessing /etc/sudoers"},
      {"web server writes credential file, capped at 4", open("nginx", "/etc/ssl/private/k", 4, 0, 1), 4, "critical",
       "orig"},
      {"equal severity unchanged", open("evil", "/etc/passwd", 3), 3, "high", "orig"},
      {"untiered file", open("evil", "/usr/lib/os-release", 4), 4, "critical", "orig"},
      {"pg_isready reads passwd", open("pg_isready", "/etc/passwd", 3, 1000), 0, "info",
       "PostgreSQL health check (normal auth file read)"},
      {"postgres reads shadow", open("postgres", "/etc/shadow", 4, 1000), 0, "info",
       "PostgreSQL internal auth lookup (normal)"},
      {"containerd-shim parent setresuid", setid("setresuid", "sh", "containerd-shim-runc-v2", "", 4), 2, "medium",
       "orig [container-runtime-init]"},
      {"runtime setuid at high", setid("setuid", "runc:[2:INIT]", "", "", 3), 1, "low",
       "orig [container-runtime-init]"},
      {"runtime grandparent, medium stays", setid("setgid", "sh", "bash", "containerd", 2), 2, "medium",
       "orig [container-runtime-init]"},
      {"grandparent in the runtime list", setid("setuid", "sh", "bash", "containerd-shim-runc-v", 4), 2, "medium",
       "orig [container-runtime-init]"},
      {"a shorter name is no runtime", setid("setuid", "sh", "containerd-sh", "", 4), 4,
       "critical", "orig"},
      {"agent netlink", socket("quarn-agent", 16, 3, 0, 2), 0, "info", "Quarn agent network socket (normal)"},
      {"family 33 even from the agent", socket("quarn-agent", 33, 2, 0, 1), 4, "critical",
       "[dirty-frag] AF_RXRPC socket created — xfrm/RxRPC LPE exploit vector (CVE-2026-43284)"},
      {"raw ESP", socket("x", 2, 0x80003, 50, 0), 4, "critical",
       "[dirty-frag] IPPROTO_ESP raw socket created — xfrm-ESP LPE exploit vector (CVE-2026-43500)"},
      {"family 33 and raw ESP: the ESP text", socket("x", 33, 3, 50, 0), 4, "critical",
       "[dirty-frag] IPPROTO_ESP raw socket created — xfrm-ESP LPE exploit vector (CVE-2026-43500)"},
      {"ESP over a datagram socket", socket("x", 2, 2, 50, 1), 1, "low", "orig"},
      {"netlink from another process", socket("ip", 16, 3, 0, 2), 2, "medium", "orig"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The stage edits its argument, so it gets a copy of the constant table entry.
    auto e = c.in;
    applyLineageContext(e);
    // Number, name and description are checked together because the stage must keep them in step:
    // a severity changed without its name would show here.
    EXPECT_EQ(e.Severity, c.severity);
    EXPECT_EQ(e.SeverityName, c.severityName);
    EXPECT_EQ(e.Description, c.description);
  }
}

TEST(MatchesCondition, OperatorsAndTextForms) {
  auto e = event("openat", "bash", 2);
  // Large enough that default floating-point formatting would print 1e+06; the equality and list
  // cases below need 1000000.
  e.UID = 1000000;
  e.Filename = "/etc/ssh/sshd_config";
  e.AddrFamily = 16;
  e.IsContainer = true;
  struct Case {
    const char* field;
    const char* op;
    RuleValue value;
    bool want;
  };
  // Equality compares texts, so a number, a boolean or a string can each equal a field that prints
  // the same. The ordering operators need a number on both sides and are false otherwise. A value
  // that is no list contains nothing: in fails on it and not_in holds, even for the field's own
  // text. An unset value prints as "<nil>", so it does not equal an empty field. Unknown
  // operators, including EQ in capitals, never match.
  const std::vector<Case> cases = {
      {"comm", "eq", T("bash"), true},
      {"comm", "neq", T("bash"), false},
      {"comm", "neq", T("sh"), true},
      {"addr_family", "eq", N(16), true},  // a stored number prints without a fraction
      {"addr_family", "eq", T("16"), true},
      {"uid", "eq", N(1000000), true},  // a whole number prints as an integer
      {"uid", "eq", T("1e+06"), false},
      {"uid", "in", L({N(1000000)}), true},
      {"uid", "gte", N(1000000), true},
      {"uid", "lte", N(999999), false},
      {"severity", "gte", T("2"), false},  // a text is not numeric
      {"severity", "lte", N(2), true},
      {"comm", "gte", N(0), false},  // nor is a text field
      {"is_container", "eq", T("true"), true},
      {"is_container", "eq", RuleValue::Bool(true), true},
      {"is_container", "gte", N(0), false},
      {"comm", "in", L({T("sh"), T("bash")}), true},
      {"comm", "in", L({T("sh")}), false},
      {"comm", "in", T("bash"), false},
      {"comm", "not_in", T("bash"), true},
      {"comm", "not_in", L({T("bash")}), false},
      {"comm", "not_in", L({}), true},
      {"addr_family", "in", L({N(16), T("x")}), true},
      {"comm", "eq", L({T("a"), T("b")}), false},
      {"category", "eq", L({}), false},
      {"pid", "eq", T(""), true},  // not a condition field: the empty text
      {"pid", "eq", RuleValue{}, false},
      {"filename", "eq", RuleValue{}, false},
      {"filename", "contains", T("ssh/"), true},
      {"filename", "starts_with", T("/etc/ssh/"), true},
      {"filename", "starts_with", T("/ssh"), false},
      {"filename", "glob", T("/etc/ssh/*"), true},
      {"filename", "glob", T("/etc/*"), false},
      {"filename", "regex", T(".*"), false},
      {"filename", "EQ", T("/etc/ssh/sshd_config"), false},
  };
  for (const auto& c : cases) {
    // The caller lends the buffer for the value's text, so it is declared here to outlive the use
    // of that text in the trace message.
    std::string scratch;
    SCOPED_TRACE(std::string(c.field) + " " + c.op + " " + std::string(ruleValueText(c.value, scratch)));
    EXPECT_EQ(matchesCondition(e, c.field, c.op, c.value), c.want);
  }
}

TEST(MatchesCondition, ValueTextForms) {
  struct Case {
    RuleValue value;
    const char* text;
  };
  // Whole numbers print as integers even beyond 32 bits, as -4294967296 shows, but 1e300 fits no
  // 64-bit integer and keeps its exponent. Fractions switch to an exponent for very small values:
  // 0.0001 stays plain and 0.00001 becomes 1e-05. Lists print in brackets, separated by spaces,
  // and nested lists keep their own brackets.
  for (const auto& c : std::vector<Case>{{N(16), "16"},
                                          {N(1e6), "1000000"},
                                          {N(-4294967296.0), "-4294967296"},
                                          {N(1e300), "1e+300"},
                                          {N(123456), "123456"},
                                          {N(1e-5), "1e-05"},
                                          {N(0.0001), "0.0001"},
                                          {N(2.5), "2.5"},
                                          {N(-3), "-3"},
                                          {RuleValue::Bool(false), "false"},
                                          {L({T("a"), N(2), L({T("b")})}), "[a 2 [b]]"},
                                          {L({}), "[]"},
                                          {RuleValue{}, "<nil>"}}) {
    std::string scratch;
    EXPECT_EQ(ruleValueText(c.value, scratch), c.text);
  }
}

TEST(Glob, SegmentsClassesAndEscapes) {
  struct Case {
    const char* pattern;
    const char* name;
    bool want;
  };
  for (const auto& c : std::vector<Case>{
           {"/etc/*", "/etc/passwd", true},
           {"/etc/*", "/etc/ssh/x", false},
           {"/etc/*/x", "/etc/ssh/x", true},
           {"*", "", true},
           {"*", "a/b", false},
           {"/tmp/*.sh", "/tmp/a.b.sh", true},
           {"/tmp/*.sh", "/tmp/a.sh/b", false},
           {"/tmp/a?c", "/tmp/abc", true},
           {"/tmp/a?c", "/tmp/a/c", false},
           {"/tmp/é?", "/tmp/éü", true},  // "?" is one character, not one byte
           {"/dev/tty[0-9]", "/dev/tty7", true},
           {"/dev/tty[0-9]", "/dev/ttyS", false},
           {"/dev/tty[^0-9]", "/dev/ttyS", true},
           {"/dev/tty[^0-9]", "/dev/tty1", false},
           {"[abc]x", "bx", true},
           {"[\\]]", "]", true},
           {"\\*", "*", true},
           {"\\*", "a", false},
           {"a\\?c", "abc", false},
           {"*a*b", "xaxb", true},
           {"*x", "ab/x", false},
           {"[", "[", false},  // malformed patterns match nothing
           {"[a", "a", false},
           {"[]", "]", false},
           {"[a-]", "a", false},
           {"[-a]", "a", false},
           {"ab\\", "ab", false},
           {"x*[", "xyz", false},
           {"", "", true},
           {"", "a", false}}) {
    EXPECT_EQ(globMatch(c.pattern, c.name), c.want) << c.pattern << " ~ " << c.name;
  }
}

// An absent override differs from 0: absent leaves the severity alone, while 0 lowers it to info.
// In the table an empty pair of braces in this place means absent, and is there only to reach the
// tags.
DetectionRule rule(const char* id, const char* action, std::vector<domain::RuleCondition> conditions,
                   std::optional<int64_t> override = std::nullopt, std::vector<std::string> tags = {}) {
  DetectionRule r;
  r.ID = id;
  r.Enabled = true;
  r.Action = action;
  r.Conditions = std::move(conditions);
  r.SeverityOverride = override;
  r.Tags = std::move(tags);
  return r;
}

TEST(DetectionRules, FirstMatchingEnabledRuleDecides) {
  const domain::RuleCondition isBash{"comm", "eq", T("bash")};
  const domain::RuleCondition isZsh{"comm", "eq", T("zsh")};
  // Would match and suppress if it were consulted, so the case using it fails when the enabled
  // flag is ignored.
  auto disabled = rule("off", "suppress", {isBash});
  disabled.Enabled = false;
  struct Case {
    const char* name;
    std::vector<DetectionRule> rules;
    bool suppressed;
    const char* id;
    int64_t severity;
    const char* severityName;
    const char* description;
  };
  // A matching rule ends the search even when it changes nothing: an escalate without override
  // still reports its id and keeps a later suppress from running. Disabled rules and unknown
  // actions do not end it. Conditions are joined with "and", so a rule with none matches every
  // event. Overrides are taken as given: escalate with 1 lowers a 2, and 7 is stored as it is
  // under the name "unknown".
  const std::vector<Case> cases = {
      {"no rules", {}, false, "", 2, "medium", "orig"},
      {"tag before suppress", {rule("t", "tag", {isBash}, {}, {"a", "b"}), rule("s", "suppress", {isBash})}, false,
       "t", 2, "medium", "orig [a,b]"},
      {"tag without tags", {rule("t", "tag", {isBash})}, false, "t", 2, "medium", "orig"},
      {"suppress", {rule("s", "suppress", {isBash})}, true, "s", 2, "medium", "orig"},
      {"disabled passed over", {disabled, rule("t", "tag", {isBash}, {}, {"x"})}, false, "t", 2, "medium", "orig [x]"},
      {"unknown action passed over", {rule("b", "block", {isBash}), rule("s", "suppress", {isBash})}, true, "s", 2,
       "medium", "orig"},
      {"all conditions must hold", {rule("z", "suppress", {isBash, isZsh}), rule("d", "downgrade", {isBash}, 0)},
       false, "d", 0, "info", "orig [downgraded]"},
      {"no conditions match everything", {rule("e", "escalate", {}, 4)}, false, "e", 4, "critical",
       "orig [escalated]"},
      {"escalate may lower", {rule("e", "escalate", {isBash}, 1)}, false, "e", 1, "low", "orig [escalated]"},
      {"override outside the scale", {rule("e", "escalate", {isBash}, 7)}, false, "e", 7, "unknown",
       "orig [escalated]"},
      {"no override still decides", {rule("e", "escalate", {isBash}), rule("s", "suppress", {isBash})}, false, "e", 2,
       "medium", "orig"},
      {"no match", {rule("z", "suppress", {isZsh})}, false, "", 2, "medium", "orig"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Built anew for each case, because a tag or override from one case would otherwise carry into
    // the next.
    auto e = event("execve", "bash", 2);
    auto out = applyDetectionRules(e, c.rules);
    // Suppression is only reported. The event itself keeps its severity and description, and the
    // caller has to act on the flag.
    EXPECT_EQ(out.Suppressed, c.suppressed);
    EXPECT_EQ(out.RuleID, c.id);
    EXPECT_EQ(e.Severity, c.severity);
    EXPECT_EQ(e.SeverityName, c.severityName);
    EXPECT_EQ(e.Description, c.description);
  }
}

// Events as the tracer writes them into telemetry, replayed through both stages against the
// built-in rules in store order.
TEST(TraceTriage, RecordedEventsAgainstTheBuiltinRules) {
  auto rules = repository::builtinRules("p", "h");
  // Ids are given by position before sorting, so "builtin-27" means the 27th rule of the built-in
  // list, whatever its priority.
  for (size_t i = 0; i < rules.size(); ++i) rules[i].ID = "builtin-" + std::to_string(i + 1);
  // The first match decides, so the order is part of the result. Lower priority values come first,
  // and the stable sort keeps rules of equal priority in list order; a plain sort could swap them
  // and change which one wins.
  std::stable_sort(rules.begin(), rules.end(), [](const auto& a, const auto& b) { return a.Priority < b.Priority; });

  std::ifstream in(std::string(QUARN_SOURCE_DIR) + "/tests/fixtures/detection_rules/trace_events.json");
  ASSERT_TRUE(in);
  auto cases = nlohmann::json::parse(in);
  // An empty array would run the loop zero times and pass without checking anything.
  ASSERT_FALSE(cases.empty());
  for (const auto& c : cases) {
    SCOPED_TRACE(c["case"].get<std::string>());
    auto e = TraceEventPayloadFromJSON(c["event"]);
    ASSERT_TRUE(e) << e.error().message;
    // Must come before the rules: a condition on severity, such as gte 3, has to see the adjusted
    // number and not the recorded one.
    applyLineageContext(*e);
    auto out = applyDetectionRules(*e, rules);
    const auto& want = c["want"];
    EXPECT_EQ(out.Suppressed, want["suppressed"].get<bool>());
    EXPECT_EQ(out.RuleID, want["rule"].get<std::string>());
    EXPECT_EQ(e->Severity, want["severity"].get<int64_t>());
    EXPECT_EQ(e->SeverityName, want["severity_name"].get<std::string>());
    EXPECT_EQ(e->Description, want["description"].get<std::string>());
  }
}

TEST(TraceTriage, PayloadDecodingRefusesWrongTypes) {
  // One document per kind of mismatch: text for a number, a number for text, a number for a
  // boolean, an array in place of the object, and a fraction for an integer. None may be converted
  // silently.
  for (const char* doc : {R"({"uid":"0"})", R"({"comm":5})", R"({"is_container":1})", R"([])", R"({"flags":1.5})"}) {
    EXPECT_FALSE(TraceEventPayloadFromJSON(nlohmann::json::parse(doc))) << doc;
  }
  // A null is read as if the field were absent, leaving the empty default, and unknown keys are
  // skipped whatever they hold.
  auto e = TraceEventPayloadFromJSON(nlohmann::json::parse(R"({"comm":null,"uid":7,"unknown":{}})"));
  ASSERT_TRUE(e);
  EXPECT_EQ(e->UID, 7);
  EXPECT_EQ(e->Comm, "");
}

}  // namespace
}  // namespace quarn::api

namespace quarn::api {
namespace {

// Kernel records as the tracer reads them off its ring buffer, through its conversion and its
// JSON form, as the server would receive them.
TEST(TraceTriage, TracerRecordsAgainstTheBuiltinRules) {
  auto rules = repository::builtinRules("p", "h");
  for (size_t i = 0; i < rules.size(); ++i) rules[i].ID = "builtin-" + std::to_string(i + 1);
  std::stable_sort(rules.begin(), rules.end(), [](const auto& a, const auto& b) { return a.Priority < b.Priority; });

  // The record starts zeroed and the copy stops one byte short of the field, so the name stays
  // terminated even when it has to be cut.
  auto record = [](uint32_t type, uint32_t severity, const char* comm, uint32_t uid) {
    ebpf::RawTraceEvent r{};
    r.EventType = type;
    r.Severity = severity;
    r.PID = 4242;
    r.UID = uid;
    std::strncpy(r.Comm, comm, sizeof r.Comm - 1);
    return r;
  };
  // Traced through both stages: severity 3 drops by two to 1 because the process is a container
  // runtime, then the first built-in rule suppresses the event.
  auto setuid = record(QUARN_EV_SETUID, 3, "runc:[2:INIT]", 0);
  std::strcpy(setuid.ParentComm, "runc");
  // User 33 is not root, so a web server reading a credential file is raised from 3 to 4 and not
  // treated as expected.
  auto shadow = record(QUARN_EV_OPENAT, 3, "nginx", 33);
  std::strcpy(shadow.Filename, "/etc/shadow");
  auto rxrpc = record(QUARN_EV_SOCKET, 2, "python3", 1000);
  rxrpc.AddrFamily = 33;
  rxrpc.Detail = 2;
  auto esp = record(QUARN_EV_SOCKET, 1, "exploit", 1000);
  esp.AddrFamily = 2;
  // The type shares its field with flag bits: 0x80003 is 0x80000 plus 3. The check has to mask the
  // flags off, since comparing the whole value with 3 would miss this socket.
  esp.Detail = 0x80003;  // SOCK_RAW with SOCK_CLOEXEC
  esp.Flags = 50;
  auto netlink = record(QUARN_EV_SOCKET, 2, "quarn-agent", 0);
  netlink.AddrFamily = 16;
  netlink.Detail = 3;

  struct Case {
    const char* name;
    ebpf::RawTraceEvent raw;
    bool suppressed;
    const char* rule;
    int64_t severity;
    // Only the start is compared, because a deciding rule may append its own suffix. An empty
    // start accepts any description, so that case rests on the other fields.
    const char* descriptionStart;
  };
  for (const auto& c : std::vector<Case>{
           {"container init setuid", setuid, true, "builtin-1", 1, ""},
           {"web server reads shadow", shadow, false, "builtin-27", 4, "[escalated] web_server accessing /etc/shadow"},
           {"RxRPC socket", rxrpc, false, "builtin-29", 4, "[dirty-frag] AF_RXRPC socket created"},
           {"raw ESP socket", esp, false, "builtin-30", 4, "[dirty-frag] IPPROTO_ESP raw socket created"},
           {"agent netlink socket", netlink, true, "builtin-10", 0, "Quarn agent network socket (normal)"}}) {
    SCOPED_TRACE(c.name);
    // Follows the tracer's own order: convert the raw record, build the description from the
    // converted event, then write JSON. Dumping to text and parsing it again makes the field names
    // and types pass through the form the decoder really reads, so a key spelled differently on
    // the two sides shows up here.
    auto sent = ebpf::ToTraceEvent(c.raw, 1'700'000'000'000'000'000);
    sent.Description = ebpf::buildDescription(sent);
    auto e = TraceEventPayloadFromJSON(nlohmann::json::parse(ebpf::ToJSON(sent).dump()));
    ASSERT_TRUE(e) << e.error().message;
    applyLineageContext(*e);
    auto out = applyDetectionRules(*e, rules);
    EXPECT_EQ(out.Suppressed, c.suppressed);
    EXPECT_EQ(out.RuleID, c.rule);
    EXPECT_EQ(e->Severity, c.severity);
    EXPECT_EQ(e->SeverityName, traceSeverityName(c.severity));
    EXPECT_EQ(e->Description.rfind(c.descriptionStart, 0), 0u) << e->Description;
  }
}

}  // namespace
}  // namespace quarn::api
