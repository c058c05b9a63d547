// The parser's accept / refuse verdict against a real MariaDB server on a corpus of injection
// payloads (Debian's sqlmap templates in query contexts) and benign sentences. The server is
// asked with PREPARE, which parses and resolves names but runs nothing. Known, explained
// disagreements are listed in tests/fixtures/sql/crosscheck_known.txt.
#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <regex>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "parsers/mysql/lexer.h"
#include "parsers/mysql/parser.h"
#include "support/test_support.h"

namespace quarn::parsers::mysql {
namespace {

namespace fs = std::filesystem;


// Runs a corpus of SQL texts through a private MariaDB server and through Parser, and fails on
// each verdict that differs and is not listed as known. The suite setup starts the server in a
// fresh directory and creates the tables the statements can name. The test writes one script of
// PREPARE lines, has the command line client run it once, and maps errors back to corpus texts by
// script line number. That mapping needs one statement per script line, which holds because corpus
// entries are read with getline and so contain no newline.
std::string readFile(const fs::path& p) {
  std::ifstream in(p);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

// Empty lines are dropped, so callers may look at line[0] without a check. A file that cannot be
// opened gives an empty list, not an error.
std::vector<std::string> readLines(const fs::path& p) {
  std::vector<std::string> out;
  std::ifstream in(p);
  std::string line;
  while (std::getline(in, line)) {
    if (!line.empty()) out.push_back(line);
  }
  return out;
}

int run(const std::string& cmd) { return std::system(cmd.c_str()); }

// Start may fail halfway, so Stop tests each path before using it and may be called after either
// outcome. There is no destructor that cleans up: the owner has to call Stop.
class MariaDB {
 public:
  bool Start(std::string& why) {
    for (const char* tool : {"/usr/sbin/mariadbd", "/usr/bin/mariadb-install-db", "/usr/bin/mariadb",
                             "/usr/bin/mariadb-admin"}) {
      if (!fs::exists(tool)) {
        why = std::string(tool) + " is not installed (Debian package mariadb-server)";
        return false;
      }
    }
    const char* state = std::getenv("QUARN_STATE_DIR");
    fs::path base = state != nullptr ? fs::path(state) : fs::temp_directory_path();
    fs::create_directories(base);
    // mkdtemp overwrites the six X characters in place, so after the call the string itself holds
    // the path of the new directory.
    std::string tmpl = (base / "mariadb-crosscheck-XXXXXX").string();
    if (mkdtemp(tmpl.data()) == nullptr) {
      why = "cannot make a state directory";
      return false;
    }
    dir_ = tmpl;
    socket_ = dir_ / "sock";
    // The template and "/sock" add 31 bytes to the base path: a base of 69 bytes gives 100 and
    // stays, one of 70 gives 101 and moves the socket alone to the temp directory. The data stays
    // in dir_.
    if (socket_.string().size() > 100) {  // a unix socket path holds at most 107 bytes
      std::string shortDir = (fs::temp_directory_path() / "qsql-XXXXXX").string();
      if (mkdtemp(shortDir.data()) == nullptr) {
        why = "cannot make a socket directory";
        return false;
      }
      socketDir_ = shortDir;
      socket_ = socketDir_ / "sock";
    }
    // The closing quote comes before the suffixes added below; the shell joins 'dir'/data into one
    // word, so a path with spaces still works.
    std::string q = "'" + dir_.string() + "'";
    if (run("mariadb-install-db --no-defaults --user=root --auth-root-authentication-method=normal "
            "--skip-test-db --datadir=" + q + "/data >" + q + "/install.log 2>&1") != 0) {
      why = "mariadb-install-db failed, see " + (dir_ / "install.log").string();
      return false;
    }
    // unix socket only: the server listens on no network address at all
    run("mariadbd --no-defaults --user=root --datadir=" + q + "/data --socket='" + socket_.string() + "' --skip-networking "
        "--pid-file=" + q + "/pid --log-error=" + q + "/err.log --innodb-buffer-pool-size=16M >/dev/null 2>&1 &");
    // The server was started in the background, so its exit status says nothing here. Up to 300
    // pings, 100 ms apart, allow it about 30 seconds.
    for (int i = 0; i < 300; ++i) {
      if (run(client("mariadb-admin") + " ping >/dev/null 2>&1") == 0) {
        started_ = true;
        return true;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
    why = "mariadbd did not come up, see " + (dir_ / "err.log").string();
    return false;
  }

  void Stop() {
    if (!dir_.empty() && fs::exists(dir_ / "pid")) {
      // atol gives 0 for an empty pid file. kill with pid 0 would signal the test's own process
      // group, and 1 is init, hence the bound below.
      pid_t pid = static_cast<pid_t>(std::atol(readFile(dir_ / "pid").c_str()));
      if (pid > 1) {
        kill(pid, SIGTERM);
        // Signal 0 only asks whether the process still exists. Waiting up to about 10 seconds
        // keeps the server from writing into the directory while it is removed.
        for (int i = 0; i < 100 && kill(pid, 0) == 0; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(100));
      }
    }
    std::error_code ec;
    if (!dir_.empty()) fs::remove_all(dir_, ec);
    if (!socketDir_.empty()) fs::remove_all(socketDir_, ec);
  }

  std::string client(const char* tool) const {
    return std::string(tool) + " --no-defaults -uroot -S '" + socket_.string() + "'";
  }
  const fs::path& dir() const { return dir_; }
  bool started() const { return started_; }

 private:
  fs::path dir_;
  fs::path socketDir_;
  fs::path socket_;
  bool started_ = false;
};

// Statements of a text split at top-level ";" (not inside strings or comments).
std::vector<std::string> splitStatements(const std::string& text) {
  Arena arena;
  std::vector<Token> toks;
  Tokenize(text, arena, toks);
  // the tokens point into text itself, so their offsets are offsets into text
  std::vector<std::string> out;
  // A text the lexer cannot read has no reliable statement borders, so it goes to the server
  // whole.
  if (toks.back().type == Tok::Error) return {text};
  size_t start = 0;
  bool any = false;
  // A piece is kept only if it holds a token: "SELECT 1;;" gives the single piece "SELECT 1", and
  // a text of comments gives none.
  for (const Token& t : toks) {
    if (t.type == Tok::Semi || t.type == Tok::End) {
      if (any) out.push_back(text.substr(start, t.pos - start));
      start = t.pos + 1;
      any = false;
    } else {
      any = true;
    }
  }
  return out;
}

std::string quoteForServer(const std::string& s) {
  std::string out = "'";
  for (char c : s) {
    if (c == '\\' || c == '\'') out += '\\';
    out += c;
  }
  return out + "'";
}

class MariaDBCrossCheck : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    server_ = new MariaDB();
    if (!server_->Start(why_)) return;
    run(server_->client("mariadb") +
        " -e \"CREATE DATABASE q; USE q; CREATE TABLE t (id INT, a INT, b INT, name VARCHAR(20)); "
        "CREATE TABLE users (id INT, name VARCHAR(20), password VARCHAR(40));\"");
  }
  static void TearDownTestSuite() {
    server_->Stop();
    delete server_;
    server_ = nullptr;
  }

  static MariaDB* server_;
  static std::string why_;
};

MariaDB* MariaDBCrossCheck::server_ = nullptr;
std::string MariaDBCrossCheck::why_;

TEST_F(MariaDBCrossCheck, ParserAgreesWithServer) {
  if (!server_->started()) {
    if (quarn::testing::InCI()) FAIL() << "MariaDB peer unavailable: " << why_;
    GTEST_SKIP() << "MariaDB peer unavailable: " << why_;
  }
  fs::path fixtures = fs::path(QUARN_SOURCE_DIR) / "tests/fixtures/sql";
  std::vector<std::string> corpus = readLines(fixtures / "crosscheck_corpus.txt");
  // A missing corpus file reads as empty, and without this bound the test would then pass having
  // compared nothing.
  ASSERT_GT(corpus.size(), 1000u);
  for (const std::string& line : readLines(fixtures / "crosscheck_forms.txt")) {
    if (line[0] != '#') corpus.push_back(line);
  }
  std::set<std::string> known;
  for (const std::string& line : readLines(fixtures / "crosscheck_known.txt")) {
    if (line[0] == '#') continue;
    // The text before the tab is the key and the rest is free for an explanation. Without a tab,
    // find returns npos and the whole line is the key.
    known.insert(line.substr(0, line.find('\t')));
  }

  // One PREPARE per statement; remember which corpus text each script line belongs to.
  std::vector<size_t> lineOwner;
  std::vector<int> pieces(corpus.size(), 0);
  std::string script;
  for (size_t i = 0; i < corpus.size(); ++i) {
    for (const std::string& stmt : splitStatements(corpus[i])) {
      script += "PREPARE s FROM " + quoteForServer(stmt) + ";\n";
      lineOwner.push_back(i);
      ++pieces[i];
    }
  }
  fs::path scriptPath = server_->dir() / "corpus.sql";
  fs::path errPath = server_->dir() / "corpus.err";
  std::ofstream(scriptPath) << script;
  // Without --force the client would stop at the first error and every later statement would look
  // accepted.
  run(server_->client("mariadb") + " -D q --force -B <'" + scriptPath.string() + "' >/dev/null 2>'" +
      errPath.string() + "'");

  std::vector<bool> serverAccepts(corpus.size(), true);
  // A text without pieces never reaches the server, so it is counted as refused here.
  for (size_t i = 0; i < corpus.size(); ++i) serverAccepts[i] = pieces[i] > 0;
  std::regex errLine(R"(ERROR (\d+) \(\w+\) at line (\d+))");
  std::string errors = readFile(errPath);
  // One refused piece refuses the whole text. Other codes, such as 1146 for an unknown table,
  // leave it accepted, because the statement got past the grammar.
  for (auto it = std::sregex_iterator(errors.begin(), errors.end(), errLine); it != std::sregex_iterator(); ++it) {
    int code = std::stoi((*it)[1]);
    size_t line = std::stoul((*it)[2]);
    ASSERT_LE(line, lineOwner.size());
    // syntax errors, and "incorrect usage of UNION and ORDER BY / LIMIT" which the grammar raises
    if (code == 1064 || code == 1149 || code == 1221) serverAccepts[lineOwner[line - 1]] = false;
  }

  Parser parser;
  int agree = 0, knownCount = 0, accepted = 0;
  std::string report;
  for (size_t i = 0; i < corpus.size(); ++i) {
    bool ours = parser.Parse(corpus[i]).ok();
    accepted += serverAccepts[i] ? 1 : 0;
    if (ours == serverAccepts[i]) {
      ++agree;
      continue;
    }
    if (known.count(corpus[i]) != 0) {
      ++knownCount;
      continue;
    }
    report += std::string(ours ? "we accept, server refuses: " : "we refuse, server accepts: ") + corpus[i] + "\n";
  }
  std::printf("cross-check: %zu texts (%d accepted by the server), %d agree, %d known disagreements\n",
              corpus.size(), accepted, agree, knownCount);
  EXPECT_TRUE(report.empty()) << report;
}

}  // namespace
}  // namespace quarn::parsers::mysql
