// Phases that only look for fixed patterns: JNDI and lookups, expression languages, reflection,
// script engines, XML, templates and the final pattern set.
#include <algorithm>
#include <array>
#include <cctype>
#include <optional>

#include "analyzers/java/java_match.h"
#include "analyzers/java/java_patterns.h"
#include "analyzers/java/java_phases.h"
#include "analyzers/java/java_tables.h"
#include "common/unicode.h"

namespace quarn::analyzers {

using javadetail::contains;
using javadetail::javaRecord;

namespace {

// The lookups log4j resolves. "${name}" and "${name:-default}" are a property and its default:
// that is how shell, CMake and build files write a variable, and they fetch nothing.
constexpr std::array<std::string_view, 23> kLog4jLookups = {
    "lower", "upper", "env",    "sys",        "java",  "date",   "ctx",       "main",
    "marker", "sd",   "bundle", "map",        "base64", "jndi",  "k8s",       "docker",
    "jvmrunargs", "log4j", "spring", "web",   "event", "urlencode", "urldecode"};

// The "${" at pos opens a lookup log4j resolves: a listed prefix before the first ":", or no
// prefix at all ("${::-j}", "${:-j}"), the empty key whose default is the point.
bool opensLog4jLookup(std::string_view lower, size_t pos) {
  const size_t from = pos + 2;
  const size_t end = lower.find_first_of(":}$", from);
  if (end == std::string_view::npos || lower[end] != ':') return false;
  std::string_view prefix = common::TrimSpace(lower.substr(from, end - from));
  if (prefix.empty()) return end + 1 < lower.size() && (lower[end + 1] == '-' || lower[end + 1] == ':');
  return std::find(kLog4jLookups.begin(), kLog4jLookups.end(), prefix) != kLog4jLookups.end();
}

bool hasLog4jLookup(std::string_view lower) {
  for (size_t pos = lower.find("${"); pos != std::string_view::npos; pos = lower.find("${", pos + 2)) {
    if (opensLog4jLookup(lower, pos)) return true;
  }
  return false;
}

}  // namespace

JavaEvidenceList javaPhase2JNDI(std::string_view normalized, std::string_view lower,
                                const JavaPatternHits* hits) {
  const javadetail::JavaMatcher matches(normalized, hits);
  constexpr std::string_view loc = "jndi";
  JavaEvidenceList out;
  if (matches(kJavaJNDILookup)) out.push_back(javaRecord("jndi_lookup", 0.98, 3.0, loc, "jndi_expression"));
  if (matches(kJavaJNDIBareProtocol))
    out.push_back(javaRecord("jndi_bare_protocol", 0.92, 2.5, loc, "bare_jndi_ref"));
  // Nesting and defaults obfuscate only where log4j resolves something ("${${lower:j}ndi:...}");
  // "${${name}_SRCS}" and "${X:-${Y}}" are CMake's and the shell's variables.
  const bool lookup = (matches(kJavaLog4ShellNested) || matches(kJavaLog4jNestedLookup)) && hasLog4jLookup(lower);
  if (lookup && matches(kJavaLog4ShellNested))
    out.push_back(javaRecord("log4shell_obfuscated", 0.97, 3.0, loc, "nested_lookup_obfuscation"));
  if (lookup && matches(kJavaLog4jNestedLookup)) {
    double confidence = 0.7, weight = 1.0;
    if (matches(kJavaLog4jStrongLookup)) confidence = 0.9, weight = 2.0;
    size_t lookups = javadetail::countSubstring(lower, "${");
    if (lookups >= 4) {
      confidence = 0.95, weight = 2.5;
    } else if (lookups >= 2) {
      confidence = std::min(confidence + 0.1, 1.0);
      weight += 0.5;
    }
    out.push_back(javaRecord("log4j_nested_lookup", confidence, weight, loc, "nested_lookup"));
  }
  for (std::string_view protocol : javaJNDIProtocols) {
    if (!contains(lower, protocol)) continue;
    protocol.remove_suffix(3);  // "://"
    out.push_back(javaRecord("jndi_protocol_" + std::string(protocol), 0.85, 2.0, loc, "protocol_ref"));
    break;
  }
  return out;
}

namespace {

// "new java.lang.ProcessBuilder", or "new Thread(" as Java writes it: the keyword in lower case,
// the class capitalised, the call's "(". English says "a new process" and "a new thread".
bool constructsJavaClass(std::string_view normalized) {
  bool found = false;
  javadetail::forEachMatch(kJavaSpelNewDangerous, normalized, [&](std::string_view m, std::string_view) {
    if (common::ToLowerASCII(m).find("java.lang.") != std::string::npos) {
      found = true;
    } else if (m.starts_with("new")) {
      size_t name = m.find_first_not_of(" \t\r\n", 3);
      size_t after = static_cast<size_t>(m.data() - normalized.data()) + m.size();
      while (after < normalized.size() && (normalized[after] == ' ' || normalized[after] == '\t')) ++after;
      found = name != std::string_view::npos && m[name] >= 'A' && m[name] <= 'Z' && after < normalized.size() &&
              normalized[after] == '(';
    }
    return !found;
  });
  return found;
}

}  // namespace

JavaEvidenceList javaPhase3ExpressionLanguage(std::string_view normalized, std::string_view /*lower*/,
                                              const JavaPatternHits* hits) {
  const javadetail::JavaMatcher matches(normalized, hits);
  constexpr std::string_view loc = "el";
  struct Check {
    const StartupPattern& pattern;
    const char* signal;
    double confidence, weight;
    const char* context;
  };
  static const Check checks[] = {
      {kJavaSpelTypeAccess, "spel_type_access", 0.95, 2.5, "spel_T_operator"},
      {kJavaSpelNewDangerous, "spel_new_dangerous", 0.92, 2.2, "spel_instantiation"},
      {kJavaSpelVarAccess, "spel_var_access", 0.85, 2.0, "spel_variable"},
      {kJavaOgnlStaticAccess, "ognl_static_access", 0.95, 2.5, "ognl_static_method"},
      {kJavaOgnlContextAccess, "ognl_context_access", 0.93, 2.3, "ognl_security_bypass"},
      {kJavaOgnlExec, "ognl_exec", 0.95, 2.8, "ognl_command_exec"},
      {kJavaJspELAccess, "jsp_el_access", 0.88, 2.0, "jsp_implicit_object"},
      {kJavaUELMethodChain, "uel_method_chain", 0.93, 2.5, "unified_el_exec"},
      {kJavaELClassChain, "el_class_chain", 0.9, 2.2, "el_reflection_chain"},
  };
  JavaEvidenceList out;
  for (const auto& c : checks) {
    if (!matches(c.pattern)) continue;
    if (&c.pattern == &kJavaSpelNewDangerous && !constructsJavaClass(normalized)) continue;
    out.push_back(javaRecord(c.signal, c.confidence, c.weight, loc, c.context));
  }
  return out;
}

JavaEvidenceList javaPhase5Reflection(std::string_view normalized, std::string_view /*lower*/,
                                      const JavaPatternHits* hits) {
  const javadetail::JavaMatcher matches(normalized, hits);
  constexpr std::string_view loc = "reflect";
  JavaEvidenceList out;
  if (matches(kJavaReflectForName))
    out.push_back(javaRecord("reflect_forname", 0.9, 1.8, loc, "class_forname_string"));
  const bool setAccessible = matches(kJavaReflectSetAccessible);
  if (matches(kJavaReflectInvoke)) {
    out.push_back(setAccessible ? javaRecord("reflect_invoke", 0.93, 2.0, loc, "reflection_method_call")
                                : javaRecord("reflect_invoke", 0.7, 1.2, loc, "reflection_method_call"));
  }
  if (setAccessible) out.push_back(javaRecord("reflect_setaccessible", 0.88, 1.6, loc, "security_manager_bypass"));
  if (matches(kJavaReflectDefineClass))
    out.push_back(javaRecord("reflect_defineclass", 0.9, 2.0, loc, "dynamic_class_definition"));
  if (matches(kJavaSunUnsafe)) out.push_back(javaRecord("sun_unsafe", 0.92, 2.2, loc, "sun_misc_unsafe"));
  if (matches(kJavaMethodHandle))
    out.push_back(javaRecord("method_handle", 0.7, 1.0, loc, "method_handle_api"));
  return out;
}

JavaEvidenceList javaPhase7Scripting(std::string_view normalized, std::string_view /*lower*/,
                                     const JavaPatternHits* hits) {
  const javadetail::JavaMatcher matches(normalized, hits);
  constexpr std::string_view loc = "scripting";
  struct Check {
    const StartupPattern& pattern;
    const char* signal;
    double confidence, weight;
    const char* context;
  };
  static const Check checks[] = {
      {kJavaScriptingEngine, "scripting_engine", 0.85, 1.8, "scriptengine_api"},
      {kJavaScriptingNashorn, "scripting_nashorn", 0.88, 2.0, "nashorn_js_engine"},
      {kJavaScriptingGraalVM, "scripting_graalvm", 0.85, 1.8, "graalvm_polyglot"},
      {kJavaScriptingGroovy, "scripting_groovy", 0.9, 2.2, "groovy_code_exec"},
      {kJavaGroovyMetaProgramming, "groovy_meta_programming", 0.88, 2.5, "groovy_metaprog_override"},
      {kJavaScriptingBeanShell, "scripting_beanshell", 0.88, 2.0, "beanshell_interpreter"},
      {kJavaScriptingKotlin, "scripting_kotlin", 0.82, 1.6, "kotlin_scripting"},
  };
  JavaEvidenceList out;
  for (const auto& c : checks)
    if (matches(c.pattern)) out.push_back(javaRecord(c.signal, c.confidence, c.weight, loc, c.context));
  return out;
}

namespace {

// An element of a java.beans XML document naming a class or a method to call; the quotes may
// come escaped, as inside a JSON string.
const StartupPattern kJavaBeansElement(
    "java_beans_element",
    R"JP((?i)<(java|object|void|new|array|class)\s[^>]*?\b(class|method)\s*=\s*\\?["']([^"'\\]{1,200})\\?["'])JP");

// An attribute value as the XML parser hands it to the decoder: character references and the
// predefined entities resolved ("java.lang.Process&#66;uilder" names ProcessBuilder).
std::string xmlAttributeValue(std::string_view raw) {
  std::string out;
  out.reserve(raw.size());
  for (size_t i = 0; i < raw.size(); ++i) {
    const size_t semi = raw[i] == '&' ? raw.find(';', i) : std::string_view::npos;
    if (semi == std::string_view::npos || semi - i > 10) {
      out += raw[i];
      continue;
    }
    const std::string_view ref = raw.substr(i + 1, semi - i - 1);
    char32_t c = 0;
    bool ok = true;
    if (ref.starts_with("#x") || ref.starts_with("#X")) {
      ok = ref.size() > 2 && std::all_of(ref.begin() + 2, ref.end(), [&](char h) {
             if (!std::isxdigit(static_cast<unsigned char>(h))) return false;
             c = c * 16 + static_cast<char32_t>(std::isdigit(static_cast<unsigned char>(h)) ? h - '0' : (h | 0x20) - 'a' + 10);
             return true;
           });
    } else if (ref.starts_with("#")) {
      ok = ref.size() > 1 && std::all_of(ref.begin() + 1, ref.end(), [&](char d) {
             if (!std::isdigit(static_cast<unsigned char>(d))) return false;
             c = c * 10 + static_cast<char32_t>(d - '0');
             return true;
           });
    } else if (ref == "lt" || ref == "gt" || ref == "amp" || ref == "quot" || ref == "apos") {
      c = ref == "lt" ? '<' : ref == "gt" ? '>' : ref == "amp" ? '&' : ref == "quot" ? '"' : '\'';
    } else {
      ok = false;
    }
    if (!ok || c == 0 || c > 0x10FFFF) {
      out += raw[i];
      continue;
    }
    common::AppendRune(out, c);
    i = semi;
  }
  return out;
}

bool isCallingMethod(std::string_view lowerName) {
  for (std::string_view m : {"exec", "start", "invoke", "getruntime", "forname", "newinstance", "loadclass",
                             "defineclass", "lookup", "eval", "execute", "setaccessible", "getmethod"}) {
    if (lowerName == m) return true;
  }
  return false;
}

}  // namespace

namespace {

// A declaration reads at most this far: a DOCTYPE's name, identifiers and internal subset.
constexpr size_t kDoctypeBytes = 4096;

// The declaration at the front of text in lower case, as a JSON string holding it writes it
// unescaped ("PUBLIC \"-//W3C//...\"" in a raw body).
std::string declarationAt(std::string_view text) {
  std::string out = common::ToLowerASCII(text.substr(0, kDoctypeBytes));
  if (out.find('\\') == std::string::npos) return out;
  std::string unescaped;
  unescaped.reserve(out.size());
  for (size_t i = 0; i < out.size(); ++i) {
    if (out[i] != '\\' || i + 1 == out.size()) {
      unescaped += out[i];
      continue;
    }
    const char c = out[++i];
    unescaped += c == 'n' ? '\n' : c == 'r' ? '\r' : c == 't' ? '\t' : c;
  }
  return unescaped;
}

bool isSpaceByte(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }

std::string_view skipSpace(std::string_view s) {
  while (!s.empty() && isSpaceByte(s.front())) s.remove_prefix(1);
  return s;
}

// A quoted literal at the front of s, moved past; nullopt when none stands there or it never closes.
std::optional<std::string_view> takeLiteral(std::string_view& s) {
  if (s.empty() || (s.front() != '"' && s.front() != '\'')) return std::nullopt;
  const size_t close = s.find(s.front(), 1);
  if (close == std::string_view::npos) return std::nullopt;
  std::string_view lit = s.substr(1, close - 1);
  s.remove_prefix(close + 1);
  return lit;
}

// The owner of a formal public identifier ("-//OASIS//DTD DocBook XML V4.5//EN" is OASIS's) is
// also the owner of the site it serves the DTD from (www.oasis-open.org): a word of the owner
// begins a label of the host's name, or such a label begins the word (W3C, w3.org). An address,
// or a host the owner's name has no part in, is somebody else's file.
bool servedByOwner(std::string_view publicId, std::string_view systemId) {
  const size_t scheme = systemId.find("://");
  if (scheme == std::string_view::npos) return false;
  std::string_view proto = systemId.substr(0, scheme);
  if (proto != "http" && proto != "https") return false;
  std::string_view host = systemId.substr(scheme + 3);
  host = host.substr(0, host.find_first_of("/:?#"));
  if (host.empty() || host.find_first_not_of("abcdefghijklmnopqrstuvwxyz0123456789.-") != std::string_view::npos ||
      host.find_first_not_of("0123456789.") == std::string_view::npos)
    return false;
  const size_t from = publicId.find("//");
  if (from == std::string_view::npos) return false;
  std::string_view owner = publicId.substr(from + 2);
  owner = owner.substr(0, owner.find("//"));
  auto words = [](std::string_view text, char sep, auto&& fn) {
    size_t i = 0;
    while (i < text.size()) {
      size_t j = i;
      while (j < text.size() && (sep == 0 ? std::isalnum(static_cast<unsigned char>(text[j])) != 0 : text[j] != sep)) ++j;
      if (j > i && fn(text.substr(i, j - i))) return true;
      i = j + 1;
    }
    return false;
  };
  const size_t tld = host.rfind('.');
  if (tld == std::string_view::npos) return false;
  return words(host.substr(0, tld), '.', [&](std::string_view label) {
    if (label.size() < 2 || label == "www") return false;
    return words(owner, 0, [&](std::string_view word) {
      return word.size() >= 2 && (label.starts_with(word) || word.starts_with(label));
    });
  });
}

// A system identifier the parser cannot fetch from elsewhere: a name ("urn:", "about:legacy-compat")
// or a file beside the document, below its folder.
bool fetchesNothingElsewhere(std::string_view systemId) {
  if (systemId.empty() || systemId.starts_with("urn:") || systemId.starts_with("about:")) return true;
  if (systemId.find_first_of(":\\%~") != std::string_view::npos || systemId.front() == '/') return false;
  return !contains(systemId, "..");
}

// An internal subset that declares an external entity or a parameter entity (which splices text,
// or another file, into the declarations themselves).
bool declaresExternal(std::string_view subset) {
  for (size_t at = subset.find('%'); at != std::string_view::npos; at = subset.find('%', at + 1)) {
    std::string_view name = subset.substr(at + 1);
    const size_t end = name.find_first_not_of("abcdefghijklmnopqrstuvwxyz0123456789_-.:");
    if (end > 0 && end != std::string_view::npos && name[end] == ';') return true;  // %name;
    std::string_view before = subset.substr(0, at);
    while (!before.empty() && isSpaceByte(before.back())) before.remove_suffix(1);
    if (before.ends_with("<!entity")) return true;  // <!ENTITY % name ...
  }
  for (std::string_view keyword : {"system", "public"}) {
    for (size_t at = subset.find(keyword); at != std::string_view::npos; at = subset.find(keyword, at + 1)) {
      std::string_view after = skipSpace(subset.substr(at + keyword.size()));
      if (at > 0 && isSpaceByte(subset[at - 1]) && (after.starts_with("\"") || after.starts_with("'"))) return true;
    }
  }
  return false;
}

// Pages and documents declare a published DTD: by its public identifier alone, or with a system
// identifier that fetches nothing from elsewhere or names the owner's own copy; an internal subset
// may declare the document's own entities. Another external identifier, or an external entity in
// the subset, is what an external-entity attack writes. decl starts at "<!doctype", in lower case.
bool declaresPublishedDoctype(std::string_view decl) {
  if (!decl.starts_with("<!doctype")) return false;
  std::string_view s = skipSpace(decl.substr(9));
  while (!s.empty() && !isSpaceByte(s.front()) && s.front() != '[' && s.front() != '>') s.remove_prefix(1);
  s = skipSpace(s);
  std::optional<std::string_view> publicId, systemId;
  if (s.starts_with("public")) {
    s = skipSpace(s.substr(6));
    if (!(publicId = takeLiteral(s))) return false;
    s = skipSpace(s);
    if (!s.empty() && (s.front() == '"' || s.front() == '\'') && !(systemId = takeLiteral(s))) return false;
  } else if (s.starts_with("system")) {
    s = skipSpace(s.substr(6));
    if (!(systemId = takeLiteral(s))) return false;
  }
  if (systemId && !fetchesNothingElsewhere(*systemId) && !(publicId && servedByOwner(*publicId, *systemId)))
    return false;
  s = skipSpace(s);
  if (s.starts_with(">")) return true;
  if (!s.starts_with("[")) return false;
  // a subset cut short (a snippet, a window of a long text) is judged by what it holds
  return !declaresExternal(s.substr(1, s.find(']') == std::string_view::npos ? s.npos : s.find(']') - 1));
}

// The internal subset of a DOCTYPE at the front of decl (in lower case), empty when it has none.
std::string_view internalSubset(std::string_view decl) {
  const size_t open = decl.find('['), end = decl.find('>');
  if (open == std::string_view::npos || (end != std::string_view::npos && end < open)) return {};
  const size_t close = decl.find(']', open);
  return decl.substr(open + 1, close == std::string_view::npos ? decl.npos : close - open - 1);
}

// An entity whose value refers to entities twice or more ("&lol;&lol;"): nested, each level
// multiplies the text, which is how an expansion bomb grows.
bool multipliesEntities(std::string_view subset) {
  for (size_t at = subset.find("<!entity"); at != std::string_view::npos; at = subset.find("<!entity", at + 8)) {
    std::string_view decl = subset.substr(at, subset.find('>', at) - at);
    size_t refs = 0;
    for (size_t amp = decl.find('&'); amp != std::string_view::npos; amp = decl.find('&', amp + 1)) {
      const size_t semi = decl.find(';', amp);
      if (semi != std::string_view::npos && semi > amp + 1 &&
          decl.substr(amp + 1, semi - amp - 1).find_first_of(" \t\r\n\"'<&") == std::string_view::npos)
        ++refs;
    }
    if (refs >= 2) return true;
  }
  return false;
}

// DocBook and other documents declare their own entities (names, dates, sections) in the subset
// of a published DTD's DOCTYPE; none of them refers to others twice.
bool ownEntitiesOfPublishedDoctype(std::string_view lower) {
  const size_t at = lower.find("<!doctype");
  if (at == std::string_view::npos) return false;
  const std::string decl = declarationAt(lower.substr(at));
  if (!declaresPublishedDoctype(decl)) return false;
  std::string_view subset = internalSubset(decl);
  return !subset.empty() &&
         javadetail::countSubstring(subset, "<!entity") == javadetail::countSubstring(lower, "<!entity") &&
         !multipliesEntities(subset);
}

bool onlyPublishedDoctypes(std::string_view normalized) {
  bool other = false;
  javadetail::forEachMatch(kJavaXXEDeclaration, normalized, [&](std::string_view m, std::string_view) {
    const size_t at = static_cast<size_t>(m.data() - normalized.data());
    other = !declaresPublishedDoctype(declarationAt(normalized.substr(at)));
    return !other;
  });
  return !other;
}

}  // namespace

bool isJavaBeansXMLPayload(std::string_view text) {
  // The decoder reads only these attribute names, in lower case as XML spells them.
  if (text.find('<') == std::string_view::npos ||
      (text.find("class") == std::string_view::npos && text.find("method") == std::string_view::npos))
    return false;
  re2::StringPiece input(text.data(), text.size()), element, attr, value;
  bool calls = false, dangerousClass = false;
  while (RE2::FindAndConsume(&input, *kJavaBeansElement, &element, &attr, &value)) {
    std::string v = common::ToLowerASCII(xmlAttributeValue(std::string_view(value.data(), value.size())));
    if ((attr[0] | 0x20) == 'c') {
      // The root's class names the decoder itself; only what the document builds counts.
      if (element.size() == 4 && (element[0] | 0x20) == 'j') continue;
      dangerousClass = dangerousClass || isJavaDangerousFQCN(v);
    } else {
      calls = calls || isCallingMethod(v);
    }
    if (dangerousClass) return true;
  }
  // A method call with no listed class still runs code once a document root hands it to the decoder.
  return calls && contains(common::ToLowerASCII(text), "<java");
}

JavaEvidenceList javaPhase8XML(std::string_view normalized, std::string_view lower,
                               const JavaPatternHits* hits) {
  const javadetail::JavaMatcher matches(normalized, hits);
  constexpr std::string_view loc = "xml";
  JavaEvidenceList out;
  // The decoder called from code, or a document it would turn into calls (<object class=...>,
  // <void method=...>) naming what runs commands or loads code.
  if (matches(kJavaXMLDecoder) || isJavaBeansXMLPayload(normalized))
    out.push_back(javaRecord("xml_decoder", 0.9, 2.0, loc, "xmldecoder_deser"));
  if (matches(kJavaXMLTransformer)) {
    const bool templates = contains(lower, "templates") || contains(lower, "stylesheetpi");
    out.push_back(templates ? javaRecord("xml_transformer", 0.88, 1.8, loc, "xslt_processor")
                            : javaRecord("xml_transformer", 0.7, 1.2, loc, "xslt_processor"));
  }
  if (matches(kJavaXSLTExec)) out.push_back(javaRecord("xslt_exec", 0.85, 1.8, loc, "xslt_code_execution"));
  if (matches(kJavaXXEDeclaration) && !onlyPublishedDoctypes(normalized)) {
    out.push_back(javaRecord("xxe_entity", 0.92, 2.2, loc, "external_entity_decl"));
    if (javadetail::countMatches(kJavaXXEEntity, normalized, 2) >= 2 || matches(kJavaXXEParameterEntity))
      out.push_back(javaRecord("xxe_entity_chain", 0.93, 3.0, loc, "chained_external_entities"));
  }
  if (matches(kJavaXInclude)) out.push_back(javaRecord("xinclude", 0.88, 2.0, loc, "xinclude_injection"));
  if (javadetail::countSubstring(lower, "<!entity") >= 3 && !ownEntitiesOfPublishedDoctype(lower))
    out.push_back(javaRecord("xml_entity_expansion", 0.9, 2.0, loc, "billion_laughs_candidate"));
  return out;
}

namespace {

// A user directive ("<@name ...>") calls a macro the template already has, which a request
// cannot define; only one that builds an object or evaluates text reaches further. Perl's POD
// writes "C<@EXPORT>", and binary bytes hold "<@" by chance.
bool freemarkerReaches(std::string_view normalized) {
  bool reaches = false;
  javadetail::forEachMatch(kJavaTemplateFreemarker, normalized, [&](std::string_view m, std::string_view) {
    if (!m.starts_with("<@")) {
      reaches = true;
      return false;
    }
    const size_t at = static_cast<size_t>(m.data() - normalized.data());
    const std::string tag = common::ToLowerASCII(normalized.substr(at, std::min<size_t>(200, normalized.find('>', at) - at)));
    for (std::string_view builtin : {"?new", "?api", "?eval", "?interpret"}) {
      if (contains(tag, builtin)) reaches = true;
    }
    return !reaches;
  });
  return reaches;
}

}  // namespace

JavaEvidenceList javaPhase9Templates(std::string_view normalized, std::string_view /*lower*/,
                                     const JavaPatternHits* hits) {
  const javadetail::JavaMatcher matches(normalized, hits);
  constexpr std::string_view loc = "template";
  JavaEvidenceList out;
  if (matches(kJavaTemplateFreemarker) && freemarkerReaches(normalized))
    out.push_back(javaRecord("template_freemarker", 0.88, 2.0, loc, "freemarker_injection"));
  if (matches(kJavaTemplateVelocity))
    out.push_back(javaRecord("template_velocity", 0.88, 2.0, loc, "velocity_injection"));
  if (matches(kJavaTemplateThymeleaf))
    out.push_back(javaRecord("template_thymeleaf", 0.88, 2.0, loc, "thymeleaf_injection"));
  if (matches(kJavaTemplatePebble))
    out.push_back(javaRecord("template_pebble", 0.85, 1.8, loc, "pebble_injection"));
  return out;
}

JavaEvidenceList javaPhase10Regex(std::string_view normalized, std::string_view lower,
                                  const JavaPatternHits* hits) {
  const javadetail::JavaMatcher matches(normalized, hits);
  constexpr std::string_view loc = "regex";
  JavaEvidenceList out;
  if (matches(kJavaRegexRuntimeExec))
    out.push_back(javaRecord("regex_runtime_exec", 0.95, 2.5, loc, "runtime_exec_chain"));
  if (matches(kJavaRegexJavaPackage))
    out.push_back(javaRecord("regex_java_package", 0.8, 1.2, loc, "dangerous_package_ref"));
  if (matches(kJavaRegexSpringFramework)) {
    const bool xmlContext =
        contains(lower, "classpathxmlapplicationcontext") || contains(lower, "filesystemxmlapplicationcontext");
    out.push_back(xmlContext ? javaRecord("regex_spring_framework", 0.92, 2.0, loc, "spring_injection")
                             : javaRecord("regex_spring_framework", 0.85, 1.5, loc, "spring_injection"));
  }
  if (matches(kJavaRegexImport)) out.push_back(javaRecord("regex_import", 0.7, 0.8, loc, "dangerous_import"));
  if (matches(kJavaRegexJdbcURL))
    out.push_back(javaRecord("regex_jdbc_url", 0.82, 1.5, loc, "jdbc_url_injection"));
  if (matches(kJavaRegexJavaAgent))
    out.push_back(javaRecord("regex_java_agent", 0.85, 1.8, loc, "java_instrumentation"));
  return out;
}

}  // namespace quarn::analyzers
