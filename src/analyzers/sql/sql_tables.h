#pragma once
// Constant tables and fixed patterns of the SQL analyzer (sql_tables.cpp is generated).
#include <array>
#include <string_view>

#include "analyzers/scheme/patterns.h"

namespace quarn::analyzers {

struct SQLSignalRow {
  std::string_view signal;
  double confidence;
  double weight;
  std::string_view detail;
};

extern const std::array<std::string_view, 26> suspiciousSQLFunctionNames;
extern const std::array<std::string_view, 2> timeBasedSQLFunctionNames;
extern const std::array<std::string_view, 12> sqlDangerKeywordList;
// One row per way a signal is found (comment_evasion has two).
extern const std::array<SQLSignalRow, 16> sqlSignalRows;

extern const StartupPattern kSQLExecutionHint;
extern const StartupPattern kSQLCharsetConversion;
extern const StartupPattern kSQLWhitespaceRun;
extern const StartupPattern kSQLJSONOperator;

}  // namespace quarn::analyzers
