// The JavaScript browser check: full page, adaptive first stage and the fragment for an
// operator's own page.
#include "engine/challenge/challenge_pages.h"
#include "engine/challenge/page_frame.h"

namespace quarn::engine {
namespace {

// The script depends on the ids st and ok: it hides the first and shows the second after 900 ms,
// just as the .9s fill of the bar ends. Change the two times together.
constexpr std::string_view kJSPageStyle = R"css(.bar{height:6px;margin:18px 0 14px;border-radius:999px;background:#1f2937;overflow:hidden}
.bar span{display:block;height:100%;width:0;background:#14b8a6;border-radius:999px;animation:fill .9s ease-out forwards}
@keyframes fill{to{width:100%}}
#st{color:#94a3b8;font-size:14px;margin:0}
#ok{display:none;color:#14b8a6;font-weight:600;font-size:14px;margin:0}
)css";

// Runs the signal tests, then posts nonce|proof and the headless flag. The codes and their
// meaning are what the server-side proof check expects.
constexpr std::string_view kBrowserCheckBody = R"js(var h=0,s=[];
try{
var n=navigator,w=window,ua=String(n.userAgent||"");
if(n.webdriver===true){h=1;s.push("wd");}
if(/Chrome/.test(ua)&&!w.chrome){h=1;s.push("nc");}
if(!/Firefox/.test(ua)&&n.plugins&&n.plugins.length===0){h=1;s.push("np");}
if(!n.languages||n.languages.length===0){h=1;s.push("nl");}
if(screen.width===0||screen.height===0||w.outerWidth===0){h=1;s.push("sd");}
var g=["__webdriver_evaluate","__selenium_evaluate","__webdriver_script_fn","__driver_evaluate","_selenium","callSelenium","__nightmareClass","callPhantom","_phantom","__phantomas"];
for(var i=0;i<g.length;i++){if(typeof w[g[i]]!=="undefined"){h=1;s.push("au");break;}}
try{
var c=document.createElement("canvas");c.width=100;c.height=28;
var x=c.getContext("2d");x.fillStyle="#f00";x.fillRect(0,0,100,28);
x.fillStyle="#069";x.font="12px sans-serif";x.fillText("Quarn",4,18);
var d=c.toDataURL();
if(!d||d==="data:,"||d.length<100){h=1;s.push("cf");}
}catch(e){s.push("ce");}
var gc=document.createElement("canvas");
var gl=gc.getContext("webgl")||gc.getContext("experimental-webgl");
if(gl){var di=gl.getExtension("WEBGL_debug_renderer_info");
if(di){var v=String(gl.getParameter(di.UNMASKED_VENDOR_WEBGL)||"");
if(/swiftshader|llvmpipe|softpipe/i.test(v)){h=1;s.push("sw");}}}
}catch(e){s.push("ex");}
var p=btoa(unescape(encodeURIComponent(t+":"+Date.now()+":b:"+s.join(","))));
document.getElementById("tk").value=t+"|"+p;
document.getElementById("hl").value=h?"1":"0";
setTimeout(function(){
var st=document.getElementById("st"),ok=document.getElementById("ok");
if(st)st.style.display="none";
if(ok)ok.style.display="block";
document.getElementById("f").submit();
},900);
)js";

// Wraps the check in a function called at once, so t, h, s and the other variables do not become
// globals, which matters when the fragment runs inside an operator's page. The declaration of t
// has to come before the body, which puts the nonce both in front of the "|" and inside the proof.
std::string browserCheckScript(std::string_view nonce) {
  std::string out = "(function(){\nvar t=";
  out += pages::JSString(nonce);
  out += ";\n";
  out += kBrowserCheckBody;
  out += "})();\n";
  return out;
}

// The ids f, tk and hl are what the script looks up, while the names token, redirect and hless are
// what gets posted. The token stays empty until the script has run.
std::string hiddenForm(std::string_view returnPath, bool adaptive) {
  std::string out = "<form id=\"f\" method=\"POST\" action=\"";
  out += kChallengeVerifyPath;
  out += "\" style=\"display:none\">\n<input type=\"hidden\" name=\"token\" id=\"tk\" value=\"\">\n";
  out += "<input type=\"hidden\" name=\"redirect\" value=\"";
  // The empty path is replaced first, then the result is escaped: "/a?x=1&y=2" is written with
  // &amp; and the browser posts the original text back.
  out += pages::EscapeAttr(pages::ReturnPathOrRoot(returnPath));
  out += "\">\n<input type=\"hidden\" name=\"hless\" id=\"hl\" value=\"0\">\n";
  // This field is the only difference between the two forms.
  if (adaptive) out += "<input type=\"hidden\" name=\"ct\" value=\"adaptive\">\n";
  out += "</form>\n";
  return out;
}

// Both full pages come from here; adaptive changes just the closing message and the extra form
// field.
std::string jsPage(std::string_view returnPath, std::string_view nonce, bool adaptive) {
  pages::Frame frame;
  frame.extraStyle = kJSPageStyle;
  frame.body = R"html(<div class="badge">Verifying your browser</div>
<h1>Security Check</h1>
<p>Please wait while we verify your browser environment. This process is automatic and usually takes less than a second.</p>
<div class="bar"><span></span></div>
<p id="st">Checking browser environment…</p>
)html";
  frame.body += adaptive ? "<p id=\"ok\">✓ Verified — loading challenge…</p>\n"
                         : "<p id=\"ok\">✓ Verified — redirecting you now…</p>\n";
  frame.body += hiddenForm(returnPath, adaptive);
  // RenderFrame places the script after the body, so the form exists by the time the script looks
  // for it.
  frame.script = browserCheckScript(nonce);
  return pages::RenderFrame(frame);
}

}  // namespace

std::string BuildJSChallengePage(std::string_view returnPath, std::string_view nonce) {
  return jsPage(returnPath, nonce, false);
}

std::string BuildAdaptiveJSChallengePage(std::string_view returnPath, std::string_view nonce) {
  return jsPage(returnPath, nonce, true);
}

// Returns only the form and the script, without frame or style. The form has to come first,
// because the script fills it while the page is still being parsed. The status lines st and ok are
// not included; the script tests for them before use, so it still submits after its delay.
std::string BuildJSChallengeInject(std::string_view returnPath, std::string_view nonce) {
  std::string out = hiddenForm(returnPath, false);
  out += "<script>\n";
  out += browserCheckScript(nonce);
  out += "</script>\n";
  return out;
}

}  // namespace quarn::engine
