// The click puzzle as a full page, as the adaptive second stage, and as a widget.
#include "engine/challenge/challenge_pages.h"
#include "engine/challenge/click_puzzle.h"
#include "engine/challenge/page_frame.h"

namespace quarn::engine {
namespace {

// The .ck tick stays hidden until puzzleScript adds the class sel to a cell, so the class names
// here, in cellsMarkup and in the script have to change together.
constexpr std::string_view kPageStyle = R"css(.ins{margin:0 0 12px;color:#e2e8f0;font-size:15px}
.ins b{color:#14b8a6}
.grid{display:grid;grid-template-columns:repeat(3,86px);gap:10px;justify-content:center}
.cell{position:relative;width:86px;height:86px;border:2px solid #1f2937;border-radius:10px;background:#0f172a;cursor:pointer;display:flex;align-items:center;justify-content:center;user-select:none}
.cell svg{width:60px;height:60px;pointer-events:none}
.cell .ck{display:none;position:absolute;top:4px;right:6px;color:#14b8a6;font-weight:700;font-size:16px}
.cell.sel{border-color:#14b8a6;background:rgba(20,184,166,.12)}
.cell.sel .ck{display:block}
)css";

// Each rule starts with .quarn-puzzle so that generic names such as .grid and .btn do not restyle
// the page the widget is placed in. Unlike kPageStyle it also has rules for .err and .btn, because
// the widget is not wrapped by RenderFrame.
constexpr std::string_view kWidgetStyle = R"css(.quarn-puzzle{text-align:center;font-family:-apple-system,BlinkMacSystemFont,"Segoe UI",Roboto,Helvetica,Arial,sans-serif}
.quarn-puzzle .err{margin:0 0 12px;padding:10px 12px;border-radius:8px;background:rgba(239,68,68,.12);border:1px solid rgba(239,68,68,.4);color:#fca5a5;font-size:14px}
.quarn-puzzle .ins{margin:0 0 12px;font-size:15px}
.quarn-puzzle .ins b{color:#14b8a6}
.quarn-puzzle .grid{display:grid;grid-template-columns:repeat(3,82px);gap:8px;justify-content:center}
.quarn-puzzle .cell{position:relative;width:82px;height:82px;border:2px solid #334155;border-radius:10px;background:#0f172a;cursor:pointer;display:flex;align-items:center;justify-content:center;user-select:none;box-sizing:border-box}
.quarn-puzzle .cell svg{width:56px;height:56px;pointer-events:none}
.quarn-puzzle .cell .ck{display:none;position:absolute;top:3px;right:6px;color:#14b8a6;font-weight:700;font-size:15px}
.quarn-puzzle .cell.sel{border-color:#14b8a6;background:rgba(20,184,166,.12)}
.quarn-puzzle .cell.sel .ck{display:block}
.quarn-puzzle .btn{display:inline-block;margin-top:14px;padding:10px 22px;border:0;border-radius:8px;background:#14b8a6;color:#042f2e;font-weight:700;font-size:15px;cursor:pointer}
)css";

// Looks the name up by exact match in kPuzzleColors; a name not found there gets a fixed fallback
// fill, so the cell still shows a shape.
std::string_view fillOf(std::string_view color) {
  for (const auto& c : kPuzzleColors) {
    if (c.Name == color) return c.Fill;
  }
  return "#94a3b8";
}

// Coordinates are for the 60 by 60 viewBox that cellsMarkup opens. The square, for example, starts
// at 9 and is 42 wide, so it ends at 51 and leaves 9 units on either side. A shape that needs more
// room would be cut off at the edge of the cell.
std::string shapeElement(std::string_view shape, std::string_view fill) {
  std::string f = "fill=\"" + std::string(fill) + "\"";
  if (shape == "circle") return "<circle cx=\"30\" cy=\"30\" r=\"22\" " + f + "/>";
  if (shape == "square") return "<rect x=\"9\" y=\"9\" width=\"42\" height=\"42\" rx=\"5\" " + f + "/>";
  if (shape == "triangle") return "<polygon points=\"30,6 54,54 6,54\" " + f + "/>";
  // The star is also the fallback: a shape name that matches none of the above is drawn this way
  // and raises no error.
  return "<polygon points=\"30,5 36,22 54,22 40,33 45,50 30,40 15,50 20,33 6,22 24,22\" " + f + "/>";
}

// Draws the cells in the order of puzzle.Cells, and the index written to data-idx is what the
// browser sends back for a selected cell. Reordering the cells here without keeping their indexes
// would make the posted numbers point at other cells.
std::string cellsMarkup(const ClickPuzzle& puzzle) {
  std::string out = "<div class=\"grid\">\n";
  for (int i = 0; i < kPuzzleCells; ++i) {
    const auto& cell = puzzle.Cells[i];
    out += "<div class=\"cell\" data-idx=\"" + std::to_string(i) + "\">";
    out += "<svg viewBox=\"0 0 60 60\" xmlns=\"http://www.w3.org/2000/svg\">";
    out += shapeElement(cell.Shape, fillOf(cell.Color));
    out += "</svg><div class=\"ck\">&#10003;</div></div>\n";
  }
  out += "</div>\n";
  return out;
}

// An empty message gives no markup, so a first visit shows no empty red box.
std::string errorBlock(std::string_view message) {
  if (message.empty()) return {};
  return "<div class=\"err\">" + std::string(message) + "</div>\n";
}

std::string instruction(const ClickPuzzle& puzzle) {
  return "<p class=\"ins\">Select all <b>" + pages::EscapeAttr(puzzle.Label) + "</b></p>\n";
}

// The token and signature travel through the browser in hidden fields and come back with the
// answer. The ids f and cl are how puzzleScript finds the form and the field to fill, so they must
// match the script.
std::string puzzleForm(const ClickPuzzle& puzzle, std::string_view returnPath, std::string_view extraFields) {
  std::string out = "<form id=\"f\" method=\"POST\" action=\"";
  out += kChallengeVerifyPath;
  out += "\">\n<input type=\"hidden\" name=\"token\" value=\"" + pages::EscapeAttr(puzzle.Token) + "\">\n";
  out += "<input type=\"hidden\" name=\"sig\" value=\"" + pages::EscapeAttr(puzzle.Signature) + "\">\n";
  // Left empty here; the submit handler in puzzleScript writes the selected indexes into it just
  // before the form is sent.
  out += "<input type=\"hidden\" name=\"clicked\" id=\"cl\" value=\"\">\n";
  out += "<input type=\"hidden\" name=\"redirect\" value=\"" +
         pages::EscapeAttr(pages::ReturnPathOrRoot(returnPath)) + "\">\n";
  // Ready-made input elements from the caller, placed before the closing form tag so that they are
  // posted with the rest. An empty view adds nothing.
  out += extraFields;
  out += "<button type=\"submit\" class=\"btn\" id=\"sb\">Verify &rarr;</button>\n</form>\n";
  return out;
}

// cellSelector picks the cells this script owns: every cell on a page, only the widget's
// cells on an operator's page.
std::string puzzleScript(std::string_view cellSelector) {
  // The function wrapper keeps sel and cells out of the global scope of the surrounding page. The
  // selector is pasted into a double-quoted JavaScript string as it is, so it must not contain a
  // double quote or a backslash.
  std::string out = "(function(){\nvar sel={};\nvar cells=document.querySelectorAll(\"";
  out += cellSelector;
  // This text begins by closing the string and the querySelectorAll call opened above. A second
  // click on a cell removes its index from sel again, and the indexes are sorted as numbers, so
  // click order does not matter: clicking 7, 0, 3 and then 7 again posts "0,3".
  out += R"js(");
for(var i=0;i<cells.length;i++){(function(c){
c.addEventListener("click",function(){
var k=c.getAttribute("data-idx");
if(sel[k]){delete sel[k];c.classList.remove("sel");}else{sel[k]=true;c.classList.add("sel");}
});})(cells[i]);}
document.getElementById("f").addEventListener("submit",function(){
var ks=Object.keys(sel).map(Number).sort(function(a,b){return a-b;});
document.getElementById("cl").value=ks.join(",");
});
})();
)js";
  return out;
}

// Shared by the plain and the adaptive page, which differ only in extraFields. The script looks up
// the cells and the form as soon as it runs, so it goes into frame.script, which is placed after
// the card.
std::string clickPage(const ClickPuzzle& puzzle, std::string_view returnPath, std::string_view errorMessage,
                      std::string_view extraFields) {
  pages::Frame frame;
  frame.extraStyle = kPageStyle;
  frame.body = "<h1>Security Check</h1>\n<p>Select the images matching the description below to continue.</p>\n"
               "<div class=\"divider\"></div>\n";
  frame.body += errorBlock(errorMessage);
  frame.body += instruction(puzzle);
  frame.body += cellsMarkup(puzzle);
  frame.body += puzzleForm(puzzle, returnPath, extraFields);
  frame.script = puzzleScript(".cell");
  return pages::RenderFrame(frame);
}

// Posted along with the answer, these two fields set a second-stage submission apart from one sent
// by the plain click page.
constexpr std::string_view kAdaptiveStageFields =
    "<input type=\"hidden\" name=\"ct\" value=\"adaptive\">\n<input type=\"hidden\" name=\"stage\" value=\"2\">\n";

}  // namespace

// Every call generates a new puzzle, so showing the page again after an error also changes the
// puzzle. If generation fails, its error is returned and no page is built.
Result<std::string> BuildClickChallengePage(std::string_view secret, std::string_view returnPath,
                                            std::string_view errorMessage, const ChallengeEnv& env) {
  auto puzzle = GenerateClickPuzzleToken(secret, env);
  if (!puzzle) return Fail(puzzle.error());
  return clickPage(*puzzle, returnPath, errorMessage, {});
}

Result<std::string> BuildAdaptiveClickChallengePage(std::string_view secret, std::string_view returnPath,
                                                    std::string_view errorMessage, const ChallengeEnv& env) {
  auto puzzle = GenerateClickPuzzleToken(secret, env);
  if (!puzzle) return Fail(puzzle.error());
  return clickPage(*puzzle, returnPath, errorMessage, kAdaptiveStageFields);
}

// Returns a fragment, not a whole document: style, markup and script in one string, for embedding
// in another page. The caller supplies extraFields and so decides what is posted besides the
// puzzle's own fields.
Result<std::string> BuildClickPuzzleWidget(std::string_view secret, std::string_view returnPath,
                                           std::string_view errorMessage, std::string_view extraFields,
                                           const ChallengeEnv& env) {
  auto puzzle = GenerateClickPuzzleToken(secret, env);
  if (!puzzle) return Fail(puzzle.error());
  std::string out = "<style>\n";
  out += kWidgetStyle;
  out += "</style>\n<div class=\"quarn-puzzle\">\n";
  out += errorBlock(errorMessage);
  out += instruction(*puzzle);
  out += cellsMarkup(*puzzle);
  out += puzzleForm(*puzzle, returnPath, extraFields);
  out += "</div>\n<script>\n";
  // Comes after the markup because the script searches for its elements immediately; placed
  // earlier it would find no cells and no form.
  out += puzzleScript(".quarn-puzzle .cell");
  out += "</script>\n";
  return out;
}

}  // namespace quarn::engine
