#pragma once
// What the read side of the decision log answers: summaries, time lines and top lists over a
// window counted back from now, the dashboard's counts over explicit Unix-second ranges, and
// stored decisions as listed.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/clock.h"

namespace quarn::repository {

struct AppWAFSummary {
  std::string Window;
  int64_t Requests = 0;
  int64_t Blocks = 0;
  int64_t Allows = 0;
  int64_t Monitors = 0;
  int64_t Logs = 0;
  int64_t Errors = 0;
  double BlockRate = 0;
  int64_t AvgLatency = 0;
  int64_t UniqueIPs = 0;
  int64_t SemanticTriggers = 0;
  int64_t RuleBasedTriggers = 0;
  int64_t HybridTriggers = 0;
  int64_t OtherTriggers = 0;
};

struct ProjectWAFSummary {
  std::string Window;
  int64_t Requests = 0;
  int64_t Blocks = 0;
  int64_t Allows = 0;
  int64_t Monitors = 0;
  int64_t Logs = 0;
  int64_t Errors = 0;
  double BlockRate = 0;
  int64_t AvgLatencyUS = 0;
  int64_t UniqueIPs = 0;
  int64_t UniqueHosts = 0;
  int64_t AgentsActive = 0;
  int64_t SemanticTriggers = 0;
  int64_t RuleBasedTriggers = 0;
  int64_t HybridTriggers = 0;
  int64_t OtherTriggers = 0;
};

struct WAFTimelineBucket {
  TimePoint BucketStart{};
  int64_t Requests = 0;
  int64_t Blocks = 0;
  int64_t Allows = 0;
  int64_t Monitors = 0;
  int64_t Errors = 0;
};

struct WAFTopRow {
  std::string Label;
  int64_t Count = 0;
};

struct WAFDecisionRow {
  int64_t ID = 0;
  std::string AgentID;
  std::string AppID;
  std::string Host;
  std::string Method;
  std::string URI;
  std::string RemoteAddr;
  std::string CountryCode;
  std::string UserAgent;
  std::string ContentType;
  std::string Action;
  int64_t Score = 0;
  std::vector<std::string> Categories;
  std::string CWE;
  std::string MatchDetail;
  std::string AnalyzeMethod;
  int64_t BodySize = 0;
  int64_t LatencyUS = 0;
  std::string BodyPreview;
  TimePoint EventTime{};
  TimePoint RecordedAt{};
};

// One page of an app's decisions, and how many match in all.
struct WAFDecisionPage {
  std::vector<WAFDecisionRow> Rows;
  int64_t Total = 0;
};

// The current summary, and the previous window's when its query worked.
struct ProjectWAFSummaryPair {
  ProjectWAFSummary Current;
  std::optional<ProjectWAFSummary> Previous;
};

// Dashboard records.
struct dashboardSummaryExp {
  int64_t Total = 0;
  int64_t Allow = 0;
  int64_t Log = 0;
  int64_t Block = 0;
};

struct dashboardBucket {
  std::string Key;
  int64_t Count = 0;
};

struct dashboardTimeBucket {
  int64_t Bucket = 0;  // Unix seconds of the bucket's start
  int64_t Count = 0;
};

struct DashboardOverview {
  dashboardSummaryExp Summary;
  std::vector<dashboardBucket> ByAction;  // allow, log, block
  std::vector<dashboardTimeBucket> TimeSeries;
};

struct WAFGeoAggRow {
  std::string RemoteAddr;
  std::string Action;  // "allow", "log" or "block"
  int64_t Count = 0;
};

struct WAFDecisionLogRow {
  int64_t ID = 0;
  std::string AgentID;
  std::string AppID;
  std::string Host;
  std::string Method;
  std::string URI;
  std::string RemoteAddr;
  std::string CountryCode;  // never filled by the store
  std::string UserAgent;
  std::string RawAction;
  int64_t Score = 0;
  std::vector<std::string> Categories;
  std::string CWE;
  std::string MatchDetail;
  int64_t BodySize = 0;
  int64_t LatencyUS = 0;
  TimePoint EventTime{};
};

struct WAFDecisionLogPage {
  int64_t Total = 0;
  std::vector<WAFDecisionLogRow> Rows;
};

// The dashboard's filter word as a stored action: "log" selects "monitor"; anything unknown is
// empty, which means no filter.
std::string mapDashboardActionToAgent(std::string_view action);
// A stored action in the dashboard's three words: "log"/"monitor" → "log", "block" → "block",
// anything else → "allow". Case is ignored.
std::string MapWAFActionToDashboard(std::string_view action);

}  // namespace quarn::repository
