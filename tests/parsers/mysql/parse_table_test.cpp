// Which texts the parser accepts, and how many statements it finds.
#include <gtest/gtest.h>

#include <cctype>
#include <string>
#include <vector>

#include "parsers/mysql/keywords.h"
#include "parsers/mysql/parser.h"

namespace quarn::parsers::mysql {
namespace {

// Pins down which texts the parser accepts, how many statements it finds in them, and where and
// how it reports a failure. Tables of cases drive the parameterized tests: one table is read by a
// default Parser, the dialect table has to pass under Grammar::AnyDialect and fail under the
// default grammar, and a list of prose has to fail even under the wider one. The failure table
// checks the fields a refused ParseOutput carries. Further tests hold the keyword lookup to the
// keyword list and check that one Parser can serve many texts.
struct ParseCase {
  const char* sql;
  int statements;  // -1: must be refused
};

// The count is of statements, not of semicolons: "SELECT 1;;" is one, while a text with only
// blanks or a comment is refused, not counted as zero. Several rows differ by a single character
// on purpose. "SELECT 1--1" is a subtraction of a negative number because MySQL wants whitespace
// or the end after the two dashes, while "SELECT 1 --" ends in a comment.
const ParseCase kCases[] = {
    // queries
    {"SELECT 1", 1},
    {"select * from users where id = 1 or 1=1", 1},
    {"SELECT a, b AS c, 'x' d FROM t1 AS x JOIN t2 y ON x.id = y.id WHERE a > 1 GROUP BY a HAVING count(*) > 1 ORDER BY b DESC LIMIT 10, 5", 1},
    {"SELECT * FROM t WHERE id = 1 UNION ALL SELECT NULL, NULL, CONCAT(0x71, user(), 0x71)-- -", 1},
    {"SELECT 1 UNION SELECT 2 EXCEPT SELECT 3 INTERSECT SELECT 4", 1},
    {"(SELECT 1) UNION (SELECT 2) ORDER BY 1 LIMIT 1", 1},
    {"SELECT * FROM (SELECT(SLEEP(5)))a", 1},
    {"SELECT table_name FROM information_schema.tables WHERE table_schema = database()", 1},
    {"SELECT * FROM t WHERE a IN (1, 2, 3) AND b NOT IN (SELECT id FROM u) AND c BETWEEN 1 AND 5", 1},
    {"SELECT * FROM t WHERE a LIKE '%x%' ESCAPE '!' OR b REGEXP '^a' OR c SOUNDS LIKE 'd'", 1},
    {"SELECT CASE WHEN a = 1 THEN 'x' WHEN a = 2 THEN 'y' ELSE 'z' END FROM t", 1},
    {"SELECT CASE a WHEN 1 THEN 2 END", 1},
    {"SELECT a <=> NULL, a IS NOT NULL, a IS TRUE, NOT a, !a, ~a, -a, a || b, a && b, a XOR b", 1},
    {"SELECT CAST(a AS CHAR(10)), CONVERT(a, SIGNED), CONVERT(a USING utf8mb4), CAST(a AS DECIMAL(10,2))", 1},
    {"SELECT EXTRACT(YEAR FROM d), SUBSTRING(s FROM 2 FOR 3), TRIM(LEADING 'x' FROM s), POSITION('a' IN s)", 1},
    {"SELECT GROUP_CONCAT(DISTINCT a ORDER BY a SEPARATOR ','), COUNT(DISTINCT b) FROM t", 1},
    {"SELECT DATE_ADD(NOW(), INTERVAL 1 DAY), NOW() - INTERVAL 2 HOUR", 1},
    {"SELECT x'4142', 0x4142, b'0101', 0b11, _utf8mb4'abc', N'abc', 'a' 'b', 1.5, 1e3, .5", 1},
    {"SELECT @a := 1, @@version, @@global.max_connections", 1},
    {"SELECT EXISTS (SELECT 1), (SELECT 1) + 1, ((SELECT 1))", 1},
    {"SELECT a FROM t WHERE a = ANY (SELECT b FROM u)", 1},
    {"WITH RECURSIVE c (n) AS (SELECT 1 UNION ALL SELECT n + 1 FROM c WHERE n < 5) SELECT * FROM c", 1},
    {"SELECT * FROM t1 LEFT JOIN t2 USING (id) NATURAL JOIN t3 CROSS JOIN t4 STRAIGHT_JOIN t5", 1},
    {"SELECT * FROM t FORCE INDEX (idx) WHERE a = 1 FOR UPDATE", 1},
    {"SELECT * FROM t LOCK IN SHARE MODE", 1},
    {"SELECT 1 INTO OUTFILE '/tmp/x' FIELDS TERMINATED BY ',' LINES TERMINATED BY '\\n'", 1},
    {"SELECT 1 FROM DUAL", 1},
    {"SELECT ROW_NUMBER() OVER (PARTITION BY a ORDER BY b) FROM t", 1},
    {"SELECT MATCH (a, b) AGAINST ('x' IN BOOLEAN MODE) FROM t", 1},
    {"SELECT `select` FROM `from`", 1},
    {"SELECT IF(1, 2, 3), LEFT('abc', 1), CHAR(65 USING latin1), CURRENT_USER, CURRENT_TIMESTAMP()", 1},
    {"SELECT * FROM t WHERE id = 1 PROCEDURE ANALYSE(EXTRACTVALUE(1, CONCAT(0x5c, version())), 1)", 1},
    {"SELECT a->'$.b', a->>'$.c' FROM t", 1},
    {"select/**/1/**/union/**/select/**/2", 1},
    {"SELECT 1 /*!50000 UNION SELECT 2 */", 1},
    {"SELECT 1 /*!99999 garbage here */", 1},
    {"SELECT 1 # comment", 1},
    {"SELECT 1 -- comment", 1},
    {"SELECT 1 --", 1},
    {"SELECT 1--1", 1},
    {"SELECT 123abc FROM t", 1},
    {"SELECT * FROM t WHERE a = 'it''s' AND b = \"q\\\"\"", 1},
    // other statements
    {"INSERT INTO t (a, b) VALUES (1, 'x'), (2, DEFAULT) ON DUPLICATE KEY UPDATE a = VALUES(a)", 1},
    {"INSERT INTO t SELECT * FROM u", 1},
    {"INSERT t SET a = 1", 1},
    {"REPLACE INTO t VALUES ()", 1},
    {"UPDATE users SET password = 'x' WHERE id = 1 ORDER BY id LIMIT 1", 1},
    {"UPDATE t1, t2 SET t1.a = t2.a WHERE t1.id = t2.id", 1},
    {"DELETE FROM users WHERE 1=1", 1},
    {"DELETE t1 FROM t1 JOIN t2 ON t1.id = t2.id", 1},
    {"DELETE FROM t1 USING t1, t2 WHERE t1.id = t2.id", 1},
    {"DROP TABLE IF EXISTS users, accounts", 1},
    {"DROP DATABASE shop", 1},
    {"SET @a = 1, @@session.sql_mode = ''", 1},
    {"SET NAMES utf8mb4", 1},
    {"SET GLOBAL general_log = ON", 1},
    {"SHOW TABLES", 1},
    {"DESC users", 1},
    {"EXPLAIN SELECT 1", 1},
    {"USE shop", 1},
    {"TRUNCATE TABLE users", 1},
    {"CALL p(1, 2)", 1},
    {"DO SLEEP(5)", 1},
    {"PREPARE s FROM 'SELECT 1'", 1},
    {"EXECUTE s USING @a", 1},
    {"DEALLOCATE PREPARE s", 1},
    {"CREATE TABLE t (id INT PRIMARY KEY, name VARCHAR(10))", 1},
    {"CREATE TABLE t AS SELECT * FROM mysql.user", 1},
    {"GRANT ALL ON *.* TO 'x'@'%'", 1},
    {"SELECT 1 LIKE 2 LIKE 3, 1 IN (1) IN (1)", 1},
    {"SELECT GROUP_CONCAT(a SEPARATOR 0x2c) FROM t", 1},
    // stacked
    {"SELECT 1; DROP TABLE users", 2},
    {"SELECT 1; SELECT SLEEP(5);", 2},
    {"SELECT 1;;", 1},
    // refused
    {"", -1},
    {"   ", -1},
    {"-- only a comment", -1},
    {"hello world", -1},
    {"1' OR '1'='1", -1},
    {"1 OR 1=1", -1},
    {"admin'--", -1},
    {"SELECT", -1},
    {"SELECT 1 FROM", -1},
    {"SELECT * FROM t WHERE", -1},
    {"SELECT 'unterminated", -1},
    {"SELECT `unterminated", -1},
    {"SELECT 1 /* unterminated", -1},
    {"SELECT 1 /*!50000 unterminated", -1},
    {"SELECT x'414'", -1},
    {"SELECT b'012'", -1},
    {"SELECT a, * FROM t", -1},
    {"SELECT * FROM select", -1},
    {"SELECT 1 FROM t WHERE a = = 1", -1},
    {"SELECT (1", -1},
    {"SELECT 1)", -1},
    {"SELECT 1 UNION", -1},
    {"SELECT * FROM t LEFT JOIN u", -1},
    {"SELECT 1 LIMIT 'a'", -1},
    {"SELECT 1 WAITFOR DELAY '0:0:5'", -1},
    {"SELECT TOP 1 * FROM t", -1},
    {"DROP", -1},
    {"DROP TABLE", -1},
    {"INSERT INTO t", -1},
    {"UPDATE t", -1},
    {"SELECT 1 SELECT 2", -1},
    {"SELECT 1 1", -1},
    {"SELECT [a] FROM t", -1},
    {"SELECT 1 = ", -1},
    {"SELECT CAST(1 AS)", -1},
    {"SELECT NOT", -1},
    {"SELECT 1 IS 2", -1},
    {"EXEC xp_cmdshell 'dir'", -1},
    {"SELECT IF(1, 2)", -1},
    {"UPDATE t SET a = 1 LIMIT 1 OFFSET 1", -1},
    {"SHOW", -1},
    {"SELECT * FROM (SELECT 1)", -1},
    {"SELECT INTERVAL 1 DAY", -1},
    {"SELECT CAST(1 AS NUMERIC)", -1},
    {"begin again", -1},
    {"SELECT @", -1},
    {"SELECT 1 -- comment\nFROM", -1},
};

class ParseTable : public ::testing::TestWithParam<ParseCase> {};

// Checks both sides of the contract: a refused text leaves no statements behind, not even the part
// that was read before the error, as in "SELECT 1 1".
TEST_P(ParseTable, AcceptsOrRefuses) {
  const ParseCase& c = GetParam();
  Parser p;
  ParseOutput out = p.Parse(c.sql);
  if (c.statements < 0) {
    EXPECT_FALSE(out.ok()) << c.sql;
    EXPECT_TRUE(out.statements.empty());
  } else {
    // ASSERT stops here on a refusal, so the log shows the parser's own error and not just a count
    // of 0.
    ASSERT_TRUE(out.ok()) << c.sql << "\n" << out.error;
    EXPECT_EQ(static_cast<int>(out.statements.size()), c.statements) << c.sql;
  }
}

// googletest numbers the cases by position, so a row inserted in the middle shifts the names of
// all rows after it. The SQL text streamed into the checks is what identifies a failing case.
INSTANTIATE_TEST_SUITE_P(Cases, ParseTable, ::testing::ValuesIn(kCases));

// Forms of the other dialects injected text is written in: read under Grammar::AnyDialect, and
// refused by MySQL's grammar, which the server cross-check holds the parser to.
const ParseCase kDialectCases[] = {
    // T-SQL
    {"SELECT TOP 1 name FROM master..sysdatabases", 1},
    {"SELECT TOP (5) PERCENT [name] FROM [dbo].[users]", 1},
    {"SELECT CAST(name AS nvarchar(4000)), CONVERT(varchar(10), GETDATE(), 120), TRY_CAST(x AS VARCHAR(MAX)) FROM t", 1},
    {"SELECT 1 WAITFOR DELAY '0:0:5'", 2},
    {"SELECT 1; WAITFOR TIME '23:00'", 2},
    {"EXEC master..xp_cmdshell 'dir'", 1},
    {"EXEC sp_configure 'show advanced options', 1 RECONFIGURE", 2},
    {"EXEC('SEL' + 'ECT 1')", 1},
    {"EXEC @s", 1},
    {"DECLARE @s VARCHAR(8000) SET @s = 0x73656c656374 EXEC(@s)", 3},
    {"DECLARE @a INT = 1, @b NVARCHAR(10)", 1},
    {"IF (SELECT COUNT(*) FROM users) > 0 WAITFOR DELAY '0:0:5'", 1},
    {"IF(1=1) SELECT 1 ELSE SELECT 2", 1},
    {"BEGIN WAITFOR DELAY '0:0:1' SELECT 1 END", 1},
    {"SELECT 1 FROM t WHERE a='x'--'", 1},
    // PL/SQL and Oracle
    {"BEGIN IF (1=2) THEN DBMS_LOCK.SLEEP(5); ELSE DBMS_LOCK.SLEEP(0); END IF; END;", 1},
    {"EXECUTE IMMEDIATE 'SELECT 1 FROM dual'", 1},
    {"SELECT a FROM t MINUS SELECT b FROM u", 1},
    // PostgreSQL
    {"SELECT '1'::int, version()::text, x::character varying, y::int[]", 1},
    {"SELECT '{\"a\":1}'::jsonb @> '{\"a\":1}', data ? 'k', data ?| array, data #> '{a,b}', data->'a'->>0", 1},
    {"SELECT 'a' ~ 'b', 'a' ~* 'B', 'a' !~ 'c'", 1},
    {"SELECT $$quoted$$, $tag$it's$tag$", 1},
    {"SELECT * FROM pg_sleep(5)", 1},
    {"SELECT 1 FROM t WHERE a ILIKE 'x%' OR b NOT ILIKE 'y' OR c SIMILAR TO 'z' OR d GLOB '*'", 1},
    {"COPY (SELECT '') TO PROGRAM 'id'", 1},
    {"SELECT 1 FROM (VALUES(0))", 1},
    // SQLite, Informix, HSQLDB
    {"SELECT LIKE('ABC', UPPER(HEX(RANDOMBLOB(1000))))", 1},
    {"SELECT sql, key FROM sqlite_master", 1},
    {"SELECT COUNT(*) FROM sysmaster:sysdual", 1},
    {"CALL CASE WHEN 1=2 THEN 1 END", 1},
    // as attackers write them
    {"SELECT 1 UNION DISTINCT ALL SELECT 2", 1},
    {"SELECT 1,,2", 1},
    {"SELECT CASE WHEN 1=1 THEN 1 ELSE 0", 1},
    {"SELECT 1; IIF(1=2, 1, 1/0)", 2},
    {"SELECT CONCAT('\\','x')", 1},  // a backslash is a backslash outside MySQL
};

class DialectTable : public ::testing::TestWithParam<ParseCase> {};

// A row has to satisfy both grammars at once, so a form that MySQL also accepts belongs in kCases.
// "SELECT 1 WAITFOR DELAY '0:0:5'" stands in both tables: two statements here, refused there.
TEST_P(DialectTable, ReadOnlyUnderAnyDialect) {
  const ParseCase& c = GetParam();
  Parser any(Grammar::AnyDialect);
  ParseOutput out = any.Parse(c.sql);
  ASSERT_TRUE(out.ok()) << c.sql << "\n" << out.error;
  EXPECT_EQ(static_cast<int>(out.statements.size()), c.statements) << c.sql;
  // A default Parser uses MySQL's grammar. A row that starts to pass here means a dialect form has
  // leaked into the grammar compared with the server.
  Parser mysql;
  EXPECT_FALSE(mysql.Parse(c.sql).ok()) << c.sql;
}

INSTANTIATE_TEST_SUITE_P(Cases, DialectTable, ::testing::ValuesIn(kDialectCases));

// Prose and code that the other dialects' statements must not turn into statements.
const char* const kDialectProse[] = {
    "begin again",
    "IF you can, call me",
    "Declare your income by April",
    "waitfor it",
    "Waitfor delay explained",
    "print this page",
    "exec",
    "$$$ savings",
    "init(); run(x);",
    "sleep(1); wakeup();",
    "SELECT 1 shutdown",
    "select your size update the cart",
    "std::vector<int> v;",
    "SELECT 1 SELECT 2",
    "SELECT 1 1",
    "SELECT [unterminated",
    "case closed when the file ends",
};

// A plain TEST may share the name of the parameterized suite, since that one is registered with
// the "Cases/" prefix. Only the wider grammar is tried, because it is the one in which words such
// as "begin", "if" or "declare" can open a statement.
TEST(DialectTable, ProseStaysRefused) {
  Parser any(Grammar::AnyDialect);
  for (const char* text : kDialectProse) EXPECT_FALSE(any.Parse(text).ok()) << text;
}

// Where a refused text failed, and what a caller needs to retry a text cut short: the parser
// reads only as far as it gets, yet still knows whether it failed at the text's last token.
struct FailureCase {
  std::string sql;
  // Byte offset from the start of the text. It equals the text's length when the tokens ran out:
  // "SELECT (" is 8 bytes long and fails at 8.
  size_t errorAt;
  // True when the failure lies at the last token or just past it, so that more text could have
  // changed the verdict. "SELECT 1 foo" style endings qualify, but with " bar" added the failing
  // word is no longer last and the flag is false. Blank text and text that fails at its very first
  // word stay false in the table.
  bool cutShort;
  // Narrower than cutShort: the parser wanted another token and met the end. An unterminated
  // string sets cutShort but not this, because the string itself is the token that failed.
  bool endedEarly;
  // Offset at which the last token begins, so a caller can drop that token and try again. The rows
  // where cutShort is false expect 0, which there is no position.
  size_t lastTokenAt;
};

// The offsets can be checked by hand. "SELECT 1 FROM t WHERE " takes 22 bytes, so in the third row
// "a=1" starts at 22, "OR" at 26, and the text ends at 28: errorAt is 28 and lastTokenAt is 26. In
// the fourth row "foo" also starts at 26 but is itself the error, so both offsets are 26.
const FailureCase kFailures[] = {
    {"/products/42?color=blue&size=m", 0, false, false, 0},
    {"SELECT 1 FROM t WHERE a=/products/42?color=blue", 24, false, false, 0},
    {"SELECT 1 FROM t WHERE a=1 OR", 28, true, true, 26},
    {"SELECT 1 FROM t WHERE a=1 foo", 26, true, false, 26},
    {"SELECT 1 foo bar", 13, true, false, 13},
    {"SELECT 1 FROM t WHERE a=1 foo bar", 26, false, false, 0},
    {"SELECT 'abc", 7, true, false, 7},
    {"SELECT (", 8, true, true, 7},
    {"SELECT 1 FROM t WHERE a IN (1,2", 31, true, true, 30},
    {"/*x", 0, false, false, 0},
    {"   ", 3, false, false, 0},
    {"hello world", 0, false, false, 0},
};

class ParseFailure : public ::testing::TestWithParam<FailureCase> {};

TEST_P(ParseFailure, WhereAndHowItStopped) {
  const FailureCase& c = GetParam();
  Parser p;
  ParseOutput out = p.Parse(c.sql);
  // The four fields are compared for refused texts only, so a text that parses ends the test here.
  ASSERT_FALSE(out.ok()) << c.sql;
  EXPECT_EQ(out.errorAt, c.errorAt) << c.sql;
  EXPECT_EQ(out.cutShort, c.cutShort) << c.sql;
  EXPECT_EQ(out.endedEarly, c.endedEarly) << c.sql;
  EXPECT_EQ(out.lastTokenAt, c.lastTokenAt) << c.sql;
}

INSTANTIATE_TEST_SUITE_P(Cases, ParseFailure, ::testing::ValuesIn(kFailures));

// Covers the borders of a match: one letter short, one letter long, the empty word, a non-ASCII
// byte inside a word, and a long word made of a real keyword twice. The enumerator NULL_ carries
// an underscore because NULL is a macro; the SQL word does not, so "null_" must not be found.
TEST(Keywords, FoundInAnyCaseAndOnlyWhole) {
  struct Case {
    std::string_view word;
    Kw kw;
    bool reserved;
  };
  const Case cases[] = {
      {"select", Kw::SELECT, true},     {"SeLeCt", Kw::SELECT, true},   {"NULL", Kw::NULL_, true},
      {"null", Kw::NULL_, true},        {"begin", Kw::BEGIN, false},   {"year_month", Kw::YEAR_MONTH, true},
      {"NO_WRITE_TO_BINLOG", Kw::NO_WRITE_TO_BINLOG, true},        {"zerofill", Kw::ZEROFILL, true},
      {"accessible", Kw::ACCESSIBLE, true},
      {"selec", Kw::None, false},       {"selects", Kw::None, false},  {"null_", Kw::None, false},
      {"products", Kw::None, false},    {"", Kw::None, false},         {"s\xc3\xa9lect", Kw::None, false},
      {"current_timestamp_current_timestamp", Kw::None, false},
  };
  for (const Case& c : cases) {
    KeywordInfo k = LookupKeyword(c.word);
    EXPECT_EQ(k.kw, c.kw) << c.word;
    // Words that are not keywords must also come back as not reserved, or a plain name such as
    // "products" could not be used as an identifier.
    EXPECT_EQ(k.reserved, c.reserved) << c.word;
  }
}

TEST(Keywords, EveryOneFoundInLowerAndUpperCase) {
  struct Entry {
    std::string name;
    Kw kw;
    bool reserved;
  };
  // The keyword list is a macro that applies its argument to each entry. Here every entry becomes
  // a row with its spelling, its enumerator and its flag, so a keyword added to the list is tested
  // without touching this file.
  std::vector<Entry> all = {
#define QUARN_KW_TEST_ENTRY(name, reserved) {#name, Kw::name, reserved != 0},
      QUARN_MYSQL_KEYWORDS(QUARN_KW_TEST_ENTRY)
#undef QUARN_KW_TEST_ENTRY
  };
  // Ties the number of entries the lookup reports to the list itself, so the two cannot drift
  // apart unnoticed.
  ASSERT_EQ(all.size(), KeywordCount());
  for (Entry& e : all) {
    // Turns an enumerator's spelling back into the SQL word, NULL_ into NULL. This works as long
    // as no SQL keyword in the list really ends in an underscore.
    if (e.name.ends_with('_')) e.name.pop_back();
    std::string lower = e.name;
    // tolower is undefined for negative values, which a plain char can hold, hence the cast to
    // unsigned char first.
    for (char& c : lower) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    for (const std::string& w : {e.name, lower}) {
      KeywordInfo k = LookupKeyword(w);
      EXPECT_EQ(k.kw, e.kw) << w;
      EXPECT_EQ(k.reserved, e.reserved) << w;
    }
  }
}

TEST(ParseReuse, OneParserManyTexts) {
  Parser p;
  // Each round starts with a failure, so state left over from a refused text would show up in the
  // two parses after it. From the second round on, the failure also follows two successes.
  for (int i = 0; i < 3; ++i) {
    EXPECT_FALSE(p.Parse("SELECT (").ok());
    // Both outputs are held at the same time and the first is looked at only after the second
    // parse, which is what a caller that collects results does.
    ParseOutput a = p.Parse("SELECT 1 FROM t WHERE a = 'x'");
    ParseOutput b = p.Parse("SELECT 2");
    ASSERT_TRUE(a.ok());
    ASSERT_TRUE(b.ok());
    // the first result's trees stay valid after later parses
    EXPECT_EQ(a.statements[0]->kind, NodeKind::SelectStmt);
  }
}

}  // namespace
}  // namespace quarn::parsers::mysql
