// Handler names are read whole wherever a handler is judged: in markup, on the structural tags
// a page merges, and in a value that breaks out of an attribute. Long names (onbeforeunload,
// onpointerenter, oncontentvisibilityautostatechange) catch any cut of the name.
#include <gtest/gtest.h>

#include <algorithm>

#include "analyzers/xss/xss_internal.h"

namespace quarn::analyzers {
namespace {

bool hasHandlerRecord(const XSSSemanticResult& r, std::string_view name) {
  return std::any_of(r.Evidence.begin(), r.Evidence.end(), [&](const XSSSemanticEvidence& e) {
    return e.Signal == "event_handler_dangerous_js" && e.Context == name;
  });
}

TEST(XSSHandlerNames, EveryNameIsJudgedWhole) {
  std::vector<std::string_view> names(xssBrowserHandlerNames().begin(), xssBrowserHandlerNames().end());
  names.insert(names.end(), xssOtherEngineHandlerNames().begin(), xssOtherEngineHandlerNames().end());
  for (std::string_view wanted : {"onmouseover", "onbeforeunload", "onpointerenter", "onanimationstart"})
    EXPECT_NE(std::find(names.begin(), names.end(), wanted), names.end()) << wanted;
  for (std::string_view name : names) {
    const std::string n(name);
    EXPECT_TRUE(xssIsKnownHandler(n)) << n;
    for (const std::string& text :
         {"<img src=x " + n + "=alert(1)>", "<body " + n + "=alert(1)>", "\" " + n + "=alert(1) x=\""}) {
      auto r = AnalyzeXSSSemantic(text, "GET", "/", "", nullptr);
      EXPECT_TRUE(hasHandlerRecord(r, n)) << text;
      EXPECT_TRUE(r.Soft) << text;
    }
  }
}

TEST(XSSHandlerNames, WordsThatOnlyStartWithOn) {
  for (std::string_view word : {"online", "one", "only", "onion", "onward", "ontology", "on"}) {
    const std::string w(word);
    EXPECT_FALSE(xssIsKnownHandler(w)) << w;
    // without markup, only a name a browser knows is a handler
    auto r = AnalyzeXSSSemantic("\" " + w + "=alert(1) x=\"", "GET", "/", "", nullptr);
    EXPECT_TRUE(r.Evidence.empty()) << w;
  }
  // in markup every "on" attribute stays a handler, as the element walk has always read it
  EXPECT_TRUE(hasHandlerRecord(AnalyzeXSSSemantic("<img src=x online=alert(1)>", "GET", "/", "", nullptr), "online"));
}

}  // namespace
}  // namespace quarn::analyzers
