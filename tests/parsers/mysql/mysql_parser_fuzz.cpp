// libFuzzer target: any text either parses into well-formed trees or is refused, without
// crashing, leaking or overflowing the stack.
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "parsers/mysql/parser.h"
#include "parsers/mysql/walk.h"

namespace {

class Check : public quarn::parsers::mysql::Visitor {
 public:
  std::pair<quarn::parsers::mysql::Node*, bool> Enter(quarn::parsers::mysql::Node* n) override {
    for (auto* c : n->Children()) {
      if (c == nullptr) std::abort();
    }
    ++nodes;
    return {n, false};
  }
  std::pair<quarn::parsers::mysql::Node*, bool> Leave(quarn::parsers::mysql::Node* n) override { return {n, true}; }
  size_t nodes = 0;
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using quarn::parsers::mysql::Grammar;
  // reused, as the pool does; the scan's parser reads the other dialects' forms too
  static quarn::parsers::mysql::Parser mysql(Grammar::MySQL), anyDialect(Grammar::AnyDialect);
  std::string_view text(reinterpret_cast<const char*>(data), size);
  for (auto* parser : {&mysql, &anyDialect}) {
    auto out = parser->Parse(text);
    if (out.ok() == out.statements.empty()) std::abort();  // ok exactly when there are statements
    Check check;
    for (auto* s : out.statements) quarn::parsers::mysql::Walk(s, check);
  }
  return 0;
}
