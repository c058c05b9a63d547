#pragma once
// Request and answer bodies for the handlers' own .cpp files; brings in nlohmann-json, so keep
// it out of headers that others include.
#include <initializer_list>
#include <string>
#include <string_view>
#include <utility>

#include <nlohmann/json.hpp>

#include "common/clock.h"
#include "common/error.h"
#include "net/router.h"

namespace quarn::api {

using OrderedJSON = nlohmann::ordered_json;

// Answers status with the document; invalid UTF-8 in a text is replaced instead of throwing.
Status SendDocument(net::Ctx& c, int status, const OrderedJSON& doc);
// The same for a document whose keys are written sorted.
Status SendSortedDocument(net::Ctx& c, int status, const nlohmann::json& doc);

// Reads a JSON object (or null) whose listed keys, where present and not null, are texts.
// False for anything else, as a strict decoder refuses it.
bool DecodeTexts(std::string_view body, std::initializer_list<std::pair<std::string_view, std::string*>> fields);

// RFC 3339 in UTC with the fraction kept, as every answer writes times.
std::string JSONTime(TimePoint t);

}  // namespace quarn::api
