// Cross-checks against the real PHP interpreter (php-cli): token boundaries from token_get_all,
// and payloads that PHP itself serialized or obfuscated (tests/fixtures/php/make-payloads.php).
#include <gtest/gtest.h>

#include <array>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include <unistd.h>

#include <nlohmann/json.hpp>
#include <re2/re2.h>

#include "analyzers/php/php_analyzer.h"
#include "analyzers/php/php_lexer.h"
#include "analyzers/php/php_tables.h"
#include "support/test_support.h"

namespace quarn::analyzers {
namespace {

std::string fixtureDir() {
  const char* src = std::getenv("QUARN_SOURCE_DIR");
  return std::string(src != nullptr ? src : QUARN_SOURCE_DIR) + "/tests/fixtures/php";
}


bool havePHP() { return std::system("php -r 'exit(0);' >/dev/null 2>&1") == 0; }

std::string commandOutput(const std::string& cmd) {
  std::string out;
  if (FILE* p = popen(cmd.c_str(), "r")) {
    std::array<char, 4096> buf;
    size_t n;
    while ((n = fread(buf.data(), 1, buf.size(), p)) > 0) out.append(buf.data(), n);
    pclose(p);
  }
  return out;
}

// Writes content to a private temporary file, runs the command made from its path and returns
// what the command printed.
template <typename MakeCommand>
std::string outputOnFile(const std::string& content, MakeCommand makeCommand) {
  char path[] = "/tmp/quarn-php-src-XXXXXX";
  int fd = mkstemp(path);
  if (fd < 0) return "<mkstemp failed>";
  (void)!write(fd, content.data(), content.size());
  close(fd);
  std::string out = commandOutput(makeCommand(std::string(path)));
  unlink(path);
  return out;
}

// Runs the token projection script over one source text.
std::vector<std::string> phpTokenTexts(const std::string& source) {
  const std::string out = outputOnFile(
      source, [](const std::string& path) { return "php " + fixtureDir() + "/token_boundaries.php < " + path; });
  auto j = nlohmann::json::parse(out, nullptr, false);
  if (!j.is_array()) return {"<php output: " + out + ">"};
  return j.get<std::vector<std::string>>();
}

class PHPPeer : public ::testing::Test {
 protected:
  void SetUp() override {
    if (havePHP()) return;
    if (quarn::testing::InCI()) FAIL() << "php-cli is not installed (Debian package php-cli)";
    GTEST_SKIP() << "php-cli is not installed";
  }
};

// Samples on which the tokenizer and PHP agree on every token boundary. The tokenizer departs
// from PHP on purpose elsewhere ("===" comes out as "==" "=", "\A\B" as "A" "B", interpolated
// strings stay whole, a heredoc terminator takes its ";"), so those forms are not sampled.
const char* const kBoundarySamples[] = {
    "<?php system($_GET['c']); ?>",
    "<?php echo shell_exec($_POST[\"cmd\"]);",
    "<?php $f = 'sys' . 'tem'; $f('id');",
    "<?php eval(base64_decode('c3lzdGVtKCdpZCcpOw=='));",
    "<?php @eval($_REQUEST['x']); // shell\n$a = 1;",
    "<?php $$name = $_COOKIE['v']; # comment\nexit;",
    "<?php array_map('passthru', [$_GET['c']]);",
    "<?php include $_GET['page'] . '.php';",
    "<?php $o = new Foo(); $o->run(1.5, 0x1F); Foo::bar($x => $y);",
    "<?php if ($a != $b && $c <= $d || $e >= $f) { $g ?? $h; }",
    "<?php /* block */ preg_replace('/.*/e', $_GET['r'], '');",
    "<?php echo `ls -la /tmp`;",
    "<?php $s = strtoupper(<<<EOT\nhello world\nEOT\n); echo $s;",
    "<?php $n = [<<<'RAW'\nsystem('id');\nRAW\n, 1];",
    "<?php \\system('whoami');",
    "<?php $x = 'a\\'b'; $y = \"c\\\"d\"; $z = $x ** 2;",
    "<?PHP PHPINFO();",
    "<?= $title ?>",
    "<?php call_user_func_array('assert', [$_POST['a']]);",
    "<?php $m = [1, 2, 3]; foreach ($m as $k => $v) { unset($m[$k]); }",
};

TEST_F(PHPPeer, TokenBoundariesMatchTokenGetAll) {
  for (const char* sample : kBoundarySamples) {
    std::vector<std::string> ours;
    for (const auto& t : tokenizePHP(sample)) ours.push_back(t.Value);
    EXPECT_EQ(ours, phpTokenTexts(sample)) << sample;
  }
}

struct PayloadFixture {
  std::string name, payload, expect, top;
};

std::vector<PayloadFixture> loadPayloads() {
  std::ifstream in(fixtureDir() + "/payloads.json");
  std::stringstream ss;
  ss << in.rdbuf();
  auto j = nlohmann::json::parse(ss.str(), nullptr, false);
  std::vector<PayloadFixture> out;
  if (!j.is_array()) return out;
  for (const auto& e : j) out.push_back({e["name"], e["payload"], e["expect"], e["top"]});
  return out;
}

TEST(PHPFixturePayloads, VerdictsOnPHPGeneratedPayloads) {
  auto cases = loadPayloads();
  ASSERT_EQ(cases.size(), 31u);
  for (const auto& c : cases) {
    auto r = AnalyzePHPSemantic(c.payload, "POST", "/form", "payload", nullptr);
    std::string got = r.Block ? "block" : (r.Soft ? "soft" : "none");
    EXPECT_EQ(got, c.expect) << c.name << " score " << r.Score << " top " << r.TopSignal;
    if (!c.top.empty()) {
      EXPECT_EQ(r.TopSignal, c.top) << c.name;
    }
  }
}

TEST_F(PHPPeer, FixturesAreWhatPHPGenerates) {
  // The committed fixture is the generator's output; a drift means one was edited by hand.
  const std::string out = commandOutput("php " + fixtureDir() + "/make-payloads.php");
  auto fresh = nlohmann::json::parse(out, nullptr, false);
  ASSERT_TRUE(fresh.is_array());
  std::ifstream in(fixtureDir() + "/payloads.json");
  std::stringstream ss;
  ss << in.rdbuf();
  auto committed = nlohmann::json::parse(ss.str(), nullptr, false);
  // gzdeflate output may differ between zlib builds; compare everything else.
  ASSERT_EQ(fresh.size(), committed.size());
  for (size_t i = 0; i < fresh.size(); ++i) {
    if (fresh[i]["name"] == "eval_gzinflate_base64") continue;
    EXPECT_EQ(fresh[i], committed[i]) << fresh[i]["name"];
  }
}

TEST_F(PHPPeer, DecodedPayloadRunsAsPHPDecodesIt) {
  // The base64 literal the analyzer decodes is what PHP's base64_decode gives.
  const std::string literal = "ZWNobyBzaGVsbF9leGVjKCRfR0VUWyJjIl0pOw==";
  const std::string out = commandOutput("php -r 'echo base64_decode(\"" + literal + "\");'");
  auto r = AnalyzePHPSemantic("eval(base64_decode('" + literal + "'));", "", "", "", nullptr);
  EXPECT_EQ(out, "echo shell_exec($_GET[\"c\"]);");
  bool sawDecoded = false;
  for (const auto& e : r.Evidence) sawDecoded |= e.Signal == "decoded_command_execution";
  EXPECT_TRUE(sawDecoded);
}

// Runs code in php-cli with every function that could start a process disabled, so a call of
// one fails and PHP's error names the function it tried to call; nothing is ever executed.
std::string functionPHPCalls(const std::string& code) {
  const std::string out = outputOnFile("<?php " + code, [](const std::string& path) {
    return "php -n -d disable_functions=system,exec,passthru,shell_exec,popen,proc_open,pcntl_exec,mail,putenv,dl "
           "-d display_errors=stderr " + path + " 2>&1";
  });
  std::string name;
  if (RE2::PartialMatch(out, R"(undefined function ([A-Za-z0-9_\\]+)\(\))", &name) ||
      RE2::PartialMatch(out, R"re(function "([^"]+)" not found)re", &name))
    return name;
  return "<php output: " + out + ">";
}

// The dynamic-call forms the analyzer folds are the calls PHP makes: for each, PHP names the
// function it tried to call, and the analyzer reports that function's class.
TEST_F(PHPPeer, DynamicCallsAreTheFunctionsPHPCalls) {
  const struct {
    const char* payload;
    const char* splicedAfter;  // the PHP text the payload lands in
  } forms[] = {
      {"('sys'.'tem')('quarn-no-command');", ""},
      {"strrev('metsys')('quarn-no-command');", ""},
      {"base64_decode('c3lzdGVt')('quarn-no-command');", ""},
      {"str_rot13('cnffgueh')('quarn-no-command');", ""},
      {"hex2bin('7368656c6c5f65786563')('quarn-no-command');", ""},
      {"(chr(115).chr(121).chr(115).chr(116).chr(101).chr(109))('quarn-no-command');", ""},
      {"strtoupper('sys'.'tem')('quarn-no-command');", ""},
      {"'passthru'('quarn-no-command');", ""},
      {"$f='sys'.'tem';$f('quarn-no-command');", ""},
      {"$f = strrev('cexe_llehs'); $f('quarn-no-command');", ""},
      {"array_map('system', array('quarn-no-command'));", ""},
      {"call_user_func('passthru', 'quarn-no-command');", ""},
      {"'; system('quarn-no-command'); //", "$x = '"},
      {"x\");passthru(\"quarn-no-command\");//", "$n = strlen(\""},
  };
  for (const auto& f : forms) {
    SCOPED_TRACE(f.payload);
    const std::string form = f.payload;
    const std::string code = std::string(f.splicedAfter) + form;
    const std::string called = functionPHPCalls(code);
    const phpFuncClass* cls = phpFuncClasses(called);
    ASSERT_NE(cls, nullptr) << "PHP called " << called;
    auto r = AnalyzePHPSemantic(form, "", "/", "payload", nullptr);
    bool found = false;
    // A callback names its function as an argument: "dangerous_callback_<class>".
    for (const auto& e : r.Evidence)
      found |= e.Signal == cls->signal || e.Signal == "dangerous_callback_" + std::string(cls->signal);
    EXPECT_TRUE(found) << "PHP called " << called << ", top " << r.TopSignal;
    EXPECT_TRUE(r.Block) << r.Score;
  }
}

// Forms PHP does not resolve to a listed function, so the analyzer must not either.
TEST_F(PHPPeer, HarmlessCalleesAreWhatPHPCalls) {
  const struct {
    const char* code;
    const char* called;
  } cases[] = {
      {"strrev('mirt_on_ynaq')('x');", "qany_no_trim"},
      {"('ev'.'al')('1');", "eval"},
      {"$f='sys'.'tem'; $f='tr'.'im'; $f(' x'); undefined_fn();", "undefined_fn"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.code);
    EXPECT_EQ(functionPHPCalls(c.code), c.called);
    auto r = AnalyzePHPSemantic(c.code, "", "/", "payload", nullptr);
    for (const auto& e : r.Evidence) EXPECT_NE(e.Signal, "command_execution");
  }
}

}  // namespace
}  // namespace quarn::analyzers
