// Event-handler attribute names: those a current browser knows on elements, documents and
// windows, then those of other and older engines that attack lists still carry.
#include <algorithm>
#include <array>

#include "analyzers/xss/xss_internal.h"

namespace quarn::analyzers {

namespace {

// Answers whether an attribute name is a listed event handler, and hands out the names themselves
// as two read-only spans. Two fixed tables hold the names in lower case. The lookup merges both
// into one sorted vector on its first call and searches that afterwards, so it accepts a name from
// either table. walkXSSAttributes consults it only when its scope sets knownHandlersOnly;
// otherwise a name starting with "on" is enough there.
constexpr std::array<std::string_view, 155> kBrowserHandlers = {
    "onabort", "onafterprint", "onanimationcancel", "onanimationend",
    "onanimationiteration", "onanimationstart", "onappinstalled", "onauxclick",
    "onbeforecopy", "onbeforecut", "onbeforeinput", "onbeforeinstallprompt",
    "onbeforematch", "onbeforepaste", "onbeforeprint", "onbeforetoggle",
    "onbeforeunload", "onbeforexrselect", "onbegin", "onblur",
    "oncancel", "oncanplay", "oncanplaythrough", "onchange",
    "onclick", "onclose", "oncommand", "oncontentvisibilityautostatechange",
    "oncontextlost", "oncontextmenu", "oncontextrestored", "oncopy",
    "oncuechange", "oncut", "ondblclick", "ondevicemotion",
    "ondeviceorientation", "ondeviceorientationabsolute", "ondrag", "ondragend",
    "ondragenter", "ondragleave", "ondragover", "ondragstart",
    "ondrop", "ondurationchange", "onemptied", "onencrypted",
    "onend", "onended", "onenterpictureinpicture", "onerror",
    "onfocus", "onformdata", "onfreeze", "onfullscreenchange",
    "onfullscreenerror", "ongamepadconnected", "ongamepaddisconnected", "ongotpointercapture",
    "onhashchange", "oninput", "oninvalid", "onkeydown",
    "onkeypress", "onkeyup", "onlanguagechange", "onleavepictureinpicture",
    "onload", "onloadeddata", "onloadedmetadata", "onloadstart",
    "onlocation", "onlostpointercapture", "onmessage", "onmessageerror",
    "onmousedown", "onmouseenter", "onmouseleave", "onmousemove",
    "onmouseout", "onmouseover", "onmouseup", "onmousewheel",
    "onoffline", "ononline", "onpagehide", "onpagereveal",
    "onpageshow", "onpageswap", "onpaste", "onpause",
    "onplay", "onplaying", "onpointercancel", "onpointerdown",
    "onpointerenter", "onpointerleave", "onpointerlockchange", "onpointerlockerror",
    "onpointermove", "onpointerout", "onpointerover", "onpointerrawupdate",
    "onpointerup", "onpopstate", "onprerenderingchange", "onprogress",
    "onpromptaction", "onpromptdismiss", "onratechange", "onreadystatechange",
    "onrejectionhandled", "onrepeat", "onreset", "onresize",
    "onresume", "onscroll", "onscrollend", "onscrollsnapchange",
    "onscrollsnapchanging", "onsearch", "onsecuritypolicyviolation", "onseeked",
    "onseeking", "onselect", "onselectionchange", "onselectstart",
    "onslotchange", "onstalled", "onstorage", "onstream",
    "onsubmit", "onsuspend", "ontimeupdate", "ontoggle",
    "ontrack", "ontransitioncancel", "ontransitionend", "ontransitionrun",
    "ontransitionstart", "onunhandledrejection", "onunload", "onvalidationstatuschange",
    "onvisibilitychange", "onvolumechange", "onwaiting", "onwaitingforkey",
    "onwebkitanimationend", "onwebkitanimationiteration", "onwebkitanimationstart", "onwebkitfullscreenchange",
    "onwebkitfullscreenerror", "onwebkittransitionend", "onwheel",
};

// The declared size must follow the entries, here and in the table above. One entry too many does
// not compile, but one too few leaves an empty view at the end, and xssIsKnownHandler would then
// accept an empty name.
constexpr std::array<std::string_view, 46> kOtherEngineHandlers = {
    "onactivate", "onafterscriptexecute", "onafterupdate", "onbeforeactivate",
    "onbeforedeactivate", "onbeforeeditfocus", "onbeforescriptexecute", "onbeforeupdate",
    "onbounce", "oncellchange", "oncontrolselect", "ondataavailable",
    "ondatasetchanged", "ondatasetcomplete", "ondeactivate", "onerrorupdate",
    "onfilterchange", "onfinish", "onfocusin", "onfocusout",
    "onhelp", "onlayoutcomplete", "onlosecapture", "onmove",
    "onmoveend", "onmovestart", "onmozfullscreenchange", "onmozfullscreenerror",
    "onmozpointerlockchange", "onmozpointerlockerror", "onpropertychange", "onresizeend",
    "onresizestart", "onrowenter", "onrowexit", "onrowsdelete",
    "onrowsinserted", "onshow", "onstart", "onsvgload",
    "onsvgunload", "ontouchcancel", "ontouchend", "ontouchmove",
    "ontouchstart", "onzoom",
};

}  // namespace

// The span refers to a table with static storage, so callers may keep it and its views for the
// whole run.
std::span<const std::string_view> xssBrowserHandlerNames() { return kBrowserHandlers; }
std::span<const std::string_view> xssOtherEngineHandlerNames() { return kOtherEngineHandlers; }

// Matching is exact and case-sensitive, so callers must fold and trim first, as walkXSSAttributes
// does with xssLowerTrim: "onclick" is found, "onClick" is not.
bool xssIsKnownHandler(std::string_view name) {
  // Built once, on the first call; the language makes concurrent first calls wait for it. The
  // vector copies only views, whose characters are string literals and never expire.
  static const std::vector<std::string_view> sorted = [] {
    std::vector<std::string_view> v(kBrowserHandlers.begin(), kBrowserHandlers.end());
    v.insert(v.end(), kOtherEngineHandlers.begin(), kOtherEngineHandlers.end());
    // Appending breaks the order even though each table is alphabetical: "onactivate" lands right
    // after "onwheel". The binary search needs one ascending sequence, so the sort must come after
    // both inserts.
    std::sort(v.begin(), v.end());
    return v;
  }();
  // With 201 names this takes about eight comparisons. "onfocusin" is found through the second
  // table, while "onfoo" falls between "onfocusout" and "onformdata" and gives false.
  return std::binary_search(sorted.begin(), sorted.end(), name);
}

}  // namespace quarn::analyzers
