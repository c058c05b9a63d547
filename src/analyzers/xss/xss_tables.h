#pragma once
// The XSS analyzer's fixed name tables (generated into xss_tables_gen.cpp).
#include <array>
#include <string_view>

namespace quarn::analyzers::xss_tables {

struct EntityReplacement {
  std::string_view Reference;
  std::string_view Replacement;
};

// A name with its flag; a lookup that reads the flag treats false as absent.
struct NameFlag {
  std::string_view Name;
  bool Flag;
};

extern const std::array<std::string_view, 15> xssDangerousTags;
extern const std::array<std::string_view, 11> xssConditionalTags;
extern const std::array<std::string_view, 14> xssURIAttributes;
extern const std::array<std::string_view, 7> xssDangerousAttributes;
extern const std::array<EntityReplacement, 48> xssEntityReplacements;
extern const std::array<NameFlag, 31> jsDangerousCalls;
extern const std::array<NameFlag, 22> jsSinks;
extern const std::array<NameFlag, 3> jsFunctionConstructors;
extern const std::array<std::string_view, 14> cssDangerousPatterns;

}  // namespace quarn::analyzers::xss_tables
