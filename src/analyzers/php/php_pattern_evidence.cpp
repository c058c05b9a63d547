#include "analyzers/php/php_evidence.h"
#include "analyzers/php/php_normalize.h"
#include "analyzers/php/php_tables.h"
#include "analyzers/scheme/template_expr.h"
#include "common/unicode.h"

namespace quarn::analyzers {
namespace {

// Only the first few concatenations are assembled; a text full of them is not worth more work.
constexpr int kMaxConcatMatches = 4;
// Interpolations looked into per text; a script or template holds many plain ones.
constexpr int kMaxInterpolations = 16;

bool matches(const StartupPattern& p, std::string_view text) { return RE2::PartialMatch(text, *p); }

}  // namespace

std::vector<PHPSemanticEvidence> collectPHPSerializationEvidence(std::string_view normalized,
                                                                 std::string_view location,
                                                                 std::string_view rawPayload) {
  std::vector<PHPSemanticEvidence> out;
  const bool object = matches(kPHPSerializedObject, normalized);
  const bool array = matches(kPHPSerializedArray, normalized);
  if (!object && !array) return out;
  const std::string ctx = truncCtx(rawPayload);
  auto record = [&](std::string_view signal, double confidence, double weight) {
    out.push_back(newPHPEvidence(signal, confidence, weight, location, ctx));
  };
  if (object) record("serialized_object", 5, 3.0);
  if (array && !object) record("serialized_array", 3, 1.5);
  if (object && matches(kPHPMagicMethod, normalized)) record("magic_method_in_serialized", 5, 1.5);
  if (matches(kPHPTwoObjects, normalized)) record("pop_chain", 5, 2.0);
  if (object) {
    re2::StringPiece rest(normalized.data(), normalized.size()), className;
    bool found = false;
    while (!found && RE2::FindAndConsume(&rest, *kPHPObjectClassName, &className)) {
      for (std::string_view prefix : phpGadgetClassPrefixes) {
        std::string_view name(className.data(), className.size());
        if (name.starts_with(prefix)) {
          out.push_back(newPHPEvidence("gadget_chain_class", 5, 3.5, location, truncCtx(name)));
          found = true;
          break;
        }
      }
    }
  }
  return out;
}

// An expression that only prints a value ("{{ user.name }}", "{{ x|upper }}") does nothing an
// attacker wants; one that reaches for internals or callables does.
bool phpTemplateHasDangerousExpr(std::string_view text) { return AnyTemplateSpanIsActive(text, "{{", "}}"); }

std::vector<PHPSemanticEvidence> collectPHPTemplateEvidence(std::string_view normalized, std::string_view location,
                                                            std::string_view rawPayload) {
  std::vector<PHPSemanticEvidence> out;
  if (normalized.find('{') == std::string_view::npos && normalized.find('@') == std::string_view::npos) return out;
  const std::string ctx = truncCtx(rawPayload);
  auto record = [&](std::string_view signal, double confidence, double weight) {
    out.push_back(newPHPEvidence(signal, confidence, weight, location, ctx));
  };
  if (matches(kPHPTemplateProbe, normalized)) {
    record("ssti_payload", 5, 3.0);
  } else if (matches(kPHPDoubleBraceExpression, normalized)) {
    if (phpTemplateHasDangerousExpr(normalized)) {
      record("template_injection_active", 4, 2.5);
    } else {
      record("template_expression", 2, 1.0);
    }
  }
  // Block tags are control flow ("{% if x %}", "{% for p in posts %}") unless one reaches further.
  if (matches(kPHPBlockTag, normalized) && AnyTemplateSpanIsActive(normalized, "{%", "%}"))
    record("twig_block_tag", 4, 2.0);
  if (matches(kPHPBladePHPDirective, normalized)) record("blade_php_directive", 5, 2.5);
  if (matches(kPHPBladeRawOutput, normalized)) record("blade_raw_output", 3, 1.5);
  if (matches(kPHPSmartyPHPTag, normalized)) record("smarty_php_tag", 5, 3.0);
  if (matches(kPHPSmartyLiteral, normalized)) record("smarty_literal", 2, 1.0);
  return out;
}

namespace {

// Only an interpolation that calls something runs code ("${system('id')}"); "${var}" and
// "${name}_SRCS" are how shell, CMake, Perl and invoice templates write a variable.
bool interpolationCalls(std::string_view text) {
  re2::StringPiece m;
  size_t pos = 0;
  for (int k = 0; k < kMaxInterpolations && pos < text.size(); ++k) {
    if (!kPHPComplexInterpolation->Match(text, pos, text.size(), RE2::UNANCHORED, &m, 1)) return false;
    if (std::string_view(m.data(), m.size()).find('(') != std::string_view::npos) return true;
    pos = static_cast<size_t>(m.data() - text.data()) + m.size();
  }
  return false;
}

}  // namespace

std::string phpAssembleConcatString(std::string_view text) {
  std::string out;
  char quote = 0;
  for (char c : text) {
    if (quote == 0) {
      if (c == '\'' || c == '"') quote = c;
    } else if (c == quote) {
      quote = 0;
    } else {
      out += c;
    }
  }
  return out;
}

std::vector<PHPSemanticEvidence> collectPHPRegexFallback(std::string_view normalized, std::string_view location,
                                                         std::string_view rawPayload) {
  std::vector<PHPSemanticEvidence> out;
  const std::string ctx = truncCtx(rawPayload);
  auto record = [&](std::string_view signal, double confidence, double weight) {
    out.push_back(newPHPEvidence(signal, confidence, weight, location, ctx));
  };
  // Cheap byte tests first: each pattern below needs the byte or text it checks for.
  const auto has = [&](std::string_view needle) { return normalized.find(needle) != std::string_view::npos; };
  if (has("<") && matches(kPHPScriptLanguageTag, normalized)) record("php_script_tag", 5, 2.5);
  if (has("(") && matches(kPHPEvalModifier, normalized)) record("preg_replace_eval", 5, 3.0);
  if (has(".")) {
    re2::StringPiece m;
    size_t pos = 0;
    for (int k = 0; k < kMaxConcatMatches && pos <= normalized.size(); ++k) {
      if (!kPHPStringConcatenation->Match(normalized, pos, normalized.size(), RE2::UNANCHORED, &m, 1)) break;
      pos = static_cast<size_t>(m.data() - normalized.data()) + m.size();
      // (?i) lets the letter classes take a few non-ASCII letters (the Kelvin sign), so fold fully.
      std::string joined = common::ToLowerUnicode(phpAssembleConcatString({m.data(), m.size()}));
      if (phpFuncClasses(joined) != nullptr) {
        record("concat_evasion_function", 5, 2.5);
        break;
      }
    }
  }
  if (has("${") && interpolationCalls(normalized)) record("complex_variable_interpolation", 3, 1.5);
  if (!has("://")) return out;
  if (matches(kPHPPharWrapper, normalized)) record("phar_wrapper", 5, 3.0);
  if (matches(kPHPDataWrapper, normalized)) record("data_wrapper_php", 5, 3.0);
  if (matches(kPHPExpectWrapper, normalized)) record("expect_wrapper", 5, 3.0);
  if (matches(kPHPFilterChain, normalized)) record("php_filter_chain", 5, 3.0);
  if (matches(kPHPInputWrappers, normalized)) record("php_input_wrapper", 5, 3.0);
  return out;
}

}  // namespace quarn::analyzers
