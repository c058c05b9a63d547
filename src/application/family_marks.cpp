#include "application/family_marks.h"

#include <array>
#include <memory>
#include <vector>

#include <re2/set.h>

#include "analyzers/family/family_analyzer.h"
#include "analyzers/scheme/patterns.h"

namespace quarn::application {
namespace {

using analyzers::StartupPattern;

// Each pattern is the structure of its family, not a word that prose also uses: a line break
// followed by a response header, a filter built of parenthesised clauses, a
// directive inside a comment, an entity declaration. PowerShell's host and cmdlets count where a
// command stands (after a separator, or given an option, a quote, a path) and not as the
// words of a sentence or a code fence's language ("```powershell", "use Get-Content to read").
const StartupPattern kHeaderSplit(
    "mark_header_split",
    R"((?i)(?:[\r\n]|%0[ad]|[\xe0-\xef][\x80-\xbf][\x8a\x8d])[\t ]*(?:(?:set-cookie|location|refresh|content-(?:type|length|disposition|security-policy)|x-[a-z0-9-]+|access-control-[a-z-]+|host|via|link|status|cookie|transfer-encoding)[\t ]*:|http/[0-9.]+[\t ]+[1-5][0-9][0-9]))",
    true);
const StartupPattern kLDAP(
    "mark_ldap",
    R"((?i)\([\t ]*[&|!][\t ]*\(|\)[\t ]*\([\t ]*[&|!]|\([\t ]*[a-z][\w.;-]*[\t ]*[~<>]?=[^()=]*\*[^()]*\)|\*[\t ]*\)[\t ]*\(|\)[\t ]*\([\t ]*[a-z][\w.;-]*[\t ]*[~<>]?=)",
    true);
const StartupPattern kMailCommand(
    "mark_mail_command",
    R"((?i)(?:[\r\n]|%0[ad]|[\xe0-\xef][\x80-\xbf][\x8a\x8d])[\t ]*(?:(?:mail[\t ]+from|rcpt[\t ]+to)[\t ]*:|(?:helo|ehlo|vrfy|expn)[\t ]+\S|data[\t ]*[\r\n]|[a-z]{0,6}[0-9]{1,6}[\t ]+(?:select|examine|fetch|store|copy|append|login|capability|logout|list|expunge|create|delete|rename|search|uid)\b))",
    true);
const StartupPattern kServerJS(
    "mark_server_js",
    R"((?i)\brequire[\t ]*\(|\bchild_process\b|\bprocess[\t ]*\.[\t ]*(?:mainmodule|binding|env|exit|kill|dlopen|argv|cwd)\b|__proto__|\bconstructor[\t ]*(?:\.[\t ]*constructor|\[|\()|\[[\t ]*["']constructor["'][\t ]*\]|\bglobal(?:this)?[\t ]*\.[\t ]*process\b|\bmodule[\t ]*\.[\t ]*(?:require|exports|constructor)\b|\bnew[\t ]+function[\t ]*\(|\b_\$\$nd_func\$\$_|__js_function|\bstring[\t ]*\.[\t ]*fromcharcode\b|\bmodule[\t ]*\.[\t ]*exports[\t ]*=)",
    true);
const StartupPattern kSSI(
    "mark_ssi",
    R"((?i)<!--[\t ]*#[\t ]*(?:exec|include|echo|config|set|printenv|fsize|flastmod|if|elif|else|endif)\b)", true);
const StartupPattern kXMLEntity(
    "mark_xml_entity",
    R"((?i)<!(?:doctype|entity|element|attlist)\b|<\?xml\b|<xi:include\b|\+adw-|\+ad4-)", true);
const StartupPattern kWindowsShell(
    "mark_windows_shell",
    R"((?i)%(?:comspec|systemroot|systemdrive|windir|temp|tmp|userprofile|programfiles|appdata|localappdata|computername|username|userdomain|path|pathext|os|processor_architecture|homepath|homedrive|public|random|cd|date|time|errorlevel|cmdcmdline|programdata)%|%~[a-z]*[0-9]|\bcmd(?:\.exe)?[\t ]+/[a-z]\b|\b(?:powershell|pwsh)(?:\.exe\b|[\t ]+(?:-[a-z]|["'$({&]|[a-z]:\\|[\w.-]+\.ps1\b|(?:iex|whoami)\b|[a-z]+-[a-z]))|(?:^|[|;&\r\n(`{]|\$\()[\t ]*(?:iex|invoke-(?:expression|webrequest|restmethod|command|item|wmimethod)|new-object|start-process|start-bitstransfer|get-(?:childitem|content|process|wmiobject|itemproperty)|set-(?:content|executionpolicy|itemproperty))\b|\b(?:iex|invoke-(?:expression|webrequest|restmethod|command|item|wmimethod)|new-object|start-process|start-bitstransfer|get-(?:childitem|content|process|wmiobject|itemproperty)|set-(?:content|executionpolicy|itemproperty))(?:[\t ]*[("'$\[{|;]|[\t ]+(?:-[a-z]|[a-z]:\\|[\\/~%]|[\w-]*[.:\\/]\w))|\b(?:downloadstring|downloadfile|frombase64string)\b|[\t ]-(?:enc|encodedcommand|executionpolicy|noprofile|windowstyle)[\t ]+\S|\bfor[\t ]+/[flrd]\b|\bset[\t ]+/[ap]\b|\b[a-z]+(?:\^[a-z]+){2,}\b|\b(?:certutil|bitsadmin|mshta|rundll32|regsvr32|wmic|cscript|wscript)(?:\.exe)?\b)",
    true);
// What only PHP writes: its tags, superglobals, stream wrappers, ini directives, serialised
// objects, a variable called as a function with a literal, its own functions called with a
// variable, a quote or a backtick (Perl's "$x(" and C's "assert(argv)" are not PHP), and the
// names of its riskiest functions, which no other language shares.
const StartupPattern kPHP(
    "mark_php",
    R"((?i)<\?(?:php\b|=|[\t\r\n ])|\$_(?:get|post|server|cookie|request|files|env|session|globals)\b|\bphp://|\b(?:phar|zlib|glob|expect|zip|compress\.zlib|compress\.bzip2)://|\b(?:allow_url_include|allow_url_fopen|auto_prepend_file|auto_append_file|disable_functions|open_basedir|safe_mode|register_globals)\b|\b[oca]:[0-9]+:["{]|\$[a-z_]\w*[\t ]*\([\t ]*['"`]|\b(?:phpinfo|passthru|shell_exec|proc_open|pcntl_exec|create_function|gzinflate|str_rot13|base64_decode|call_user_func(?:_array)?|preg_replace|file_put_contents|file_get_contents|readfile|fopen|popen)[\t ]*\(?[\t ]*[$'"`]|(?:^|[^#\w])(?:include|require)(?:_once)?[\t ]*\(?[\t ]*[$'"`]|\b(?:phpinfo|base64_decode|shell_exec|proc_open|pcntl_exec|gzinflate|gzuncompress|str_rot13|call_user_func(?:_array)?|create_function|file_get_contents|file_put_contents|fsockopen|php_uname|get_defined_vars|highlight_file|show_source|posix_(?:getpwuid|kill|mkfifo|setuid|uname)|ini_(?:set|get_all|restore))\b)",
    true);
const StartupPattern kJava(
    "mark_java",
    R"((?i)\bjava[x]?\.(?:lang|io|net|nio|rmi|naming|script|management)\b|\b(?:processbuilder|classloader|urlclassloader|objectinputstream|scriptenginemanager)\b|\bgetruntime[\t ]*\(|\.getclass[\t ]*\(|\bclass\.(?:module|classloader|forname)\b|\$\{[\t ]*(?:jndi|ctx|env|sys|java|lower|upper|::-)|\b(?:org\.apache|com\.sun|org\.springframework|com\.opensymphony|ognl|freemarker)\.|#_memberaccess|@java\.|\bT[\t ]*\([\t ]*java|\xac\xed\x00\x05|\brO0AB)",
    true);
const StartupPattern kSessionID(
    "mark_session_id",
    R"((?i)(?:^|[?&;\s])(?:jsessionid|phpsessid|aspsessionid[a-z]*|asp\.net_sessionid|cfid|cftoken|sessionid|session_id|sessid|sess_id)=|\bdocument[\t ]*\.[\t ]*cookie\b|http-equiv\W+set-cookie)",
    true);
const StartupPattern kScannerAgent(
    "mark_scanner_agent",
    R"((?i)\b(?:nikto|sqlmap|nmap|masscan|zgrab|acunetix|nessus|openvas|w3af|wpscan|dirbuster|gobuster|feroxbuster|nuclei|wfuzz|ffuf|arachni|netsparker|appscan|webinspect|burp|owasp[ _-]?zap|havij|jbrofuzz|whatweb|skipfish|paros|grabber|commix|xsstrike|fimap|morfeus|zmeu|muieblackcat|brutus|hydra|metasploit|openvas|qualys|vega|wapiti)\b)",
    true);

struct familyRow {
  const StartupPattern* pattern;
  FamilyMark mark;
};

const std::array<familyRow, 10> kRows{{
    {&kHeaderSplit, kMarkHeaderSplit},
    {&kLDAP, kMarkLDAP},
    {&kMailCommand, kMarkMailCommand},
    {&kServerJS, kMarkServerJS},
    {&kSSI, kMarkSSI},
    {&kXMLEntity, kMarkXMLEntity},
    {&kWindowsShell, kMarkWindowsShell},
    {&kPHP, kMarkPHP},
    {&kJava, kMarkJava},
    {&kSessionID, kMarkSessionID},
}};

// One automaton for every row: most texts carry no mark, and asking only whether anything
// matches (no list of which) costs no allocation.
struct markSet {
  std::unique_ptr<RE2::Set> set;
  markSet() {
    RE2::Options opts;
    opts.set_log_errors(false);
    opts.set_max_mem(8 << 20);
    opts.set_encoding(RE2::Options::EncodingLatin1);
    auto s = std::make_unique<RE2::Set>(opts, RE2::UNANCHORED);
    for (const auto& r : kRows)
      if (!r.pattern->ok() || s->Add(r.pattern->get().pattern(), nullptr) < 0) return;
    if (s->Compile()) set = std::move(s);
  }
};

const markSet& marks() {
  static const markSet m;
  return m;
}

}  // namespace

uint32_t FamilyMarksOf(std::string_view text) {
  if (text.size() < 3) return 0;
  uint32_t m = 0;
  if (const RE2::Set* set = marks().set.get()) {
    const re2::StringPiece piece(text.data(), text.size());
    RE2::Set::ErrorInfo info{};
    if (!set->Match(piece, nullptr, &info) && info.kind == RE2::Set::kNoError) return 0;
    thread_local std::vector<int> hits;
    hits.clear();
    if (set->Match(piece, &hits, &info)) {
      for (int i : hits) m |= kRows[static_cast<size_t>(i)].mark;
      return m;
    }
    if (info.kind == RE2::Set::kNoError) return 0;
  }
  // The automaton could not be built or ran out of memory: row by row.
  for (const auto& r : kRows)
    if (RE2::PartialMatch(text, **r.pattern)) m |= r.mark;
  return m;
}

uint32_t UserAgentMarksOf(std::string_view userAgent) {
  return RE2::PartialMatch(userAgent, *kScannerAgent) ? kMarkScanner : 0u;
}

engine::semanticResult FamilyFindingOf(std::string_view text, bool userAgent, const engine::RuleMap* ruleMap,
                                       const engine::SemanticConfig& config) {
  if (!ruleMap) return {};
  auto r = analyzers::AnalyzeFamilySemantic(text, config.RequestMethod, config.RoutePath, "payload", nullptr,
                                            userAgent ? analyzers::FamilyText::userAgent
                                                      : analyzers::FamilyText::value);
  if (!r.Soft || r.TopSignal.empty()) return {};
  auto verdict = analyzers::familySignalVerdict(r.TopSignal);
  auto it = ruleMap->find(verdict.family);
  if (verdict.reason.empty() || it == ruleMap->end() || it->second.BaseScore <= 0) return {};
  return {it->second.BaseScore, std::string(verdict.reason), std::move(verdict.detail)};
}

bool RuleCountsForMarks(int64_t ruleID, uint32_t marks) {
  const int64_t family = ruleID / 1000;
  auto has = [&](uint32_t m) { return (marks & m) != 0; };
  switch (family) {
    case 913:
      return has(kMarkScanner);
    case 921:
      return has(kMarkHeaderSplit | kMarkLDAP | kMarkMailCommand);
    case 930:
    case 931:
      return has(kMarkXMLEntity | kMarkSSI);
    case 932:  // the Unix command rules read prose (and SMTP transcripts) too eagerly for a wider mark
      return has(kMarkWindowsShell | kMarkSSI);
    case 933:
      return has(kMarkPHP | kMarkSSI);
    case 934:
      return has(kMarkServerJS);
    case 943:
      return has(kMarkSessionID);
    case 944:
      return has(kMarkJava | kMarkXMLEntity);
    default:
      return false;
  }
}

}  // namespace quarn::application
