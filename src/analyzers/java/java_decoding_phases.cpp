// Phases that decode what they find: deserialization (serialized streams, base64 payloads) and
// obfuscation (escapes, character arrays, concatenation, base64 and hexadecimal class bytes).
#include <algorithm>
#include <optional>

#include "analyzers/java/java_match.h"
#include "analyzers/java/java_patterns.h"
#include "analyzers/java/java_phases.h"
#include "analyzers/java/java_tables.h"
#include "common/encoding.h"
#include "common/unicode.h"

namespace quarn::analyzers {

using javadetail::contains;
using javadetail::forEachMatch;
using javadetail::javaRecord;

namespace {

// Bounds the decoding work per text: every matched chunk counts towards the limit, including one
// that neither alphabet can decode.
constexpr size_t kSerialChunksDecoded = 3;
// An even number, so the cut never splits the two digits of one byte; 200 digits give at most 100
// decoded bytes.
constexpr size_t kHexCharsDecoded = 200;

// Returns the first word in table order, not the one that stands earliest in the text. The view
// returned is the table's own entry and never points into text, so callers may pass a temporary
// lower-cased string. The comparison is case-sensitive.
template <size_t N>
std::optional<std::string_view> firstWordIn(std::string_view text, const std::array<std::string_view, N>& words) {
  for (std::string_view w : words)
    if (contains(text, w)) return w;
  return std::nullopt;
}

// ASCII only: the bytes of a multi-byte UTF-8 character count as neither letter nor digit, and so
// act as a word boundary in namesGadget.
bool isAlnum(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9'); }
bool isIdentifierChar(char c) { return isAlnum(c) || c == '_' || c == '$'; }

// Gadget names that are also words or names of other things: a city, a browser inside "Chrome",
// a laptop's sleep, a coupon ("SPRING10"), a language, a cricket stump.
bool isOrdinaryWordGadget(std::string_view lower) {
  // Tested as prefixes because these two can arrive with a digit inside the match ("spring1"); the
  // names below must equal the whole match.
  if (lower.starts_with("spring") || lower.starts_with("groovy")) return true;
  for (std::string_view w : {"rome", "hibernate", "clojure", "wicket", "jython", "myfaces", "hashtable"}) {
    if (lower == w) return true;
  }
  return false;
}

// A gadget named as Java writes it. The ordinary-word names count only as a whole name that a
// package qualifies ("org.hibernate", "java.util.Hashtable", "clojure.core") or that carries a
// payload's number ("Hibernate1"); other names count wherever they stand.
bool namesGadget(std::string_view normalized) {
  bool found = false;
  javadetail::forEachMatch(kJavaGadgetChainClass, normalized, [&](std::string_view m, std::string_view) {
    const std::string lower = common::ToLowerASCII(m);
    // A name with no everyday meaning settles the question at once, wherever it stands. The checks
    // below are for the ordinary words alone.
    if (!isOrdinaryWordGadget(lower)) {
      found = true;
      return false;
    }
    // The match is a view into normalized, so subtracting the data pointers gives its offset. This
    // would break if the loop ran over a copy of the text.
    const size_t at = static_cast<size_t>(m.data() - normalized.data());
    const size_t end = at + m.size();
    // A space stands in for a neighbour beyond either end of the text, so the edges behave like
    // word boundaries and need no tests of their own.
    const char before = at > 0 ? normalized[at - 1] : ' ';
    const char beforeSeparator = at > 1 ? normalized[at - 2] : ' ';
    const char after = end < normalized.size() ? normalized[end] : ' ';
    const char next = end + 1 < normalized.size() ? normalized[end + 1] : ' ';
    if (isAlnum(before)) return true;  // inside a longer word: "Chrome", "enviroment"
    bool numbered = false;
    // The digit is part of the match here. In "SPRING10" the match "SPRING1" is followed by "0",
    // so it is skipped and the search moves on to the next match.
    if (lower.back() >= '0' && lower.back() <= '9') {  // "Spring1", not "SPRING10"
      if (isAlnum(after)) return true;
      numbered = true;
    } else if (after >= '0' && after <= '9') {  // "Hibernate1"
      if (isAlnum(next)) return true;
      numbered = true;
    } else if (isAlnum(after)) {
      return true;
    }
    // A separator joins two names only with a name on its other side: "Rome." ends a sentence,
    // "/en/Rome" is a web path, while "org/hibernate/" and "java/util/Hashtable;" are the names
    // class files write.
    const bool memberAfter = (after == '.' && isIdentifierChar(next)) || after == '$';
    // In "java.util.Hashtable" before is "." and beforeSeparator is "l", so the name is qualified.
    // A slash needs more: "/en/Rome" followed by a space fails because after is neither "/" nor
    // ";".
    const bool packageBefore =
        isIdentifierChar(beforeSeparator) && (before == '.' || (before == '/' && (after == '/' || after == ';')));
    // One qualified occurrence is enough and ends the scan; an unqualified one lets it go on, so
    // "Rome" in prose does not hide a later "rome.Something".
    found = packageBefore || memberAfter || numbered;
    return !found;
  });
  return found;
}

}  // namespace

// Looks inside base64 chunks for known class fragments and appends at most one record, for the
// first chunk that holds one. The caller has already recorded the base64 marker itself, so this
// record comes on top of that one.
void javaCheckBase64Payload(std::string_view normalized, JavaEvidenceList& out) {
  size_t seen = 0;
  forEachMatch(kJavaSerialBase64Chunk, normalized, [&](std::string_view chunk, std::string_view) {
    ++seen;
    auto decoded = common::Base64Decode(chunk, common::Base64Alphabet::Standard, true);
    // The URL alphabet writes "-" and "_" where the standard one has "+" and "/", so a chunk that
    // fails the first decoding gets a second try.
    if (!decoded) decoded = common::Base64Decode(chunk, common::Base64Alphabet::URL, true);
    if (decoded) {
      if (auto word = firstWordIn(common::ToLowerUnicode(*decoded), javaSerialPayloadFragments)) {
        out.push_back(javaRecord("serial_payload_" + std::string(*word), 0.95, 2.8, "deser", "decoded_gadget_class"));
        return false;
      }
    }
    return seen < kSerialChunksDecoded;
  });
}

JavaEvidenceList javaPhase4Deserialization(std::string_view normalized, std::string_view lower,
                                           std::string_view rawPayload, const JavaPatternHits* hits) {
  // Answers from the one-pass scan when hits is present and valid, and otherwise runs the single
  // pattern. Those hits describe the normalised text only, so patterns tested on lower or
  // rawPayload must go through javadetail::matches instead.
  const javadetail::JavaMatcher matches(normalized, hits);
  constexpr std::string_view loc = "deser";
  JavaEvidenceList out;
  if (javadetail::matches(kJavaSerialHex, lower)) out.push_back(javaRecord("java_serial_hex", 0.95, 2.5, loc, "serialized_object_magic"));
  if (matches(kJavaSerialBase64)) {
    out.push_back(javaRecord("java_serial_base64", 0.95, 2.5, loc, "base64_serialized_object"));
    javaCheckBase64Payload(normalized, out);
  }
  // The normalised text has lost its NUL bytes, so the binary stream header can only be seen
  // in the payload as it came.
  if (javadetail::matches(kJavaSerialBinary, rawPayload))
    out.push_back(javaRecord("java_serial_binary", 0.95, 2.5, loc, "binary_serialized_object"));
  // Kept in a variable, like typing below, because the two together give a further record.
  const bool typeAttack = matches(kJavaFastjsonType);
  if (typeAttack) out.push_back(javaRecord("fastjson_type_attack", 0.93, 2.3, loc, "fastjson_polymorphic"));
  // The setting alone is not recorded; the text must also carry an "@type" key.
  if (matches(kJavaFastjsonAutotype) && contains(lower, "@type"))
    out.push_back(javaRecord("fastjson_autotype", 0.85, 1.5, loc, "fastjson_autotype_config"));
  const bool typing = matches(kJavaJacksonTyping);
  if (typing) out.push_back(javaRecord("jackson_default_typing", 0.85, 1.8, loc, "jackson_polymorphic"));
  // Added to the two single records, not in place of them, so a text with both signs yields three
  // records weighing 2.3, 1.8 and 4.0.
  if (typing && typeAttack)
    out.push_back(javaRecord("jackson_polymorph_rce", 0.95, 4.0, loc, "jackson_polymorph_rce_chain"));
  if (matches(kJavaXStreamGadget)) out.push_back(javaRecord("xstream_gadget", 0.92, 2.3, loc, "xstream_xml_deser"));
  if (matches(kJavaSnakeYamlConstructor))
    out.push_back(javaRecord("snakeyaml_constructor", 0.93, 2.5, loc, "yaml_constructor_attack"));
  // The combined scan says only whether a gadget name occurs, not where. namesGadget therefore
  // searches again to see each name's neighbours, and the cheap test in front spares most of that
  // work.
  if (matches(kJavaGadgetChainClass) && namesGadget(normalized))
    out.push_back(javaRecord("gadget_chain_class", 0.92, 2.2, loc, "known_gadget_class"));
  if (matches(kJavaDeserCodePattern))
    out.push_back(javaRecord("deser_code_pattern", 0.7, 1.2, loc, "deserialization_api"));
  return out;
}

// Rebuilds the text spelt by the first character array. An empty result means that there was no
// array or nothing usable in it, and the caller treats both alike.
std::string resolveJavaCharArray(std::string_view text) {
  std::string_view list;
  bool found = false;
  forEachMatch(kJavaCharArrayList, text, [&](std::string_view, std::string_view group) {
    list = group;
    found = true;
    return false;
  });
  if (!found) return {};
  std::string out;
  forEachMatch(kJavaCharArrayQuoted, list, [&](std::string_view, std::string_view group) {
    out.append(group);
    return true;
  });
  forEachMatch(kJavaCharArrayNumber, list, [&](std::string_view, std::string_view group) {
    int value = 0;
    // Reads the decimal code digit by digit: "101" goes 1, 10, 101, which is "e". The list 101,
    // 120, 101, 99 thus becomes "exec".
    for (char c : group) value = value * 10 + (c - '0');
    // Codes outside printable ASCII are dropped, so a control code such as 7 placed between
    // letters does not break up the rebuilt word.
    if (value >= 32 && value <= 126) out += static_cast<char>(value);
    return true;
  });
  return out;
}

// Joins the captured parts of the first concatenation chain, so parts "ex" and "ec" give "exec".
// Later chains are not read, and an empty string means no chain or only empty parts.
std::string resolveJavaStringConcat(std::string_view text) {
  std::string_view chain;
  bool found = false;
  forEachMatch(kJavaConcatChain, text, [&](std::string_view whole, std::string_view) {
    chain = whole;
    found = true;
    return false;
  });
  if (!found) return {};
  std::string out;
  forEachMatch(kJavaConcatPart, chain, [&](std::string_view, std::string_view group) {
    out.append(group);
    return true;
  });
  return out;
}

// Compares the payload as it came with its normalised form and rebuilds words that were split or
// encoded. Except for the plain builder and base64 signs, a record needs a listed word to appear
// in the recovered text.
JavaEvidenceList javaPhase6Obfuscation(std::string_view cutPayload, std::string_view normalized,
                                       std::string_view lower, const std::vector<javaToken>& /*tokens*/,
                                       const JavaPatternHits* hits) {
  const javadetail::JavaMatcher matches(normalized, hits);
  constexpr std::string_view loc = "obfuscation";
  JavaEvidenceList out;
  if (contains(cutPayload, "\\u") || contains(cutPayload, "\\U")) {
    const std::string lowerCut = common::ToLowerUnicode(cutPayload);
    for (std::string_view word : javaEscapedWords) {
      if (contains(lower, word) && !contains(lowerCut, word)) {
        out.push_back(javaRecord("obfuscation_unicode_" + std::string(word), 0.93, 2.0, loc, "unicode_escape_evasion"));
        break;
      }
    }
  }
  if (matches(kJavaCharArrayConstruction)) {
    std::string rebuilt = resolveJavaCharArray(normalized);
    if (!rebuilt.empty()) {
      if (auto word = firstWordIn(common::ToLowerUnicode(rebuilt), javaCharArrayWords))
        out.push_back(javaRecord("obfuscation_chararray_" + std::string(*word), 0.93, 2.2, loc, "char_array_construction"));
    }
  }
  if (matches(kJavaStringBuilderConcat))
    out.push_back(javaRecord("obfuscation_stringbuilder", 0.6, 0.8, loc, "string_builder_concat"));
  if (matches(kJavaStringConcat)) {
    std::string rebuilt = resolveJavaStringConcat(normalized);
    if (!rebuilt.empty()) {
      if (auto word = firstWordIn(common::ToLowerUnicode(rebuilt), javaConcatWords))
        out.push_back(javaRecord("obfuscation_concat_" + std::string(*word), 0.88, 1.8, loc, "string_concat_evasion"));
    }
  }
  // Use of the decoding API is recorded in any case, with one record; a chunk that decodes to a
  // listed word raises it from 0.8 and 1.5 to 0.95 and 2.5. The scan stops at the first such
  // chunk.
  if (matches(kJavaBase64DecodeAPI)) {
    bool strong = false;
    forEachMatch(kJavaBase64Chunk, normalized, [&](std::string_view chunk, std::string_view) {
      auto decoded = common::Base64Decode(chunk, common::Base64Alphabet::Standard, true);
      if (decoded && firstWordIn(common::ToLowerUnicode(*decoded), javaBase64Words)) strong = true;
      return !strong;
    });
    out.push_back(strong ? javaRecord("obfuscation_base64", 0.95, 2.5, loc, "base64_decode_api")
                         : javaRecord("obfuscation_base64", 0.8, 1.5, loc, "base64_decode_api"));
  }
  forEachMatch(kJavaHexRun, lower, [&](std::string_view run, std::string_view) {
    // The size cap keeps a very long run cheap, so a listed word counts only if it falls within
    // the first 100 decoded bytes.
    auto decoded = common::HexDecode(run.substr(0, std::min(run.size(), kHexCharsDecoded)));
    if (decoded && firstWordIn(common::ToLowerUnicode(*decoded), javaHexWords))
      out.push_back(javaRecord("obfuscation_hex_class", 0.88, 2.0, loc, "hex_encoded_class_bytes"));
    return false;  // only the first run
  });
  return out;
}

}  // namespace quarn::analyzers
