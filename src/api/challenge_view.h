#pragma once
// A per-app rules document as its editor is shown it: the challenge section taken from the
// project when the app has none of its own, and every empty page or block-body template filled
// with its built-in default.
#include <string>
#include <string_view>

namespace quarn::api {

// An app document whose "challenge" is absent, null, empty or not an object takes the project
// document's "challenge" (members then in sorted order); otherwise, or on any failure, the app
// document as it is.
std::string mergeProjectChallenge(std::string_view appDocument, std::string_view projectDocument);

// Every empty template of the "challenge" section gets its built-in default (members then in
// sorted order). The input comes back byte for byte when there is no section, it does not
// decode, or no template was empty.
std::string injectChallengeDefaults(std::string_view document);

}  // namespace quarn::api
