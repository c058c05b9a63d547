// Trace triage throughput: both stages over a mix of recorded-looking events, against the 30
// built-in rules plus 100 operator rules that most events walk through to the end.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <string>
#include <vector>

#include "api/trace_triage.h"
#include "repository/detection_rules_repo.h"

namespace {

using quarn::api::traceEventPayload;
using quarn::domain::DetectionRule;
using quarn::domain::RuleValue;

// Eleven events, mixing file, process and network activity by system and ordinary users, so that
// the average does not rest on one path through the rules.
std::vector<traceEventPayload> eventMix() {
  // The uid defaults to 0, so events that leave it out are root's.
  auto ev = [](const char* name, const char* comm, const char* file, int64_t sev, int64_t uid = 0) {
    traceEventPayload e;
    e.EventName = name;
    e.Category = "file";
    e.Comm = comm;
    e.Filename = file;
    e.Severity = sev;
    e.SeverityName = "medium";
    e.UID = uid;
    e.ParentComm = "bash";
    e.Description = "File opened or created";
    return e;
  };
  std::vector<traceEventPayload> out = {
      ev("openat", "sshd", "/etc/shadow", 4),
      ev("openat", "nginx", "/etc/hosts", 1),
      ev("openat", "python3", "/home/app/.bashrc", 2, 1000),
      ev("openat", "node", "/srv/app/index.js", 0, 1000),
      ev("openat", "dpkg", "/etc/passwd", 3),
      ev("execve", "bash", "/usr/bin/ls", 1, 1000),
      ev("execve", "cron", "/usr/bin/backup", 1),
      ev("setuid", "exploit", "", 2, 1000),
      ev("clone", "java", "", 0, 1000),
  };
  // The helper takes no address fields, so the socket and connect events are completed here before
  // they are copied into the list.
  auto sock = ev("socket", "quarn-agent", "", 2);
  sock.AddrFamily = 16;
  out.push_back(sock);
  auto conn = ev("connect", "curl", "", 1);
  conn.Addr = "203.0.113.9";
  conn.Port = 443;
  conn.Category = "network";
  out.push_back(conn);
  return out;
}

// Puts 100 own rules behind the built-in ones. The eight operators take turns, so the first four
// get 13 rules each and the others 12.
std::vector<DetectionRule> ruleSet() {
  auto rules = quarn::repository::builtinRules("p", "h");
  const char* ops[] = {"eq", "in", "glob", "contains", "starts_with", "gte", "not_in", "neq"};
  for (int i = 0; i < 100; ++i) {
    DetectionRule r;
    r.ID = "own-" + std::to_string(i);
    r.Enabled = true;
    r.Priority = 100 + i;
    r.Action = i % 2 ? "tag" : "downgrade";
    r.SeverityOverride = 1;
    r.Tags = {"own"};
    std::string op = ops[i % 8];
    std::string tag = std::to_string(i);
    RuleValue v;
    // Rule 1 lists tool-1, agent-1 and bash, so the execve event from bash passes this test and
    // goes on to the second condition.
    if (op == "in" || op == "not_in")
      v = RuleValue::List({RuleValue::Text("tool-" + tag), RuleValue::Text("agent-" + tag), RuleValue::Text("bash")});
    else if (op == "gte")
      v = RuleValue::Number(100000 + i);
    else if (op == "glob")
      v = RuleValue::Text("/opt/app-" + tag + "/*.conf");
    else
      v = RuleValue::Text("/opt/app-" + tag);
    // The field has to suit the operator: numbers are compared with uid, lists and neq with comm,
    // the remaining text operators with filename.
    const char* field = op == "gte" ? "uid" : (op == "in" || op == "not_in" || op == "neq") ? "comm" : "filename";
    // the second condition fails, so each rule is evaluated past its first test where that holds
    r.Conditions = {{field, op, v}, {"event_name", "eq", RuleValue::Text("never-" + tag)}};
    rules.push_back(std::move(r));
  }
  // Lowest priority number first. Own rules run from 100 to 199; on a tie the stable sort keeps a
  // built-in rule ahead, as it was added earlier.
  std::stable_sort(rules.begin(), rules.end(), [](const auto& a, const auto& b) { return a.Priority < b.Priority; });
  return rules;
}

void BM_TriageEvent(benchmark::State& state) {
  auto events = eventMix();
  auto rules = ruleSet();
  size_t i = 0;
  for (auto _ : state) {
    traceEventPayload e = events[i++ % events.size()];  // triage changes the event: each run takes a fresh copy
    // Runs before the rules and takes the event by reference, so the rules see any change it
    // makes.
    quarn::api::applyLineageContext(e);
    auto out = quarn::api::applyDetectionRules(e, rules);
    benchmark::DoNotOptimize(out);
    benchmark::DoNotOptimize(e.Severity);
  }
  state.SetItemsProcessed(static_cast<int64_t>(state.iterations()));
}
BENCHMARK(BM_TriageEvent);

// The copy alone, to read the triage's own share out of the figure above.
void BM_CopyEvent(benchmark::State& state) {
  // Same events in the same rotation as BM_TriageEvent, so the two times can be subtracted.
  auto events = eventMix();
  size_t i = 0;
  for (auto _ : state) {
    traceEventPayload e = events[i++ % events.size()];
    benchmark::DoNotOptimize(e.Severity);
  }
  state.SetItemsProcessed(static_cast<int64_t>(state.iterations()));
}
BENCHMARK(BM_CopyEvent);

}  // namespace

// Supplies main, which reads the benchmark flags and runs what the BENCHMARK lines registered.
BENCHMARK_MAIN();
