#pragma once
// Pieces shared by the challenge pages: escaping, the dark card frame, logo and footer.
#include <string>
#include <string_view>

namespace quarn::engine::pages {

// For text inside a double- or single-quoted HTML attribute (and element text).
std::string EscapeAttr(std::string_view text);
// A double-quoted JavaScript string literal that is also safe inside a <script> element.
std::string JSString(std::string_view text);
// An empty return path means the site's root.
std::string_view ReturnPathOrRoot(std::string_view returnPath);

struct Frame {
  std::string_view title = "Security Check — Quarn";
  std::string_view extraStyle;  // page-specific rules
  std::string_view headExtra;   // e.g. a provider's widget script
  std::string body;             // inside the card, above the footer
  std::string script;           // after the card
};

std::string RenderFrame(const Frame& frame);

}  // namespace quarn::engine::pages
