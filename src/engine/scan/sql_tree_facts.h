#pragma once
// What a value spliced into a query made of it, read off the statement trees: the SQL adapter's
// own findings beside the analyzer's signals (boolean probes, subqueries, calls, clauses).
#include <string_view>

#include "parsers/mysql/ast.h"

namespace quarn::engine::sqltree {

// Children of the SELECT that the compared-value context ("SELECT 1 FROM t WHERE c_0=<value>")
// makes: the field, the table and the WHERE condition.
inline constexpr size_t kContextSelectChildren = 3;

struct TreeFacts {
  bool probe = false;         // a probing comparison, or AND / OR beside a probe
  bool alwaysTrueOr = false;  // OR beside an always-true literal
  bool subquery = false;      // a subquery the value brought in, not the whole value
  bool call = false;          // a function called as code
};

// Facts of n and its children; parent is n's parent (nullptr for a statement), quoted whether the
// value started inside a string.
void factsOf(const parsers::mysql::Node* n, const parsers::mysql::Node* parent, bool quoted, TreeFacts& f);

// A statement that does nothing to data, not what an injection adds.
bool harmlessStatement(const parsers::mysql::Node* stmt);

// A probe, a subquery or a call of a function the analyzer counts as dangerous, anywhere in n.
bool asksSomething(const parsers::mysql::Node* n);

// The clause the value added to the compared-value context's SELECT: "" for none, "procedure"
// for PROCEDURE, "by" or "clause" for the others.
std::string_view addedClause(const parsers::mysql::Node* stmt, char quote);

// The value closed its quote to set an operator between the query's string and one of its own.
bool operatorOnQuotedValue(const parsers::mysql::Node* stmt);

// The value closed its quote to add a condition of its own (OR / AND a string or a column's
// comparison) beside the query's.
bool conditionBesideQuotedValue(const parsers::mysql::Node* stmt);

}  // namespace quarn::engine::sqltree
