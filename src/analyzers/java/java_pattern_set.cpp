// One combined automaton over the yes/no patterns of phases 2 to 10, so a text is scanned once
// rather than once per pattern. Patterns whose matches are counted or decoded stay outside.
#include <re2/set.h>

#include <iterator>
#include <memory>
#include <unordered_map>
#include <vector>

#include "analyzers/java/java_match.h"
#include "analyzers/java/java_patterns.h"

namespace quarn::analyzers {
namespace {

constexpr int64_t kSetMemory = 64 << 20;

struct PatternSet {
  std::unordered_map<const StartupPattern*, int> index;
  std::unique_ptr<RE2::Set> set;
};

const PatternSet& patternSet() {
  static const PatternSet ps = [] {
    const StartupPattern* members[] = {
        &kJavaJNDILookup, &kJavaJNDIBareProtocol, &kJavaLog4ShellNested, &kJavaLog4jNestedLookup,
        &kJavaLog4jStrongLookup, &kJavaSpelTypeAccess, &kJavaSpelNewDangerous, &kJavaSpelVarAccess,
        &kJavaOgnlStaticAccess, &kJavaOgnlContextAccess, &kJavaOgnlExec, &kJavaJspELAccess, &kJavaUELMethodChain,
        &kJavaELClassChain, &kJavaSerialBase64, &kJavaFastjsonType, &kJavaFastjsonAutotype, &kJavaJacksonTyping,
        &kJavaXStreamGadget, &kJavaSnakeYamlConstructor, &kJavaGadgetChainClass, &kJavaDeserCodePattern,
        &kJavaReflectForName, &kJavaReflectInvoke, &kJavaReflectSetAccessible, &kJavaReflectDefineClass,
        &kJavaSunUnsafe, &kJavaMethodHandle, &kJavaCharArrayConstruction, &kJavaStringBuilderConcat,
        &kJavaStringConcat, &kJavaBase64DecodeAPI, &kJavaScriptingEngine, &kJavaScriptingNashorn,
        &kJavaScriptingGraalVM, &kJavaScriptingGroovy, &kJavaGroovyMetaProgramming, &kJavaScriptingBeanShell,
        &kJavaScriptingKotlin, &kJavaXMLDecoder, &kJavaXMLTransformer, &kJavaXSLTExec, &kJavaXXEDeclaration,
        &kJavaXXEParameterEntity, &kJavaXInclude, &kJavaTemplateFreemarker, &kJavaTemplateVelocity,
        &kJavaTemplateThymeleaf, &kJavaTemplatePebble, &kJavaRegexRuntimeExec, &kJavaRegexJavaPackage,
        &kJavaRegexSpringFramework, &kJavaRegexImport, &kJavaRegexJdbcURL, &kJavaRegexJavaAgent,
    };
    static_assert(std::size(members) <= 64);
    PatternSet out;
    RE2::Options opts;
    opts.set_log_errors(false);
    opts.set_max_mem(kSetMemory);
    auto set = std::make_unique<RE2::Set>(opts, RE2::UNANCHORED);
    for (const auto* p : members) {
      if (!p->ok()) return PatternSet{};  // start-up reports the bad pattern
      int i = set->Add(p->get().pattern(), nullptr);
      if (i < 0) return PatternSet{};
      out.index.emplace(p, i);
    }
    if (!set->Compile()) return PatternSet{};
    out.set = std::move(set);
    return out;
  }();
  return ps;
}

}  // namespace

namespace javadetail {

int javaPatternSetIndex(const StartupPattern& pattern) {
  const PatternSet& ps = patternSet();
  auto it = ps.index.find(&pattern);
  return it == ps.index.end() ? -1 : it->second;
}

}  // namespace javadetail

JavaPatternHits ScanJavaPatterns(std::string_view normalized) {
  const PatternSet& ps = patternSet();
  JavaPatternHits hits;
  if (!ps.set) return hits;
  std::vector<int> found;
  RE2::Set::ErrorInfo error;
  if (!ps.set->Match(re2::StringPiece(normalized.data(), normalized.size()), &found, &error)) {
    // No match at all is a valid answer; any error leaves the hits invalid.
    if (error.kind != RE2::Set::kNoError) return hits;
  }
  hits.Valid = true;
  for (int i : found) hits.Hit.set(static_cast<size_t>(i));
  return hits;
}

}  // namespace quarn::analyzers
