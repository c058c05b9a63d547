#pragma once
// The security event posted to the project's SIEM webhook for every bot, semantic or
// rule-engine verdict that blocks or logs, and the texts that summarise a request for it.
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/clock.h"
#include "common/error.h"
#include "domain/types.h"
#include "engine/rules/rules_document.h"

namespace quarn::siem {

// One event; the JSON keys follow the field order below.
struct Event {
  std::string Action;                         // "action"
  int64_t Score = 0;                          // "score"
  std::vector<int64_t> RuleIDs;               // "rule_ids", left out when empty
  std::vector<std::string> Categories;        // "categories", left out when empty
  std::string AnalyzeMethod;                  // "analyze_method", left out when empty
  TimePoint Timestamp{};                      // "timestamp", RFC 3339 UTC
  std::string Method;                         // "method", left out when empty
  std::string URI;                            // "uri", left out when empty
  std::string Host;                           // "host", left out when empty
  std::string RemoteAddr;                     // "remote_addr", left out when empty
  std::string UserAgent;                      // "user_agent", left out when empty
  std::string RequestID;                      // "request_id", left out when empty
  std::string MatchDetail;                    // "match_detail", left out when empty
  std::string MatchSource;                    // "match_source"
  std::string CWE;                            // "cwe", left out when empty
  std::vector<std::string> MITRETechniques;   // "mitre_techniques", left out when empty
  std::string BodyInjectionFields;            // "body_injection_fields"
  std::string HeaderInjectionFields;          // "header_injection_fields"
};

// Copies the request's identifying fields into an event stamped with the current UTC time.
Event NewEventForRequest(const domain::IncomingRequest& req);

// The event as one JSON object. Invalid UTF-8 in any text is replaced, never thrown on.
std::string EncodeEvent(const Event& event);

// "2026-12-17T01:02:03.5Z": UTC, up to nine fraction digits, trailing zeros dropped.
std::string FormatTimestamp(TimePoint t);

// Where events go. Send must not block the caller on the network.
class Sender {
 public:
  virtual ~Sender() = default;
  virtual Status Send(const Event& event) = 0;
};

struct WebhookOptions {
  std::string url;
  std::chrono::milliseconds timeout{10'000};  // per delivery
  size_t queueCapacity = 1024;                // events waiting beyond this are dropped
  // How long a replaced sender goes on delivering what it had queued.
  std::chrono::milliseconds drainTimeout{30'000};
};

// Posts events to a webhook from one background thread, so a slow receiver never holds up a
// request. Send only queues; a full queue drops the event and counts it.
class WebhookSender final : public Sender {
 public:
  explicit WebhookSender(WebhookOptions options);
  WebhookSender(std::string url, std::chrono::milliseconds timeout = std::chrono::milliseconds(10'000));
  // Returns at once. What was queued is still delivered in the background (a bundle or a new
  // configuration replaces the sender while events wait), for up to drainTimeout; what is left
  // then is dropped.
  ~WebhookSender() override;
  WebhookSender(const WebhookSender&) = delete;
  WebhookSender& operator=(const WebhookSender&) = delete;

  // Queues the event; fails when the queue is full or the sender is stopping.
  Status Send(const Event& event) override;

  // Posts one event now on the calling thread: the webhook's answer as an error or none.
  Status Deliver(const Event& event) const;

  uint64_t Dropped() const;    // refused because the queue was full
  uint64_t Delivered() const;  // answered with 2xx
  uint64_t Failed() const;     // transport error or other status

  // Waits until the queue is empty and no delivery is running (tests, orderly shutdown).
  void Flush();

 private:
  struct State;
  std::shared_ptr<State> state_;
};

// A webhook sender when the section is present, enabled and names a URL; otherwise none.
std::shared_ptr<Sender> NewSenderFromOptions(const std::optional<engine::SIEMConfig>& config);

// Summary of a POST, PUT or PATCH body on one line, capped at 512 bytes plus "...". Values
// of form or JSON fields whose names look like passwords, tokens or secrets are masked.
std::string BodyInjectionFieldsForLog(std::string_view body, std::string_view method);

// The suspicious values of Referer, User-Agent, Cookie, Origin and X-Forwarded-For.
std::string HeaderInjectionFieldsForLog(const domain::HeaderMap& headers);

bool looksSuspiciousHeaderValue(std::string_view value);
std::string sanitizeLogValue(std::string_view value);

// "header:<name>", "body", "query:<name>", "query", "path" or empty.
std::string guessMatchSource(const domain::IncomingRequest& req, std::string_view bodyFields,
                             std::string_view headerFields);
std::string matchSourceFromHeaderFields(std::string_view headerFields);
std::string matchSourceFromURI(std::string_view uri);

}  // namespace quarn::siem
