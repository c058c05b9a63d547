/*
 * Builds the JSON bundle for one named agent of a project. LoadBundle reads the project's config,
 * resolves the agent name to an ID, turns the agent's assignments into app objects and adds the
 * generation and the crawler ranges. The head lambda writes the fields shared by both outcomes, a
 * known and an unknown agent. Stored rules are parsed and embedded as JSON values, not as quoted
 * strings.
 */
#include "agentserver/bundle_loader.h"

#include <nlohmann/json.hpp>

#include "agentserver/goodbot_fetcher.h"
#include "repository/repository.h"

namespace quarn::agentserver {
namespace {

using ojson = nlohmann::ordered_json;

// A stored document goes in as JSON; one that is not JSON fails the whole bundle.
Result<ojson> embedded(const std::string& text, std::string_view what) {
  // The false argument turns parse exceptions off, so bad text comes back as a discarded value and
  // becomes an ordinary error result.
  auto j = ojson::parse(text, nullptr, false);
  if (j.is_discarded()) return Fail(std::string("encode bundle: ") + std::string(what) + " is not valid JSON");
  return j;
}

class projectBundleLoader final : public BundleLoader {
 public:
  projectBundleLoader(std::shared_ptr<repository::Repository> repo, std::shared_ptr<GoodBotFetcher> goodBots)
      : repo_(std::move(repo)), goodBots_(std::move(goodBots)) {}

  Result<Bundle> LoadBundle(const domain::Context& ctx, const std::string& projectID,
                            const std::string& agentName) override {
    if (projectID.empty()) return Fail("missing project_id");
    std::optional<std::string> rules;
    int64_t sensitivity = 0;
    // The config is optional: without one the bundle simply has no rules_json and no project
    // sensitivity.
    if (auto cfg = repo_->Project.GetConfig(ctx, projectID); cfg) {
      if (cfg->RulesJSON && !cfg->RulesJSON->empty()) rules = *cfg->RulesJSON;
      sensitivity = cfg->Sensitivity;
    }
    // The ordered JSON type keeps keys in insertion order, so the statements here fix the order of
    // fields in the output text.
    auto head = [&](int64_t generation, ojson apps) -> Result<ojson> {
      ojson doc;
      doc["generation"] = generation;
      doc["project_id"] = projectID;
      doc["apps"] = std::move(apps);
      if (rules) {
        auto r = embedded(*rules, "rules_json");
        if (!r) return tl::unexpected(r.error());
        doc["rules_json"] = std::move(*r);
      }
      if (sensitivity != 0) doc["sensitivity"] = sensitivity;
      return doc;
    };

    auto agentID = repo_->EBPF.LookupAgentIDByName(ctx, projectID, agentName);
    if (!agentID || agentID->empty()) {
      // An agent name that resolves to no ID still gets a bundle, with generation 0, apps as null
      // and no crawler ranges. A known agent without usable assignments gets an empty array
      // instead.
      auto doc = head(0, nullptr);
      if (!doc) return tl::unexpected(doc.error());
      return Bundle{doc->dump(), 0};
    }
    auto rows = repo_->WAF.ListAssignmentsForAgent(ctx, *agentID);
    if (!rows) return tl::unexpected(rows.error());
    ojson apps = ojson::array();
    for (const auto& row : *rows) {
      // An assignment without a positive port or an upstream is left out, and the other apps are
      // still sent.
      if (row.ListenPort <= 0 || row.Upstream.empty()) continue;
      ojson app;
      app["app_id"] = row.AppID;
      if (!row.ListenHost.empty()) app["listen_host"] = row.ListenHost;
      app["listen_port"] = row.ListenPort;
      app["upstream"] = row.Upstream;
      app["mode"] = row.Mode;
      if (row.RulesJSON && !row.RulesJSON->empty()) {
        auto r = embedded(*row.RulesJSON, "app rules_json");
        if (!r) return tl::unexpected(r.error());
        app["rules_json"] = std::move(*r);
      }
      // Optional settings are written only when set, so an absent key means the stored value was
      // zero or empty; for this one a negative value is left out too.
      if (row.Sensitivity > 0) app["sensitivity"] = row.Sensitivity;
      if (row.ProxyMaxConns != 0) app["proxy_max_conns"] = row.ProxyMaxConns;
      if (row.ProxyConnWaitMs != 0) app["proxy_conn_wait_ms"] = row.ProxyConnWaitMs;
      if (row.ProxyReadBuf != 0) app["proxy_read_buf"] = row.ProxyReadBuf;
      if (row.ProxyWriteBuf != 0) app["proxy_write_buf"] = row.ProxyWriteBuf;
      if (!row.FCGIDocRoot.empty()) app["fcgi_doc_root"] = row.FCGIDocRoot;
      if (!row.FCGIIndex.empty()) app["fcgi_index"] = row.FCGIIndex;
      apps.push_back(std::move(app));
    }
    int64_t generation = 0;
    if (auto g = repo_->WAF.GetBundleGeneration(ctx, *agentID); g) generation = *g;
    auto doc = head(generation, std::move(apps));
    if (!doc) return tl::unexpected(doc.error());
    if (goodBots_) {
      if (auto cidrs = goodBots_->GetCIDRs(); !cidrs.empty()) (*doc)["good_bot_cidrs"] = std::move(cidrs);
    }
    // The generation is returned beside the text as well, so a caller need not parse the JSON to
    // learn it.
    return Bundle{doc->dump(), generation};
  }

 private:
  std::shared_ptr<repository::Repository> repo_;
  std::shared_ptr<GoodBotFetcher> goodBots_;
};

}  // namespace

std::shared_ptr<BundleLoader> NewProjectBundleLoaderWithGoodBot(std::shared_ptr<repository::Repository> repo,
                                                                std::shared_ptr<GoodBotFetcher> goodBots) {
  return std::make_shared<projectBundleLoader>(std::move(repo), std::move(goodBots));
}

}  // namespace quarn::agentserver
