// One combined automaton over the yes/no patterns of phases 2 to 10, so a text is scanned once
// rather than once per pattern. Patterns whose matches are counted or decoded stay outside.
#include <iterator>
#include <memory>
#include <vector>

#include "analyzers/java/java_match.h"
#include "analyzers/java/java_patterns.h"

namespace quarn::analyzers {
namespace {

constexpr int64_t kSetMemory = 64 << 20;

const StartupPatternSet& patternSet() {
  static const StartupPatternSet set({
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
    },
                                     /*latin1=*/false, kSetMemory);
  return set;
}

}  // namespace

namespace javadetail {

int javaPatternSetIndex(const StartupPattern& pattern) { return patternSet().IndexOf(pattern); }

}  // namespace javadetail

JavaPatternHits ScanJavaPatterns(std::string_view normalized) {
  JavaPatternHits hits;
  std::vector<int> found;
  if (!patternSet().Match(normalized, found)) return hits;  // invalid: the phases match one by one
  hits.Valid = true;
  for (int i : found) hits.Hit.set(static_cast<size_t>(i));
  return hits;
}

}  // namespace quarn::analyzers
