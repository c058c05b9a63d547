#include "analyzers/family/family_analyzer.h"

#include <array>
#include <cctype>

#include "analyzers/scheme/patterns.h"
#include "common/url.h"

namespace quarn::analyzers {
namespace {

constexpr SchemeDefaults kFamilyDefaults{kFamilyDefaultBlock, kFamilyDefaultSoft};

// A line break as a value carries it: CR, LF, or a three-byte character whose code point ends in
// 0x0A or 0x0D, which servers that keep only the low byte of each character turn into one.
#define QUARN_FAMILY_LB R"((?:\r\n?|\n|[\xe0-\xef][\x80\x84\x88\x8c\x90\x94\x98\x9c\xa0\xa4\xa8\xac\xb0\xb4\xb8\xbc][\x8a\x8d]))"

// Injected into a header, a value is one token: what follows its line break is a header the
// response or the mail gains. Prose lines have spaces before their first break, and a header
// named in prose ("Location: Berlin") has no value of a header's shape.
const StartupPattern kHeaderSplitting(
    "family_header_splitting",
    R"((?i)^[^\s]{0,512})" QUARN_FAMILY_LB R"(+[\t ]*(?:)"
    R"(set-cookie[\t ]*:[\t ]*[^\s=;:]+[\t ]*=)"
    R"(|(?:location|content-location|refresh|link)[\t ]*:[\t ]*(?:[0-9]+[\t ]*;[\t ]*url=|<?(?:[a-z][a-z0-9+.-]*:)?//|<?/))"
    R"(|content-type[\t ]*:[\t ]*[a-z]+/[a-z0-9.+-]+)"
    R"(|content-length[\t ]*:[\t ]*[0-9]+[\t ]*(?:$|)" QUARN_FAMILY_LB R"())"
    R"(|transfer-encoding[\t ]*:[\t ]*chunked)"
    R"(|(?:access-control-[a-z-]+|content-(?:disposition|security-policy)|x-[a-z0-9-]+)[\t ]*:[\t ]*\S)"
    R"(|http/[0-9](?:\.[0-9])?[\t ]+[1-5][0-9][0-9]\b))",
    true);

// SMTP verbs with their arguments, mail headers naming an address, an IMAP command behind its
// tag; the bare verbs only in the capitals a protocol line uses.
const StartupPattern kMailCommand(
    "family_mail_command",
    R"((?i)^[^\s]{0,512})" QUARN_FAMILY_LB R"(+[\t ]*(?:)"
    R"((?:mail[\t ]+from|rcpt[\t ]+to)[\t ]*:[\t ]*(?:<>|<?[^\s<>@]+@[^\s<>]+))"
    R"(|(?:helo|ehlo)[\t ]+(?:[a-z0-9-]+(?:\.[a-z0-9-]+)+|\[[0-9.:a-f]+\]))"
    R"(|(?-i:VRFY|EXPN|DATA|QUIT|RSET|NOOP|STARTTLS)[\t ]*(?:$|[\t ]+\S|)" QUARN_FAMILY_LB R"())"
    R"(|(?:bcc|cc|to|from|reply-to)[\t ]*:[\t ]*[^\s@<>]+@[a-z0-9-]+(?:\.[a-z0-9-]+)+)"
    R"(|[a-z]{1,6}[0-9]{1,6}[\t ]+(?-i:SELECT|EXAMINE|FETCH|STORE|COPY|APPEND|LOGIN|CAPABILITY|LOGOUT|LIST|LSUB|EXPUNGE|CREATE|DELETE|RENAME|SEARCH|UID|STATUS|AUTHENTICATE|NOOP)\b))",
    true);

// Filter clauses: an operator before a clause, a wildcard closing the filter and opening
// another, a value that closes a clause it never opened, a presence test.
const StartupPattern kLDAPFilter(
    "family_ldap_filter",
    R"((?i)\([\t ]*[&|!][\t ]*\([\t ]*[a-z][\w.;-]*[~<>]?=[^()=]*(?:\)|$))"
    R"(|\*[\t ]*\)+[\t ]*\x00?[\t ]*\((?:[\t ]*[&|!(])*[\t ]*[a-z][\w.;-]*[~<>]?=)"
    R"(|\*[\t ]*\)[\t ]*\([\t ]*[&|!][\t ]*(?:\)|$))"
    R"(|\)[\t ]*\([\t ]*[&|!][\t ]*[()])"
    R"(|^[^()]*\)\([a-z][\w.;-]*[~<>]?=[^()=]*(?:\)|$))"
    R"(|\([\t ]*[a-z][\w.;-]*[~<>]?=[\t ]*\*[\t ]*\))",
    true);

const StartupPattern kSSIDirective(
    "family_ssi_directive",
    R"((?i)<!--[\t ]*#[\t ]*(?:exec|include|echo|config|set|printenv|fsize|flastmod|if|elif|else|endif)(?:[\t\r\n ]+[a-z]+[\t ]*=|[\t\r\n ]*--))",
    true);

// A session cookie written from a value: by script, by a response header, by a meta element;
// or a platform's session cookie handed over as a query or form parameter. An API's own
// "session_id" is no platform's cookie, and a path parameter is how servlet containers keep a
// session without cookies.
#define QUARN_FAMILY_SESSION_NAME R"((?:[a-z0-9_.$-]*(?:sess|sid|cfid|cftoken)[a-z0-9_.$-]*))"
const StartupPattern kSessionFixation(
    "family_session_fixation",
    R"((?i)(?:^|[?&\s])(?:jsessionid|phpsessid|aspsessionid[a-z]*|asp\.net_sessionid|cfid|cftoken|cfsid|jservsession|jwsession|weblogicsession|laravel_session|ci_session|connect\.sid)=)"
    R"(|\bdocument[\t ]*\.[\t ]*cookie[\t ]*=[\t ]*[\x22\x27`]?[\t ]*)" QUARN_FAMILY_SESSION_NAME R"([\t ]*=)"
    R"(|\bset-cookie[\t ]*:[\t ]*)" QUARN_FAMILY_SESSION_NAME R"([\t ]*=)"
    R"(|http-equiv[\t ]*=[\t ]*[\x22\x27]?[\t ]*set-cookie[^>]*content[\t ]*=[\t ]*[\x22\x27]?[\t ]*)" QUARN_FAMILY_SESSION_NAME R"([\t ]*=)",
    true);

// Server-side JavaScript that reaches the process: a risky module required and used at once,
// the process object's own handles, the constructor chain out of a sandbox, prototype keys,
// serialised functions, code built from text and run.
const StartupPattern kServerJS(
    "family_server_js",
    R"((?i)\brequire[\t ]*\([\t ]*[\x22\x27`](?:child_process|fs|net|http|https|vm|os|process|dgram|cluster|worker_threads)[\x22\x27`][\t ]*\)[\t ]*\.[\t ]*[a-z]+[\t ]*\()"
    R"(|\bchild_process\b[\x22\x27`]?[\t ]*\)?[\t ]*\.[\t ]*(?:exec|execsync|spawn|spawnsync|execfile|execfilesync|fork)\b)"
    R"(|\bprocess[\t ]*\.[\t ]*(?:mainmodule\b|binding[\t ]*\(|dlopen[\t ]*\(|kill[\t ]*\([\t ]*process\b))"
    R"(|\bglobal(?:this)?[\t ]*\.[\t ]*process[\t ]*\.)"
    R"(|\bconstructor[\t ]*(?:\.|\[[\t ]*[\x22\x27`]?)[\t ]*constructor\b)"
    R"(|\bmodule[\t ]*\.[\t ]*require[\t ]*\()"
    R"(|\b_\$\$nd_func\$\$_)"
    R"(|__proto__[\x22\x27`\]]*[\t ]*[:=\[.])"
    R"(|\[[\t ]*__proto__[\t ]*\])"
    R"(|\[[\t ]*constructor[\t ]*\][\t ]*\[[\t ]*prototype[\t ]*\])"
    R"(|[\x22\x27]constructor[\x22\x27][\t ]*:[\t ]*\{[\t ]*[\x22\x27]prototype[\x22\x27][\t ]*:)"
    R"(|\bnew[\t ]+function[\t ]*\([^)]*\)[\t ]*\()"
    R"(|\bset(?:timeout|interval|immediate)[\t ]*\([\t ]*[\x22\x27`][^\x22\x27`]*\b(?:process|require|child_process|global)\b)"
    R"(|\beval[\t ]*\([\t ]*(?:string[\t ]*\.[\t ]*fromcharcode|atob|buffer[\t ]*\.))",
    true);

// PHP's own payload shapes: its tags before code, superglobals read, stream wrappers, ini
// directives set, serialised objects, and its riskiest functions called with a variable, a
// literal or a call. (A variable called with a literal is also a template's "$t('key')".)
const StartupPattern kPHPPayload(
    "family_php_payload",
    R"((?i)<\?php\b|<\?=|<\?[\t\r\n ]+[a-z_$])"
    R"(|\$_(?:get|post|server|cookie|request|files|env|session|globals)\b[\t ]*[\[)])"
    R"(|\$\{[\t ]*@)"
    R"(|\b(?:php|phar|zlib|expect|compress\.zlib|compress\.bzip2)://)"
    R"(|\bdata:(?://)?text/plain;base64,)"
    R"(|\b(?:allow_url_include|allow_url_fopen|auto_prepend_file|auto_append_file|disable_functions|open_basedir|safe_mode)[\t ]*=)"
    R"(|\b[oc]:[0-9]+:"[a-z_\\][\w\\]*":[0-9]+:\{)"
    R"(|\ba:[0-9]+:\{[is]:[0-9]+;)"
    R"(|\bpreg_replace[\t ]*\([\t ]*[\x22\x27]/[^/]*/[a-z]*e[a-z]*[\x22\x27])"
    R"(|\b(?:phpinfo|passthru|shell_exec|proc_open|pcntl_exec|create_function|gzinflate|str_rot13|base64_decode|call_user_func(?:_array)?|file_get_contents|file_put_contents|fsockopen|php_uname|highlight_file|show_source|get_defined_vars)[\t ]*\([\t ]*(?:[$\x22\x27`)]|[a-z_]+[\t ]*\())",
    true);

// Java payload shapes: lookups, expression-language handles, the runtime and its process
// builder, reflection on class loaders, serialised streams, gadget classes.
const StartupPattern kJavaPayload(
    "family_java_payload",
    R"((?i)\$\{[\t ]*(?:(?:jndi|ctx|env|sys|java|lower|upper|main|date|base64)[\t ]*:|::-))"
    R"(|#_memberaccess|@java\.lang\.|\bT[\t ]*\([\t ]*java\.)"
    R"(|\bclass\.(?:module\.)?classloader\b)"
    R"(|\bgetruntime[\t ]*\([\t ]*\)[\t ]*\.[\t ]*exec[\t ]*\()"
    R"(|\bjava\.lang\.(?:runtime|processbuilder|reflect|classloader)\b)"
    R"(|\bnew[\t ]+(?:java\.lang\.)?processbuilder[\t ]*\()"
    R"(|\bclass[\t ]*\.[\t ]*forname[\t ]*\([\t ]*[\x22\x27]java\.)"
    R"(|\.getclass[\t ]*\([\t ]*\)[\t ]*\.[\t ]*(?:forname|getclassloader|getprotectiondomain|getmethod|getresource)\b)"
    R"(|\bognl:|\brO0AB[A-Za-z0-9+/]{8}|\xac\xed\x00\x05)"
    R"(|\b(?:org\.apache\.commons\.collections[0-9]*\.functors|com\.sun\.rowset\.jdbcrowsetimpl|javax\.script\.scriptenginemanager|java\.net\.urlclassloader|com\.sun\.org\.apache\.xalan|org\.springframework\.context\.support\.classpathxmlapplicationcontext)\b)"
    R"(|\bjava\.io\.file(?:inputstream|reader)?[\t ]*\()",
    true);

// cmd.exe syntax: its variables, its switches, its loops, caret-split words, the built-ins and
// living-off-the-land programs with the arguments that make them act, after a separator.
const StartupPattern kWindowsShell(
    "family_windows_shell",
    R"((?i)%(?:comspec|systemroot|systemdrive|windir|userprofile|programfiles|appdata|localappdata|computername|username|userdomain|homepath|homedrive|programdata|cmdcmdline|allusersprofile|processor_architecture)%)"
    R"(|%~[a-z]*[0-9])"
    R"(|\bcmd(?:\.exe)?(?:[\t ]+/[a-z])*[\t ]+/[ck]\b)"
    R"(|\bfor[\t ]+/[fldr]\b[^\r\n]*\bin[\t ]*\()"
    R"(|\bfor[\t ]+%%?[a-z][\t ]+in[\t ]*\()"
    R"(|(?:^|[&|;\n])[\t ]*set[\t ]+/[ap][\t ])"
    R"(|\b[a-z]+(?:\^[a-z]+){3,}\b)"
    R"(|\bcertutil(?:\.exe)?[\t ]+[^\r\n]*-(?:urlcache|decode|encode|split)\b)"
    R"(|\bbitsadmin(?:\.exe)?[\t ]+/(?:transfer|create|addfile)\b)"
    R"(|\bmshta(?:\.exe)?[\t ]+(?:https?:|vbscript:|javascript:|\S+\.hta\b))"
    R"(|\brundll32(?:\.exe)?[\t ]+\S+,)"
    R"(|\bregsvr32(?:\.exe)?[\t ]+/)"
    R"(|\bwmic(?:\.exe)?[\t ]+(?:process|os|useraccount|shadowcopy|/node)\b)"
    R"(|\b[cw]script(?:\.exe)?[\t ]+\S+\.(?:vbs|js|wsf)\b)"
    R"(|(?:^|[&|;\n`])[\t ]*(?:dir|type|del|copy|move|attrib|icacls|cacls|takeown|tree|more)[\t ]+[a-z]:[\\/])"
    R"(|(?:[&|;\n])[\t ]*net[\t ]+(?:user|localgroup|group|share|view|use|session|accounts)\b)"
    R"(|(?:[&|;\n])[\t ]*(?:ping[\t ]+-n[\t ]+[0-9]|timeout[\t ]+/t\b|ver[\t ]*(?:$|[&|])|whoami[\t ]+/(?:all|priv|groups)\b|systeminfo\b|tasklist\b|taskkill[\t ]+/|ipconfig[\t ]+/all\b|reg[\t ]+(?:query|add|delete|save)[\t ]+hk))",
    true);

// PowerShell: the host with its switches, cmdlets in a command's place, .NET types called
// statically, downloads into a string or a file.
const StartupPattern kPowerShell(
    "family_powershell",
    R"((?i)\b(?:powershell|pwsh)(?:\.exe)?[\t ]+(?:-[a-z]+|/[a-z]+|[\x22\x27]?[a-z]+-[a-z]+))"
    R"(|\b(?:iex|invoke-expression)[\t ]*[(\$\x22\x27])"
    R"(|(?:^|[|;&({\n])[\t ]*(?:invoke-(?:expression|webrequest|restmethod|command|item|wmimethod|shellcode|mimikatz)|iex|start-process|start-bitstransfer|new-object|get-(?:childitem|content|process|wmiobject|ciminstance|itemproperty|localuser|service|acl|credential)|set-(?:content|executionpolicy|itemproperty|mppreference)|remove-item|out-file|add-type|import-module)\b)"
    R"(|\bnew-object[\t ]+(?:-comobject|(?:system\.)?net\.|system\.io\.|io\.))"
    R"(|\.[\t ]*download(?:string|file|data)[\t ]*\()"
    R"(|\[[\t ]*(?:system\.)?(?:convert|text\.encoding|io\.file|net\.webclient|reflection\.assembly|runtime\.interopservices\.marshal|environment|diagnostics\.process)[\t ]*\][\t ]*::)"
    R"(|[\t ]-(?:encodedcommand|enc|executionpolicy[\t ]+(?:bypass|unrestricted)|windowstyle[\t ]+hidden|noprofile|nop)\b)",
    true);

// Security scanners name themselves as a product token of the User-Agent.
const StartupPattern kScannerAgent(
    "family_scanner_agent",
    R"((?i)(?:^|[\s(;/,])(?:nikto|sqlmap|nmap|masscan|zgrab|acunetix|nessus|openvas|w3af|wpscan|dirbuster|gobuster|feroxbuster|nuclei|wfuzz|ffuf|fuzz faster u fool|arachni|netsparker|appscan|webinspect|owasp[ _-]?zap|havij|jbrofuzz|whatweb|skipfish|commix|xsstrike|fimap|zmeu|muieblackcat|morfeus|jaeles|dirsearch|wapiti)\b)",
    true);

#undef QUARN_FAMILY_LB
#undef QUARN_FAMILY_SESSION_NAME

struct detector {
  std::string_view signal;
  const StartupPattern* pattern;
  double confidence;
};

const std::array<detector, 10> kValueDetectors{{
    {"header_splitting", &kHeaderSplitting, 0.95},
    {"mail_command", &kMailCommand, 0.9},
    {"ldap_filter", &kLDAPFilter, 0.9},
    {"ssi_directive", &kSSIDirective, 0.95},
    {"session_fixation", &kSessionFixation, 0.9},
    {"server_js", &kServerJS, 0.9},
    {"php_payload", &kPHPPayload, 0.9},
    {"java_payload", &kJavaPayload, 0.9},
    {"windows_shell", &kWindowsShell, 0.9},
    {"powershell", &kPowerShell, 0.9},
}};

// One automaton over every value pattern: nearly every text matches none of them.
const StartupPatternSet& valueSet() {
  static const StartupPatternSet set(
      [] {
        std::vector<const StartupPattern*> v;
        for (const auto& d : kValueDetectors) v.push_back(d.pattern);
        return v;
      }(),
      true);
  return set;
}

bool matches(std::string_view text, const StartupPattern& p) { return p.ok() && RE2::PartialMatch(text, *p); }

bool holdsEscape(std::string_view text) {
  for (size_t at = text.find('%'); at != std::string_view::npos && at + 2 < text.size(); at = text.find('%', at + 1)) {
    if (std::isxdigit(static_cast<unsigned char>(text[at + 1])) && std::isxdigit(static_cast<unsigned char>(text[at + 2])))
      return true;
  }
  return false;
}

// The signals whose structure the text holds, in table order.
void collectValueEvidence(std::string_view text, std::string_view context, std::string_view location,
                          std::vector<FamilySemanticEvidence>& out) {
  const StartupPatternSet& set = valueSet();
  if (!set.MatchesAny(text)) return;
  thread_local std::vector<int> hits;
  if (set.Match(text, hits)) {
    for (int i : hits) {
      const auto& d = kValueDetectors[static_cast<size_t>(i)];
      out.push_back(NewEvidence(d.signal, d.confidence, 1.0, location, context));
    }
    return;
  }
  for (const auto& d : kValueDetectors) {
    if (matches(text, *d.pattern)) out.push_back(NewEvidence(d.signal, d.confidence, 1.0, location, context));
  }
}

}  // namespace

const FamilySemanticPolicy& defaultFamilySemanticPolicy() {
  static const FamilySemanticPolicy p = [] {
    FamilySemanticPolicy d;
    d.BlockThreshold = kFamilyDefaultBlock;
    d.SoftThreshold = kFamilyDefaultSoft;
    for (const char* m : {"GET", "POST", "PUT", "PATCH", "DELETE"}) d.MethodRisk[m] = 1.0;
    return d;
  }();
  return p;
}

bool mayHoldFamilyPayload(std::string_view text) { return valueSet().MatchesAny(text) || holdsEscape(text); }

bool isHeaderSplitting(std::string_view text) { return matches(text, kHeaderSplitting); }
bool isMailCommand(std::string_view text) { return matches(text, kMailCommand); }
bool isLDAPFilter(std::string_view text) { return matches(text, kLDAPFilter); }
bool isSSIDirective(std::string_view text) { return matches(text, kSSIDirective); }
bool isSessionFixation(std::string_view text) { return matches(text, kSessionFixation); }
bool isServerJS(std::string_view text) { return matches(text, kServerJS); }
bool isPHPPayload(std::string_view text) { return matches(text, kPHPPayload); }
bool isJavaPayload(std::string_view text) { return matches(text, kJavaPayload); }
bool isWindowsShell(std::string_view text) { return matches(text, kWindowsShell); }
bool isPowerShell(std::string_view text) { return matches(text, kPowerShell); }
bool isScannerAgent(std::string_view userAgent) { return matches(userAgent, kScannerAgent); }

FamilySemanticResult AnalyzeFamilySemantic(std::string_view payload, std::string_view method, std::string_view route,
                                           std::string_view location, const FamilySemanticPolicy* policy,
                                           FamilyText kind) {
  FamilySemanticResult result;
  result.Payload = std::string(payload);
  if (payload.empty() || payload.size() > kFamilyMaxPayload) return result;
  // A value escaped once more than its carrier decodes ("%0d%0a" in a JSON string, a header)
  // reaches a back end that decodes it.
  std::string decoded = holdsEscape(payload) ? common::LenientUnescape(payload, false) : std::string();
  result.Normalized = decoded.empty() ? result.Payload : decoded;

  std::vector<FamilySemanticEvidence> evidence;
  if (kind == FamilyText::userAgent) {
    if (isScannerAgent(payload)) evidence.push_back(NewEvidence("scanner_agent", 0.9, 1.0, location, payload));
  } else {
    collectValueEvidence(payload, payload, location, evidence);
    if (!decoded.empty()) collectValueEvidence(decoded, payload, location, evidence);
  }
  const FamilySemanticPolicy& pol = policy ? *policy : defaultFamilySemanticPolicy();
  ScoreResult(result, std::move(evidence), pol, method, route, kFamilyDefaults);
  return result;
}

FamilyVerdict familySignalVerdict(std::string_view signal) {
  struct row {
    std::string_view signal, reason, prefix;
    int64_t family;
  };
  // PHP, Java and the Windows shells are the families of analyzers that exist; their findings
  // read as theirs.
  static constexpr std::array<row, 11> kRows{{
      {"header_splitting", "SEMANTIC_PROTOCOL", "", 921},
      {"mail_command", "SEMANTIC_PROTOCOL", "", 921},
      {"ldap_filter", "SEMANTIC_LDAP", "", 921},
      {"ssi_directive", "SEMANTIC_SSI", "", 932},
      {"session_fixation", "SEMANTIC_SESSION", "", 943},
      {"server_js", "SEMANTIC_NODE", "", 934},
      {"php_payload", "SEMANTIC_PHP", "", 933},
      {"java_payload", "SEMANTIC_JAVA", "", 944},
      {"windows_shell", "SEMANTIC_CMD", "cmd_", 932},
      {"powershell", "SEMANTIC_CMD", "cmd_", 932},
      {"scanner_agent", "SEMANTIC_SCANNER", "", 913},
  }};
  for (const auto& r : kRows) {
    if (r.signal == signal) return {r.reason, r.family, std::string(r.prefix) + std::string(signal)};
  }
  return {};
}

}  // namespace quarn::analyzers
