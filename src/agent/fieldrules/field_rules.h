#pragma once
// Field rules of the inline proxy: decrypt, encrypt or mask single fields of form, JSON and
// multipart request bodies, and decrypt response bodies or JSON response fields, with
// AES-256-GCM (a 12-byte nonce followed by the sealed value, base64-encoded).
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "common/error.h"
#include "engine/rules/rules_document.h"

namespace quarn::agent {

using engine::PathExceptionConfig;
using engine::PathFieldRule;
using engine::ResponseFieldRule;

// Rules of the first enabled exception with field rules that matches the target, filtered by
// method.
std::vector<PathFieldRule> fieldRulesForRequest(const std::vector<PathExceptionConfig>& exceptions,
                                                std::string_view target, std::string_view method);
std::vector<PathFieldRule> onlyDecryptRules(const std::vector<PathFieldRule>& rules);
std::vector<PathFieldRule> onlyEncryptRules(const std::vector<PathFieldRule>& rules);

struct BodyAndType {
  std::string body;
  std::string contentType;
};

// Applies every rule whose action is not "mask"; never fails (a body that cannot be processed
// is returned unchanged; a rule failing on one field is logged and leaves that field).
BodyAndType applyBodyFieldRules(std::string_view body, std::string_view contentType, std::string_view kind,
                                const std::vector<PathFieldRule>& rules);
std::string applyMaskToBodyPreview(std::string_view preview, std::string_view kind,
                                   const std::vector<PathFieldRule>& rules);

std::string responseDecryptKeyForURI(const std::vector<PathExceptionConfig>& exceptions, std::string_view target);
Result<std::string> decryptResponseBody(std::string_view body, std::string_view keyHex);
std::vector<ResponseFieldRule> responseFieldRulesForURI(const std::vector<PathExceptionConfig>& exceptions,
                                                        std::string_view target);
Result<std::string> decryptResponseJSONFields(std::string_view body, const std::vector<ResponseFieldRule>& rules);

// Lower-level operations.
Result<std::string> aesKeyFromHex(std::string_view hex);
Result<std::string> aesGCMEncrypt(std::string_view key, std::string_view plain);
Result<std::string> aesGCMDecrypt(std::string_view key, std::string_view data);
// Standard base64, else URL-safe base64 with padding; nullopt-like failure as second=false.
std::pair<std::string, bool> aesDecryptBase64String(std::string_view text, std::string_view key);
Result<std::string> applyFieldRuleValue(std::string_view value, const PathFieldRule& rule);
bool fieldRuleMatchesSource(std::string_view kind, const PathFieldRule& rule);
BodyAndType applyFieldRulesURLEncoded(std::string_view body, std::string_view contentType,
                                      const std::vector<PathFieldRule>& rules);
BodyAndType applyFieldRulesJSON(std::string_view body, std::string_view contentType,
                                const std::vector<PathFieldRule>& rules);
BodyAndType applyFieldRulesMultipart(std::string_view body, std::string_view contentType,
                                     const std::vector<PathFieldRule>& rules);

}  // namespace quarn::agent
