#pragma once
// The fixed table of 195 country codes with their English names.
#include <map>
#include <string>
#include <string_view>
#include <vector>

namespace quarn::geo {

// Exactly two bytes, then trimmed and upper-cased, and in the table: "de" yes, " de" no.
bool ValidCountryCode(std::string_view code);
// The English name of an exact code; empty for an unknown code, "" and the dashboards' "—".
std::string CountryName(std::string_view code);
// Every code, ascending.
std::vector<std::string> AllCountryCodes();
// A fresh copy of the table; the caller may change it.
std::map<std::string, std::string> CountryCodesWithNames();

}  // namespace quarn::geo
