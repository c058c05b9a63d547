/*
 * Turns pattern matches on a text into weighted evidence records for pickle, template, sandbox and
 * fallback signals. Each collector has an Into form, which appends to the caller's vector and
 * expects text and context already prepared, and a form that returns a new vector after preparing
 * both through collectFresh. The patterns run on the normalized text, while the context stored
 * with a record comes from the raw payload. Fixed rule tables cover the simple cases; template and
 * concatenation matches get a closer look at the matched text before they are scored.
 */
#include "analyzers/python/py_pattern_evidence.h"

#include "analyzers/python/py_normalize.h"
#include "analyzers/python/py_tables.h"
#include "analyzers/python/py_token_evidence.h"
#include "analyzers/scheme/template_expr.h"
#include "common/unicode.h"

namespace quarn::analyzers {
namespace {

re2::StringPiece piece(std::string_view s) { return re2::StringPiece(s.data(), s.size()); }

bool matches(const StartupPattern& re, std::string_view text) { return RE2::PartialMatch(piece(text), re.get()); }

// Tests every rule without stopping at a hit, so one text can add several records, in table order.
template <size_t N>
void runRules(std::vector<PySemanticEvidence>& out, const std::array<pyPatternRule, N>& rules, std::string_view text,
              std::string_view location, std::string_view context) {
  for (const auto& rule : rules) {
    if (matches(rule.re, text)) out.push_back(newPyEvidence(rule.signal, rule.confidence, rule.weight, location, context));
  }
}

// The scratch buffer and the shortened context live only until this function returns, so nothing
// fn stores in out may point into them.
template <typename Fn>
std::vector<PySemanticEvidence> collectFresh(std::string_view normalized, std::string_view location,
                                             std::string_view rawPayload, Fn fn) {
  std::vector<PySemanticEvidence> out;
  std::string scratch;
  fn(out, pyPatternText(normalized, scratch), location, pyTruncCtx(rawPayload));
  return out;
}

}  // namespace

// "{{ user_name }}", "{{ x|safe }}" and "{{ items[0] }}" only print; an expression that reaches
// for internals or callables is what an injection looks like.
bool pySSTIExprHasDangerous(std::string_view text) { return AnyTemplateSpanIsActive(text, "{{", "}}"); }

// Keeps what stands between quotes and drops the rest, so "'ev' + 'al'" gives "eval". A string
// ends only at the quote character that opened it, which lets the other kind pass as content; an
// unclosed string runs to the end.
std::string pyAssembleConcatString(std::string_view text) {
  std::string out;
  char open = 0;
  for (char c : text) {
    if (open == 0) {
      if (c == '\'' || c == '"') open = c;
    } else if (c == open) {
      open = 0;
    } else {
      out += c;
    }
  }
  return out;
}

void collectPyPickleEvidenceInto(std::vector<PySemanticEvidence>& out, std::string_view text,
                                 std::string_view location, std::string_view context) {
  runRules(out, pyPicklePatterns, text, location, context);
}

void collectPySSTIEvidenceInto(std::vector<PySemanticEvidence>& out, std::string_view text, std::string_view location,
                               std::string_view context) {
  // These outcomes exclude each other, strongest first, so one expression is not scored twice: a
  // payload match gives weight 3.5, otherwise an active expression gives 2.5 and a plain one 0.5.
  // The block, mako and format field checks below are independent and can add records of their
  // own.
  if (matches(pySSTIPayloadRE, text)) {
    out.push_back(newPyEvidence("ssti_payload", 5, 3.5, location, context));
  } else if (matches(pySSTIExpressionRE, text)) {
    if (pySSTIExprHasDangerous(text)) {
      out.push_back(newPyEvidence("ssti_active", 4, 2.5, location, context));
    } else {
      out.push_back(newPyEvidence("template_expression", 2, 0.5, location, context));
    }
  }
  // Control flow ("{% for x in y %}") is what every template holds; only a tag that reaches further counts.
  if (matches(pyJinjaBlockRE, text) && AnyTemplateSpanIsActive(text, "{%", "%}"))
    out.push_back(newPyEvidence("jinja_block_tag", 4, 2.0, location, context));
  re2::StringPiece mako;
  // Uses Match instead of the matches helper because the matched span itself is needed to tell
  // active from plain. Only the first match in the text is judged.
  if (pyMakoRE->Match(piece(text), 0, text.size(), RE2::UNANCHORED, &mako, 1)) {
    std::string_view m(mako.data(), mako.size());
    // A call alone is any script's template literal ("${format(d)}"); imports, dunders and the
    // names payloads reach for are not.
    bool active = m.find("import") != std::string_view::npos || TemplateExprIsActive(m);
    if (active) {
      out.push_back(newPyEvidence("mako_injection", 5, 3.0, location, context));
    } else {
      out.push_back(newPyEvidence("mako_expression", 2, 1.0, location, context));
    }
  }
  if (matches(pyFormatFieldDunderRE, text))
    out.push_back(newPyEvidence("format_field_dunder", 5, 3.0, location, context));
}

void collectPySandboxEvidenceInto(std::vector<PySemanticEvidence>& out, std::string_view text,
                                  std::string_view location, std::string_view context) {
  runRules(out, pySandboxPatterns, text, location, context);
}

// Looks for dangerous names split over joined string literals, then runs the fallback rules
// whether or not one was found.
void collectPyRegexFallbackInto(std::vector<PySemanticEvidence>& out, std::string_view text,
                                std::string_view location, std::string_view context) {
  re2::StringPiece input = piece(text);
  re2::StringPiece m;
  size_t pos = 0;
  // At most four concatenations are tried, which bounds the work; a fifth is not examined.
  for (int tried = 0; tried < 4 && pos <= text.size(); ++tried) {
    if (!pyConcatRE->Match(input, pos, text.size(), RE2::UNANCHORED, &m, 1)) break;
    // The name set is matched exactly, so the joined text is lower-cased first and must equal a
    // listed name as a whole: "'Ev'+'al'" is looked up as "eval".
    std::string joined = common::ToLowerASCII(pyAssembleConcatString(std::string_view(m.data(), m.size())));
    if (pyIsDangerName(joined)) {
      out.push_back(newPyEvidence("concat_evasion_function", 5, 2.5, location, context));
      // One hit is enough; further split names would only repeat the same signal.
      break;
    }
    // Matches are at least five bytes long, so the search always moves on.
    pos = static_cast<size_t>(m.data() - text.data()) + m.size();
  }
  runRules(out, pyFallbackPatterns, text, location, context);
}

// Does not decode anything itself: normalized must already have its encodings undone, and only
// invalid UTF-8 is replaced before matching.
std::vector<PySemanticEvidence> collectPyPickleEvidence(std::string_view normalized, std::string_view location,
                                                        std::string_view rawPayload) {
  return collectFresh(normalized, location, rawPayload, collectPyPickleEvidenceInto);
}

std::vector<PySemanticEvidence> collectPySSTIEvidence(std::string_view normalized, std::string_view location,
                                                      std::string_view rawPayload) {
  return collectFresh(normalized, location, rawPayload, collectPySSTIEvidenceInto);
}

std::vector<PySemanticEvidence> collectPySandboxEvidence(std::string_view normalized, std::string_view location,
                                                         std::string_view rawPayload) {
  return collectFresh(normalized, location, rawPayload, collectPySandboxEvidenceInto);
}

// As with the other forms that return a vector, an empty result means that no pattern matched.
std::vector<PySemanticEvidence> collectPyRegexFallback(std::string_view normalized, std::string_view location,
                                                       std::string_view rawPayload) {
  return collectFresh(normalized, location, rawPayload, collectPyRegexFallbackInto);
}

}  // namespace quarn::analyzers
