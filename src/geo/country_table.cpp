/*
 * Answers questions about country codes from two parallel arrays, one of sorted codes and one of
 * names. Nothing here changes the arrays, and each list or map handed out is a copy.
 */
#include "geo/country_table.h"

#include <algorithm>

#include "common/unicode.h"
#include "geo/country_table_data.h"

namespace quarn::geo {

namespace {

// The codes are sorted, so a binary search stands in for a map.
const std::string_view* findCode(std::string_view code) {
  auto it = std::lower_bound(countryCodes.begin(), countryCodes.end(), code);
  // lower_bound gives the first code not less than the wanted one, which may be a different code,
  // hence the comparison.
  if (it == countryCodes.end() || *it != code) return nullptr;
  return &*it;
}

}  // namespace

bool ValidCountryCode(std::string_view code) {
  if (code.size() != 2) return false;
  // Trimming comes after the length check, so " d" gets this far and is looked up as "D".
  std::string upper = common::ToUpperASCII(common::TrimSpace(code));
  return findCode(upper) != nullptr;
}

std::string CountryName(std::string_view code) {
  if (code.empty() || code == "\u2014") return {};
  const std::string_view* at = findCode(code);
  if (at == nullptr) return {};
  // The code's position is also its name's index, so both arrays must keep the same order.
  return std::string(countryNames[static_cast<size_t>(at - countryCodes.data())]);
}

std::vector<std::string> AllCountryCodes() { return {countryCodes.begin(), countryCodes.end()}; }

std::map<std::string, std::string> CountryCodesWithNames() {
  std::map<std::string, std::string> out;
  for (size_t i = 0; i < countryCodes.size(); ++i) out.emplace(countryCodes[i], countryNames[i]);
  return out;
}

}  // namespace quarn::geo
