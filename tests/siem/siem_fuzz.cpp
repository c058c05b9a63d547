// libFuzzer target: request texts through the summaries, match sources and the event encoder.
#include <cstddef>
#include <cstdint>
#include <string>

#include "siem/siem.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string text(reinterpret_cast<const char*>(data), size);
  size_t cut = text.find('\n');
  std::string first = text.substr(0, cut);
  // Without a newline, cut is npos and cut + 1 wraps to 0, so an unguarded substr would return the
  // whole text again instead of an empty rest.
  std::string rest = cut == std::string::npos ? std::string() : text.substr(cut + 1);
  quarn::domain::IncomingRequest req;
  // A method such as GET would give an empty body summary and leave the masking code unreached.
  req.Method = "POST";
  req.URI = first;
  req.Body = rest;
  req.Headers = {{"Referer", {first}}, {"cookie", {rest, first}}, {"User-Agent", {rest}}};
  auto e = quarn::siem::NewEventForRequest(req);
  e.BodyInjectionFields = quarn::siem::BodyInjectionFieldsForLog(req.Body, req.Method);
  e.HeaderInjectionFields = quarn::siem::HeaderInjectionFieldsForLog(req.Headers);
  e.MatchSource = quarn::siem::guessMatchSource(req, e.BodyInjectionFields, e.HeaderInjectionFields);
  // The raw rest reaches the parser here, including shapes that the header summary would not
  // produce.
  e.MatchDetail = quarn::siem::matchSourceFromHeaderFields(rest);
  (void)quarn::siem::EncodeEvent(e);
  return 0;
}
