// Hostile shapes at the size limit finish, on a thread with a small stack. No timing is
// asserted here; bench/xss measures speed.
#include <gtest/gtest.h>
#include <pthread.h>

#include <functional>

#include "analyzers/xss/xss_internal.h"

namespace quarn::analyzers {
namespace {

// Adds whole units only, so the result never exceeds size unless head already does, and it may end
// a few bytes short. The unit must not be empty, or the loop would not end.
std::string fill(std::string_view head, std::string_view unit, size_t size) {
  std::string s(head);
  while (s.size() + unit.size() <= size) s += unit;
  return s;
}

// Runs fn on a thread with the given stack size; a stack overflow kills the test binary.
void runWithStack(size_t stackBytes, const std::function<void()>& fn) {
  pthread_attr_t attr;
  pthread_attr_init(&attr);
  // The size must be set before pthread_create, which reads it from the attributes.
  pthread_attr_setstacksize(&attr, stackBytes);
  pthread_t thread;
  // pthread_create takes a plain function pointer, so the lambda captures nothing and receives fn
  // through its argument.
  auto trampoline = [](void* arg) -> void* {
    (*static_cast<const std::function<void()>*>(arg))();
    return nullptr;
  };
  ASSERT_EQ(pthread_create(&thread, &attr, trampoline, const_cast<std::function<void()>*>(&fn)), 0);
  // The thread uses fn through a pointer to the caller's object, so the join must come before this
  // function returns. It also makes what fn wrote visible to the caller.
  pthread_join(thread, nullptr);
  pthread_attr_destroy(&attr);
}

struct Hostile {
  const char* name;
  std::string payload;
};

class XSSPathological : public ::testing::TestWithParam<Hostile> {};

TEST_P(XSSPathological, FinishesOnASmallStack) {
  const auto& c = GetParam();
  // Above this size the markup walk declines its input, and the shape would no longer exercise it.
  ASSERT_LE(c.payload.size(), kXSSMarkupMax);
  XSSSemanticResult r;
  runWithStack(512 * 1024, [&] { r = AnalyzeXSSSemantic(c.payload, "POST", "/", "", nullptr); });
  EXPECT_EQ(r.Payload.size(), c.payload.size());
  // The walk of one document stops at 32 records, but a srcdoc document can add its own, so the
  // bound lies higher.
  EXPECT_LE(r.Evidence.size(), 64u);
}

// Each element carries a 12000-byte handler, 4000 repeats of the unit. The tag around it takes 14
// bytes, so the 32 reserved in the loop keep the wall within kXSSMarkupMax.
std::string handlerWall() {
  std::string handler;
  while (handler.size() < 12000) handler += "!!,";
  std::string s;
  while (s.size() + handler.size() + 32 <= kXSSMarkupMax) s += "<b onclick=\"" + handler + "\">";
  return s;
}

std::string nestedSrcdoc() {
  std::string doc = "<img src=x onerror=alert(1)>";
  for (int i = 0; i < 40; ++i) {
    std::string enc;
    for (char ch : doc) enc += ch == '&' ? "&amp;" : ch == '"' ? "&quot;" : ch == '<' ? "&lt;" : std::string(1, ch);
    // Stopping at half the limit leaves room for the iframe tag around the encoded text, so the
    // document stays under kXSSMarkupMax. Every layer grows, as each '&' becomes five bytes, so
    // the loop may end well before 40 levels.
    if (enc.size() > kXSSMarkupMax / 2) break;
    doc = "<iframe srcdoc=\"" + enc + "\"></iframe>";
  }
  return doc;
}

// Where a closing part is appended, its length is taken off the fill size first: 9 bytes for the
// script end tag, 2 for the quote and bracket. In the script and style shapes at their own limits
// the opening tag counts towards the fill, so the text inside is just under the limit and is not
// refused for its length.
INSTANTIATE_TEST_SUITE_P(
    Shapes, XSSPathological,
    ::testing::Values(Hostile{"unclosed_formatting", fill("", "<b>", kXSSMarkupMax)},
                      Hostile{"unclosed_formatting_with_attributes", fill("", "<i id=1>y</p>", kXSSMarkupMax)},
                      Hostile{"deep_divs", fill("", "<div>", kXSSMarkupMax)},
                      Hostile{"deep_svg", fill("<svg>", "<g>", kXSSMarkupMax)},
                      Hostile{"stray_end_tags", fill("", "<div></x>", kXSSMarkupMax)},
                      Hostile{"table_soup", fill("", "<td><b>", kXSSMarkupMax)},
                      Hostile{"nested_lists", fill("", "<li><ul>", kXSSMarkupMax)},
                      Hostile{"embed_wall", fill("", "<embed>", kXSSMarkupMax)},
                      Hostile{"handlers_with_slow_scripts", handlerWall()},
                      Hostile{"script_parens", fill("<script>", "(", kXSSMarkupMax - 9) + "</script>"},
                      Hostile{"script_at_limit", fill("<script>", "a.", kXSSScriptMax) + "</script>"},
                      Hostile{"style_braces", fill("<style>", "{", kXSSStyleMax) + "</style>"},
                      Hostile{"style_attribute_parens", "<b style=\"" + fill("x:", "(", kXSSStyleMax) + "\">"},
                      Hostile{"base64_uri", "<a href=\"data:text/html;base64," + fill("", "PHNjcmlwdD4=", kXSSBase64Max) +
                                                "\">"},
                      Hostile{"nested_srcdoc", nestedSrcdoc()},
                      Hostile{"percent_layers", fill("", "%25", kXSSMarkupMax)},
                      Hostile{"entity_soup", fill("<a href=\"", "&amp;#x6a;", kXSSMarkupMax - 2) + "\">"},
                      Hostile{"structural_regex", fill("<body ", "a=b ", kXSSMarkupMax)},
                      Hostile{"comments", fill("", "<!--<!--", kXSSMarkupMax)}),
    [](const auto& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace quarn::analyzers
