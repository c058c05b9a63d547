#pragma once
// The secrets of a rules document (the challenge provider's secret key, the AES keys of field
// rules and response decryption) as the management API shows them: never in the clear. A read
// answers a fixed mask in their place; a save that sends the mask back keeps the stored value.
// Bundles for the agents carry the stored document and are no business of this file.
#include <string>
#include <string_view>

#include <nlohmann/json_fwd.hpp>

#include "common/error.h"

namespace quarn::api {

inline constexpr std::string_view kSecretMask = "********";

// The document with every secret that is set (neither empty nor null) replaced by kSecretMask.
// A text that holds none, or does not read as JSON, comes back byte for byte.
std::string MaskSecrets(std::string_view document);

// A document sent back after a masked read: each kSecretMask at a secret's place takes the value
// stored at that place, every other byte stays as sent. A path exception or field rule is the
// same place when it keeps its position and its "path" or "field", or else when exactly one
// stored entry has that "path" or "field". Fails, naming the place, when a mask has no stored
// value to stand for (a secret must not be saved as the mask itself).
Result<std::string> RestoreSecrets(std::string_view sent, std::string_view stored);

// Removes the secrets from a parsed document (for audit records).
void DropSecrets(nlohmann::json& document);

}  // namespace quarn::api
