/*
 * Keeps a list of crawler address ranges fresh from a background thread. The thread alternates
 * between Refresh, which downloads and parses each source and then replaces the list, and a wait
 * of RefreshEvery. Readers get copies under a shared lock; a separate mutex serves only the wait.
 */
#include "agentserver/goodbot_fetcher.h"

#include <nlohmann/json.hpp>

#include "common/log.h"
#include "net/http_client.h"

namespace quarn::agentserver {

Result<std::vector<std::string>> ParseGoodBotDocument(std::string_view body) {
  // With exceptions turned off, bad JSON comes back as a discarded value.
  auto j = nlohmann::json::parse(body, nullptr, false);
  if (j.is_discarded()) return Fail("invalid JSON");
  if (!j.is_object()) return Fail("crawler range document is not an object");
  std::vector<std::string> out;
  auto it = j.find("prefixes");
  // A document without a prefixes array is an empty list, not an error; entries without an IPv4
  // text are skipped.
  if (it == j.end() || !it->is_array()) return out;
  for (const auto& p : *it) {
    if (!p.is_object()) continue;
    auto v4 = p.find("ipv4Prefix");
    if (v4 == p.end() || !v4->is_string()) continue;
    auto s = v4->get<std::string>();
    if (!s.empty()) out.push_back(std::move(s));
  }
  return out;
}

GoodBotFetcher::GoodBotFetcher(std::stop_token stop, GoodBotSources sources) : sources_(std::move(sources)) {
  thread_ = std::jthread([this, stop](std::stop_token own) {
    // Joins the caller's token and the thread's own into one, so that either ends the wait in run.
    std::stop_source both;
    std::stop_callback a(stop, [&] { both.request_stop(); });
    std::stop_callback b(own, [&] { both.request_stop(); });
    run(both.get_token());
  });
}

GoodBotFetcher::~GoodBotFetcher() {
  thread_.request_stop();
  if (thread_.joinable()) thread_.join();
}

void GoodBotFetcher::run(std::stop_token stop) {
  while (!stop.stop_requested()) {
    Refresh();
    std::unique_lock lock(waitMu_);
    // The predicate is never true, so only the time-out or a stop request ends the wait.
    wake_.wait_for(lock, stop, sources_.RefreshEvery, [] { return false; });
  }
}

std::vector<std::string> GoodBotFetcher::GetCIDRs() const {
  std::shared_lock lock(mu_);
  return cidrs_;
}

Result<std::vector<std::string>> GoodBotFetcher::download(const GoodBotSource& source) const {
  net::ClientRequest req;
  req.url = source.URL;
  req.timeout = sources_.Timeout;
  // a longer document fails, as a cut one would not parse
  req.maxResponseBytes = sources_.MaxBytes;
  auto resp = net::Do(req);
  if (!resp) return tl::unexpected(resp.error());
  return ParseGoodBotDocument(resp->body);
}

void GoodBotFetcher::Refresh() {
  std::vector<std::string> fresh;
  for (const auto& s : sources_.Sources) {
    auto got = download(s);
    if (!got) {
      log::Printf("[goodbot-fetcher] {}: {}", s.Name, got.error().message);
      continue;
    }
    log::Printf("[goodbot-fetcher] {}: {} IPv4 CIDRs fetched", s.Name, got->size());
    fresh.insert(fresh.end(), got->begin(), got->end());
  }
  if (fresh.empty()) return;
  // Locked only for the exchange, so readers do not wait for downloads.
  std::unique_lock lock(mu_);
  cidrs_ = std::move(fresh);
}

std::shared_ptr<GoodBotFetcher> NewGoodBotFetcher(std::stop_token stop, GoodBotSources sources) {
  return std::make_shared<GoodBotFetcher>(std::move(stop), std::move(sources));
}

}  // namespace quarn::agentserver
