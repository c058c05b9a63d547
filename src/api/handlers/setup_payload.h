#pragma once
// The wizard's flat configuration document: its fields, their defaults, the configuration keys
// they come from and go to, and the file save-config writes.
#include <string>

#include <nlohmann/json.hpp>

#include "common/error.h"
#include "config/config.h"

namespace quarn::api::setup {

using Payload = nlohmann::ordered_json;

// Every field, in order, with its default ("jwt_secret" fresh random hex on every call).
Result<Payload> DefaultPayload();
// The loaded configuration as a payload; the three secrets are left empty.
Payload PayloadFromConfig(const config::Config& cfg);
// Reads a request body: every field present with its type (missing ones zero, false or empty),
// unknown keys ignored. A body that is no object or a field of another type is an error.
Result<Payload> DecodePayload(std::string_view body);
// Trims every text except the two passwords.
Payload normalized(Payload p);
// The checks made before saving; the first failure's message.
std::optional<std::string> validateConfigPayload(const Payload& p);
// The configuration file's text.
std::string ConfigYAML(const Payload& p);

}  // namespace quarn::api::setup
