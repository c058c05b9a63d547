#pragma once
// Pooled MySQL-dialect parsers for the SQL adapter of the semantic scan, and the start-up probe
// that decides whether SQL parsing is available at all.
#include <functional>
#include <memory>
#include <string_view>

#include "parsers/mysql/parser.h"

namespace quarn::analyzers {

// The openings of the queries the SQL scan splices a value into: every pooled parser lexes them
// once, not once per parse.
inline constexpr std::string_view kSpliceWhere = "SELECT 1 FROM t WHERE ";
inline constexpr std::string_view kSpliceOrderBy = "SELECT 1 FROM t ORDER BY ";

// One parser instance, used by one call at a time.
class pooledSQLParser {
 public:
  explicit pooledSQLParser(std::unique_ptr<parsers::mysql::Parser> parser) : parser_(std::move(parser)) {}

  struct Parsed {
    parsers::mysql::StatementList statements;
    bool ok = false;
    bool cutShort = false;   // not ok: a syntax error at the text's last token or its end
    bool endedEarly = false;  // with cutShort: the text ended where more was due
    size_t lastTokenAt = 0;  // with cutShort: where the text's last token starts
    size_t errorAt = 0;      // not ok: where the parse failed
    bool backslashEscape = false;  // not ok: a backslash escaped something in a string it reached
  };
  // Parses with the default character set and collation; an error or no statement is not ok.
  Parsed parseStmt(std::string_view text);

 private:
  std::unique_ptr<parsers::mysql::Parser> parser_;
};

std::unique_ptr<pooledSQLParser> newPooledSQLParser();

// False until the start-up probe made a parser; while false parsePooledSQL answers at once.
bool sqlParserAvailable();

// The start-up probe: makes one parser instance (through makeParser, the real constructor by
// default) with any failure contained; sets sqlParserAvailable from the outcome.
void ProbeSQLParser(const std::function<std::unique_ptr<parsers::mysql::Parser>()>& makeParser = {});
// Runs the probe unless it has run already: analysis configurations call it when they are
// built, so a program that forgot the start-up probe does not silently lose SQL parsing.
void EnsureSQLParserProbed();

// Takes a parser from the pool (making one when none is free), parses, and gives it back.
pooledSQLParser::Parsed parsePooledSQL(std::string_view text);

}  // namespace quarn::analyzers
