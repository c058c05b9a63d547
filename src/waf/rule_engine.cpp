/*
 * Builds a ModSecurity engine from generated directives plus optional rule files, then runs
 * requests through it and returns the ids of the rules that matched. NewWAF assembles one
 * directive text, loads it once and hands back a shared WAF. Analyze opens a new transaction on
 * that engine for each request, feeds it connection, URI, headers and body in that order, and
 * reads the matches from the transaction. It does not ask the engine whether to block; the ids are
 * the whole result.
 */
#include "waf/rule_engine.h"

#include <glob.h>
#include <modsecurity/modsecurity.h>
#include <modsecurity/rule_message.h>
#include <modsecurity/rules_set.h>
#include <modsecurity/transaction.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>

#include "common/log.h"

namespace quarn::waf {

// Members are destroyed in reverse order, so the rules go before the engine object.
struct WAF::Impl {
  std::unique_ptr<modsecurity::ModSecurity> modsec;
  std::unique_ptr<modsecurity::RulesSet> rules;
  std::vector<std::string> sources;
  std::string dataDir;
};

// Defined here, where Impl is complete, because unique_ptr needs the full type to delete it.
WAF::~WAF() = default;
const std::vector<std::string>& WAF::LoadedSources() const { return impl->sources; }
const std::string& WAF::DataDir() const { return impl->dataDir; }

// The phase 1 rules choose the XML or JSON body parser from Content-Type, which must happen before
// the body is processed for phase 2. The two error rules there only log and pass.
std::string BaseDirectives(const std::string& dataDir) {
  return "# XML body processor\n"
         "SecRule REQUEST_HEADERS:Content-Type \"^(?:application(?:/soap\\+|/)|text/)xml\" \\\n"
         "    \"id:'200000',phase:1,t:none,t:lowercase,pass,nolog,ctl:requestBodyProcessor=XML\"\n"
         "# JSON body processor for application/json\n"
         "SecRule REQUEST_HEADERS:Content-Type \"^application/json\" \\\n"
         "    \"id:'200001',phase:1,t:none,t:lowercase,pass,nolog,ctl:requestBodyProcessor=JSON\"\n"
         "# JSON body processor for +json subtypes\n"
         "SecRule REQUEST_HEADERS:Content-Type \"^application/[a-z0-9.-]+[+]json\" \\\n"
         "    \"id:'200006',phase:1,t:none,t:lowercase,pass,nolog,ctl:requestBodyProcessor=JSON\"\n"
         "# Logging of request-body parse errors\n"
         "SecRule REQBODY_ERROR \"!@eq 0\" \\\n"
         "    \"id:'200002',phase:2,t:none,log,pass,msg:'Quarn: failed to parse request body',"
         "logdata:'%{reqbody_error_msg}',severity:2\"\n"
         "# Logging of multipart strict errors\n"
         "SecRule MULTIPART_STRICT_ERROR \"!@eq 0\" \\\n"
         "    \"id:'200003',phase:2,t:none,log,pass,msg:'Quarn: multipart request body failed strict validation'\"\n"
         "# Response body inspection settings\n"
         "SecResponseBodyAccess On\n"
         "SecResponseBodyMimeType text/plain text/html text/xml application/json\n"
         "SecResponseBodyLimitAction ProcessPartial\n"
         "# Runtime data directory\n"
         "SecDataDir " + dataDir + "\n";
}

Result<std::shared_ptr<WAF>> NewWAF(const WAFOptions& options) {
  int64_t bodyLimit = options.requestBodyLimit > 0 ? options.requestBodyLimit : 1'048'576;

  std::string dataDir = options.dataDir;
  if (dataDir.empty()) {
    // mkdtemp overwrites the X characters in place, so the template must be a writable array.
    char tmpl[] = "/tmp/quarn-waf-XXXXXX";
    if (!::mkdtemp(tmpl)) return Fail("create WAF engine: make data directory failed");
    dataDir = tmpl;
  } else {
    std::error_code ec;
    std::filesystem::create_directories(dataDir, ec);
    if (ec) return Fail("create WAF engine: data directory " + dataDir + ": " + ec.message());
  }
  ::chmod(dataDir.c_str(), 0700);  // collections hold client data: not for other users

  auto limits = [&] {
    // This engine keeps the whole body in memory (the request already is), so the in-memory
    // limit has no directive of its own here.
    std::string s = "SecRequestBodyAccess On\nSecRequestBodyLimit " + std::to_string(bodyLimit) + "\n";
    if (options.responseBodyLimit > 0)
      s += "SecResponseBodyAccess On\nSecResponseBodyLimit " + std::to_string(options.responseBodyLimit) + "\n";
    return s;
  };

  std::string directives = "SecRuleEngine DetectionOnly\n" + limits() + BaseDirectives(dataDir);
  std::vector<std::string> sources;
  // The setup file goes before the rules because the Core Rule Set reads the variables it defines.
  if (!options.setupFile.empty()) {
    std::error_code ec;
    if (std::filesystem::is_regular_file(options.setupFile, ec)) {
      directives += "Include \"" + std::filesystem::absolute(options.setupFile).string() + "\"\n";
      sources.push_back("crs-setup");
    }
  }
  if (!options.rulesGlob.empty()) {
    std::string pattern = std::filesystem::absolute(options.rulesGlob).string();
    // Zeroed so that globfree below is valid even when glob finds nothing.
    glob_t g{};
    if (::glob(pattern.c_str(), 0, nullptr, &g) == 0 && g.gl_pathc > 0) {
      // one Include per file, in the lexical order the rule set's numbered names rely on
      for (size_t i = 0; i < g.gl_pathc; ++i) directives += "Include \"" + std::string(g.gl_pathv[i]) + "\"\n";
      sources.push_back("rules (" + std::to_string(g.gl_pathc) + " files)");
    }
    globfree(&g);
  }
  directives += limits();  // these win over anything in the loaded files

  auto w = std::make_shared<WAF>();
  w->impl = std::make_unique<WAF::Impl>();
  w->impl->modsec = std::make_unique<modsecurity::ModSecurity>();
  // Matches are read from the transaction; the engine's own per-match lines would only flood
  // the log.
  w->impl->modsec->setServerLogCb([](void*, const void*) {});
  w->impl->rules = std::make_unique<modsecurity::RulesSet>();
  // A negative result means the directives did not load; the half-built WAF is released with w on
  // return.
  if (w->impl->rules->load(directives.c_str()) < 0)
    return Fail("create WAF engine: " + w->impl->rules->getParserError());
  w->impl->sources = std::move(sources);
  w->impl->dataDir = dataDir;

  if (!w->impl->sources.empty()) {
    std::string files;
    for (const auto& s : w->impl->sources) files += (files.empty() ? "" : " ") + s;
    log::Printf("waf CRS loaded files=[{}]", files);
  } else {
    log::Line("waf running with no CRS rule files (detection-only baseline only)");
  }
  return w;
}

std::shared_ptr<RuleEngineAnalyzer> NewRuleEngineAnalyzer(std::shared_ptr<WAF> waf) {
  return std::make_shared<RuleEngineAnalyzer>(std::move(waf));
}

// Splits at the last colon, so the colons inside a bracketed IPv6 address stay with the host. A
// port that is not a number is still cut off: "host:http" gives ("host", 0).
std::pair<std::string, int> parseRemoteAddr(std::string_view remote) {
  size_t colon = remote.rfind(':');
  if (colon == std::string_view::npos) return {std::string(remote), 0};
  std::string_view portText = remote.substr(colon + 1);
  int port = 0;
  bool ok = !portText.empty() && portText.size() <= 9;
  for (char c : portText) {
    if (c < '0' || c > '9') {
      ok = false;
      break;
    }
    port = port * 10 + (c - '0');
  }
  return {std::string(remote.substr(0, colon)), ok ? port : 0};
}

Result<std::vector<int64_t>> RuleEngineAnalyzer::Analyze(const domain::Context&, const domain::IncomingRequest& req) {
  auto& impl = *WAF_->impl;
  modsecurity::Transaction tx(impl.modsec.get(), impl.rules.get(), nullptr);
  // Runs the logging phase on every way out, early returns included. The object is declared after
  // tx, so it is destroyed first, while the transaction still exists.
  struct Finish {
    modsecurity::Transaction& t;
    ~Finish() { t.processLogging(); }
  } finish{tx};

  // SecRuleEngine is not repeated after the included files, so one of them can turn the engine
  // off; the request then has no matches.
  if (impl.rules->m_secRuleEngine == modsecurity::RulesSetProperties::DisabledRuleEngine) return std::vector<int64_t>{};
  auto [client, port] = parseRemoteAddr(req.RemoteAddr);
  tx.processConnection(client.c_str(), port, "", 0);
  tx.processURI(req.URI.c_str(), req.Method.c_str(), "1.1");
  for (const auto& [name, values] : req.Headers)
    for (const auto& v : values) tx.addRequestHeader(name, v);
  // The request keeps Host apart from Headers, so it is added here for rules that look at it.
  if (!req.Host.empty()) tx.addRequestHeader("Host", req.Host);
  tx.processRequestHeaders();
  if (!req.Body.empty()) {
    if (tx.appendRequestBody(reinterpret_cast<const unsigned char*>(req.Body.data()), req.Body.size()) < 0)
      return Fail("append request body failed");
  }
  // Called for an empty body too, since this step runs the phase 2 rules, which can also inspect
  // arguments and headers.
  tx.processRequestBody();

  std::vector<int64_t> ids;
  // Collected before Finish runs the logging phase, so matches from that phase are not included. A
  // rule with several messages appears several times.
  for (const auto& msg : tx.m_rulesMessages) ids.push_back(msg.m_ruleId);
  return ids;
}

}  // namespace quarn::waf
