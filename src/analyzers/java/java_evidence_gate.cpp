// A cheap test that a text can give any evidence at all: every phase needs one of a few words
// or marks, so a text with none of them (an ordinary script call, prose, a query string) skips
// the tokenizer, the pattern automaton and the decoders.
//
// The words are looked for in the text without its blanks, in any case. Identifiers joined
// across blanks ("ex ec") and patterns that allow blanks ("new  char [") then still show as one
// word; whatever else the squeezing joins only makes the test say yes more often.
#include <array>
#include <cstdint>
#include <string>
#include <string_view>

#include "analyzers/java/java_phases.h"
#include "analyzers/java/java_tables.h"
#include "analyzers/scheme/patterns.h"

namespace quarn::analyzers {
namespace {

// What the phases of 2 to 10 need beyond the class and method names of phase 1, each derived
// from the patterns and decoders that phase reads, as they read once blanks are gone.
constexpr std::string_view kPhaseMarks[] = {
    // JNDI and lookups: every lookup opens with "${"; the protocols are named whole
    R"(\$\{)", "jndi", "ldap", "rmi://", "dns://", "iiop://", "corba://", "nds://", "nis://",
    // expression languages
    R"(#\{)", R"(%\{#)", R"(t\((?:java|org|com|net|sun|jdk))",
    R"(#\{?(?:rt|runtime|request|response|session|application|servletcontext|systemproperties|systemenvironment))",
    R"(@(?:java|javax|org|com|sun)\.)", "#_memberaccess", "#attr", "#parameters", "valuestack",
    // deserialization
    "aced0005", "ro0ab", "@type", "defaulttyping", "polymorphictypevalidator", "<sorted-set", "<tree-map",
    "<dynamic-proxy", R"(<javax?\.)", R"(<com\.sun\.)", "!!", "commonscollections", "commonsbeanutils",
    "commonslogging", "jdk7u21", "spring[0-9]", "groovy[0-9]", "beanshell", "clojure", "hibernate", "mozillarhino",
    "rome", "urldns", "wicket", "jython", "javassistweld", "jbossinterceptors", "myfaces", "c3p0", "jrmpclient",
    "jrmplistener", "unicastref", "annotationinvocationhandler", "badattributevalueexpexception",
    "chainedtransformer", "constanttransformer", "invokertransformer", "instantiatetransformer", "lazymap",
    "tiedmapentry", "hashtable", "objectinput", "readunshared",
    // reflection
    "findclass", "unsafe", "allocateinstance", "methodhandle",
    // obfuscation: character arrays, builders, concatenated literals, base64 and hex class bytes
    R"(new(?:char|byte|character)\[)", "stringbuilder", "stringbuffer", R"("\+")", R"(base64\.)", "datatypeconverter",
    "base64decoder", "[0-9a-f]{64}",
    // script engines
    "nashorn", R"(load\(["'])", R"(java\.type\()", "graalvm", "polyglot", R"(groovy\.lang)", "methodmissing",
    "propertymissing", "metaclass", R"(bsh\.xthis)", "kotlin",
    // XML
    R"(javax\.xml\.transform)", "xsl:", "redirect:write", "xmlns:xsl", "xmlns:redirect", "<!entity", "<!doctype",
    "<xi",
    // templates
    "<#", "<@", R"(#set\()", R"(#include\()", R"(#parse\()", R"(\$(?:class|runtime|tool)\.)", "th:", R"(\*\{)",
    R"(\{[%{])",
    // packages, imports, JDBC and agents
    R"(java\.lang\.)", R"(javax\.)", R"(com\.sun\.)", R"(org\.springframework)", "spelexpressionparser",
    R"(import(?:java|javax|com\.sun|org\.apache|groovy|bsh)\.)", "jdbc:", "instrument", "agentmain", "premain",
};

std::string evidenceMarkPattern() {
  std::string p = "(?i)(?:";
  bool first = true;
  auto add = [&](std::string_view alternative) {
    if (!first) p += '|';
    first = false;
    p.append(alternative);
  };
  // phase 1: a class or method name anywhere, a dangerous fully qualified name
  for (const auto& [name, weight] : javaClassWeights) add(RE2::QuoteMeta(name));
  for (const auto& [name, weight] : javaMethodWeights) add(RE2::QuoteMeta(name));
  for (std::string_view prefix : javaDangerousFQCNPrefixes) add(RE2::QuoteMeta(prefix));
  for (std::string_view mark : kPhaseMarks) add(mark);
  return p + ")";
}

const StartupPattern& evidenceMarks() {
  static const StartupPattern pattern("java evidence marks", evidenceMarkPattern(), /*latin1=*/true);
  return pattern;
}

bool isBlank(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\v' || c == '\f' || c == '\r'; }

// What one pass over a text needs to know of each byte.
enum : uint8_t { kBlank = 1, kNonASCII = 2, kBackslash = 4 };

constexpr std::array<uint8_t, 256> kByteClass = [] {
  std::array<uint8_t, 256> t{};
  for (int c : {' ', '\t', '\n', '\v', '\f', '\r'}) t[static_cast<size_t>(c)] = kBlank;
  for (size_t c = 0x80; c < 256; ++c) t[c] = kNonASCII;
  t['\\'] = kBackslash;
  return t;
}();

uint8_t byteClasses(std::string_view text) {
  uint8_t seen = 0;
  for (char c : text) seen |= kByteClass[static_cast<unsigned char>(c)];
  return seen;
}

}  // namespace

bool javaMayHoldEvidence(std::string_view cutPayload, std::string_view normalized) {
  // Unicode case mapping turns some letters into ASCII ones ("K" the Kelvin sign), the binary
  // stream header is raw bytes, escapes are read in the payload as it came, and a block
  // comment joins the identifiers around it: such texts take the full analysis.
  const uint8_t text = byteClasses(normalized);
  const uint8_t raw = cutPayload == normalized ? text : byteClasses(cutPayload);
  if ((text | raw) & kNonASCII) return true;
  if ((raw & kBackslash) &&
      (cutPayload.find("\\u") != std::string_view::npos || cutPayload.find("\\U") != std::string_view::npos))
    return true;
  if (normalized.find("/*") != std::string_view::npos) return true;
  // A pattern that failed to build must not switch the analyzer off.
  if (!evidenceMarks().ok()) return true;
  std::string_view view = normalized;
  thread_local std::string squeezed;
  if (text & kBlank) {
    squeezed.resize(normalized.size());
    size_t n = 0;
    for (char c : normalized)
      if (!isBlank(c)) squeezed[n++] = c;
    view = std::string_view(squeezed.data(), n);
  }
  return RE2::PartialMatch(re2::StringPiece(view.data(), view.size()), *evidenceMarks());
}

}  // namespace quarn::analyzers
