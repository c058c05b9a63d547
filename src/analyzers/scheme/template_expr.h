#pragma once
// Shared by the code-payload analyzers: does a template expression reach for anything that can
// run code or read internals, or does it only print a value ("{{ user.name }}", "{% for x in y %}")?
#include <string_view>

namespace quarn::analyzers {

// expr is the text between the delimiters. Active when it holds a double underscore or names an
// object, attribute or callable that template-injection payloads reach for (self, config,
// request, import, getattr, system, popen, getRuntime, ...), in any letter case, also inside quotes.
bool TemplateExprIsActive(std::string_view expr);

// The same test over every closed span of text between open and close ("{{" and "}}"), left to
// right; an unclosed span does not count.
bool AnyTemplateSpanIsActive(std::string_view text, std::string_view open, std::string_view close);

}  // namespace quarn::analyzers
