#include "analyzers/sql/sql_parser_pool.h"

#include <atomic>
#include <exception>

namespace quarn::analyzers {

namespace {

std::atomic<bool> gParserAvailable{false};
std::atomic<bool> gProbed{false};

// The pool keeps one idle parser per thread: handing one out and taking it back needs no lock.
// A nested parse on the same thread (the slot is empty) gets a fresh parser, which then stays
// as the thread's idle one if the slot is still empty when it comes back.
thread_local std::unique_ptr<pooledSQLParser> tIdleParser;

class Lease {
 public:
  Lease() : parser_(tIdleParser ? std::move(tIdleParser) : newPooledSQLParser()) {}
  ~Lease() {
    if (!tIdleParser) tIdleParser = std::move(parser_);
  }
  Lease(const Lease&) = delete;
  Lease& operator=(const Lease&) = delete;
  pooledSQLParser* operator->() { return parser_.get(); }

 private:
  std::unique_ptr<pooledSQLParser> parser_;
};

}  // namespace

pooledSQLParser::Parsed pooledSQLParser::parseStmt(std::string_view text) {
  Parsed out;
  try {
    parsers::mysql::ParseOutput parsed = parser_->Parse(text, "", "");
    if (!parsed.ok() || parsed.statements.empty()) {
      out.cutShort = parsed.cutShort;
      out.endedEarly = parsed.endedEarly;
      out.lastTokenAt = parsed.lastTokenAt;
      out.errorAt = parsed.errorAt;
      out.backslashEscape = parsed.backslashEscape;
      return out;
    }
    out.statements = std::move(parsed.statements);
    out.ok = true;
  } catch (const std::exception&) {
    // Out of memory inside one parse: this text simply has no statements.
    out = Parsed{};
  }
  return out;
}

std::unique_ptr<pooledSQLParser> newPooledSQLParser() {
  // Injected text is written for whichever database the attacker guesses is behind the site.
  auto parser = std::make_unique<parsers::mysql::Parser>(parsers::mysql::Grammar::AnyDialect);
  parser->KeepPrefix(kSpliceWhere);
  parser->KeepPrefix(kSpliceOrderBy);
  return std::make_unique<pooledSQLParser>(std::move(parser));
}

bool sqlParserAvailable() { return gParserAvailable.load(std::memory_order_acquire); }

void ProbeSQLParser(const std::function<std::unique_ptr<parsers::mysql::Parser>()>& makeParser) {
  bool ok = false;
  try {
    auto parser = makeParser ? makeParser() : std::make_unique<parsers::mysql::Parser>();
    ok = parser != nullptr;
  } catch (...) {
    ok = false;
  }
  gParserAvailable.store(ok, std::memory_order_release);
  gProbed.store(true, std::memory_order_release);
}

void EnsureSQLParserProbed() {
  if (!gProbed.load(std::memory_order_acquire)) ProbeSQLParser();
}

pooledSQLParser::Parsed parsePooledSQL(std::string_view text) {
  if (!sqlParserAvailable()) return {};
  Lease lease;
  return lease->parseStmt(text);
}

}  // namespace quarn::analyzers
