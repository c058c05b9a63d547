/*
 * Checks how JSON text is read with its original bytes kept, and how secrets in a stored
 * configuration are hidden and brought back. The first tests cover the reader and the compacting
 * that the byte-exact comparisons depend on. The later ones share kStored and follow its path:
 * masked for display, sent back with the masks in it, and restored from the stored text. The last
 * test takes the same document through the rule parser into an audit summary, which must carry
 * none of the secrets.
 */
#include "api/secret_mask.h"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "api/config_meta.h"
#include "api/raw_json.h"
#include "engine/document/rules_parse.h"

namespace quarn::api {
namespace {

TEST(RawJSONTest, ReadsWhatJSONAllowsAndRefusesTheRest) {
  // Raw literals such as R"("\x")" pass the backslash on to the JSON reader, while ordinary ones
  // such as "\"a\tb\"" put the real byte into the text. Changing the kind of literal changes what
  // a row tests.
  struct Case {
    const char* text;
    bool ok;
  } cases[] = {
      {R"( {"a": [1, -2.5e+3, true, false, null, "x\u00e9\ud83d\ude00"]} )", true},
      {R"("plain")", true},
      {"0", true},
      {R"({"a":1,})", false},
      {R"({"a" 1})", false},
      {"[1 2]", false},
      {"01", false},
      {"1.", false},
      {"-", false},
      {"tru", false},
      {"\"a\tb\"", false},            // raw control character
      {"\"\xff\"", false},            // not UTF-8
      {R"("\x")", false},             // unknown escape
      {R"({"a":1} {"b":2})", false},  // two values
      {"", false},
  };
  for (const auto& c : cases) EXPECT_EQ(ReadRawJSON(c.text).has_value(), c.ok) << c.text;

  // 600 brackets opened and 600 closed are well-formed JSON, so the refusal can only come from the
  // nesting depth.
  std::string deep(600, '[');
  deep += std::string(600, ']');
  EXPECT_FALSE(ReadRawJSON(deep)) << "nesting is bounded";
}

TEST(RawJSONTest, RemembersSpansDecodedTextsAndDuplicates) {
  std::string text = R"({"k\u0065y" : "v\"1", "KEY": 2, "key": [ 1.50 ]})";
  auto doc = ReadRawJSON(text);
  ASSERT_TRUE(doc) << doc.error().message;
  ASSERT_EQ(doc->members.size(), 3u);
  EXPECT_EQ(doc->members[0].first, "key");
  // text is the decoded value; Bytes cuts the original spelling, with quotes and backslash, out of
  // the source, so it must be given the same string that was parsed.
  EXPECT_EQ(doc->members[0].second.text, "v\"1");
  EXPECT_EQ(doc->members[0].second.Bytes(text), R"("v\"1")");
  EXPECT_EQ(LastMember(*doc, "key", false)->Bytes(text), "[ 1.50 ]");
  // Here the last argument ignores case: all three members match "Key" and the last one wins. With
  // false none matches, and the result is a null pointer.
  EXPECT_EQ(LastMember(*doc, "Key", true)->Bytes(text), "[ 1.50 ]");
  EXPECT_EQ(LastMember(*doc, "Key", false), nullptr);
}

TEST(RawJSONTest, CompactingDropsOnlyTheSpaceBetweenTokens) {
  // The spaces inside "a b" and after the escaped quote belong to strings and stay. Numbers are
  // copied as written, so 1.50 does not become 1.5.
  auto out = CompactJSON("{ \"a b\" :\n [ 1.50 , \"\\\" x \" ] ,\t\"z\": 1e3 }");
  ASSERT_TRUE(out) << out.error().message;
  EXPECT_EQ(*out, R"({"a b":[1.50,"\" x "],"z":1e3})");
  EXPECT_FALSE(CompactJSON("{\"a\": }"));
}

// A stored document as PostgreSQL answers it, every kind of secret set.
const std::string kStored =
    R"({"challenge": {"type": "turnstile", "secret_key": "turnstile-secret", "site_key": "public"}, )"
    R"("path_exceptions": [{"path": "/login", "response_decrypt_aes": "RDA0", "field_rules": [)"
    R"({"field": "card", "action": "encrypt_aes", "aes_key": "AK00"}, {"field": "pin", "action": "mask"}], )"
    R"("response_field_rules": [{"field": "token", "action": "decrypt_aes", "AES_Key": "RFA0"}]}, )"
    R"({"path": "/api", "field_rules": [{"field": "card", "aes_key": "AK10"}]}], "thresholds": {"block": 1.50}})";

TEST(SecretMaskTest, ReadsShowEverySecretAsTheMaskAndNothingElseChanges) {
  std::string masked = MaskSecrets(kStored);
  // These texts occur nowhere else in kStored, so a plain search tells whether one got through.
  for (const char* secret : {"turnstile-secret", "RDA0", "AK00", "RFA0", "AK10"}) {
    EXPECT_EQ(masked.find(secret), std::string::npos) << secret;
  }
  EXPECT_NE(masked.find(R"("site_key": "public")"), std::string::npos);
  EXPECT_NE(masked.find(R"({"block": 1.50})"), std::string::npos) << "numbers keep their bytes";
  EXPECT_NE(masked.find(R"("AES_Key": "********")"), std::string::npos) << "keys match regardless of case";

  // Nothing to hide, or not JSON at all: the text as it is.
  for (std::string text : {std::string(R"({"challenge": {"secret_key": ""}, "x": 1.0})"),
                           std::string(R"({"challenge": {"secret_key": null}})"), std::string("not json"),
                           std::string(R"({"secret_key": "top-level is no secret place"})")}) {
    // An empty or null secret is left visible as such, so a reader can tell it from one that is
    // set. A secret_key outside the challenge object is not masked.
    EXPECT_EQ(MaskSecrets(text), text);
  }
  // Duplicates are all hidden, not only the one a decoder keeps.
  EXPECT_EQ(MaskSecrets(R"({"challenge":{"secret_key":"a","SECRET_KEY":"b"},"challenge":{"secret_key":"c"}})"),
            R"({"challenge":{"secret_key":"********","SECRET_KEY":"********"},"challenge":{"secret_key":"********"}})");
}

TEST(SecretMaskTest, SavingTheMaskBackKeepsTheStoredValues) {
  // The full round trip: since masking swaps nothing but the secret values, putting them back must
  // give the stored text byte for byte, spacing included.
  auto back = RestoreSecrets(MaskSecrets(kStored), kStored);
  ASSERT_TRUE(back) << back.error().message;
  EXPECT_EQ(*back, kStored);

  // A new value replaces the stored one; a document without masks passes byte for byte.
  std::string changed = R"({"challenge": {"secret_key": "new-secret"}})";
  // The sent document has no path_exceptions, and the stored ones do not come back: restoring
  // fills in masks and merges nothing else.
  EXPECT_EQ(*RestoreSecrets(changed, kStored), changed);
}

TEST(SecretMaskTest, EntriesAreFoundByPositionAndIdentity) {
  // kStored has /login first and /api second, both with a "card" rule. In the first case /api
  // arrives at position 0, where /login is stored, so the path decides and it gets AK10, not AK00.
  // The renamed exception matches by position alone, which is not enough to hand it RDA0.
  struct Case {
    const char* name;
    std::string sent;
    std::string want;  // empty: refused
  } cases[] = {
      {"an exception moved ahead keeps its own key",
       R"({"path_exceptions":[{"path":"/api","field_rules":[{"field":"card","aes_key":"********"}]}]})",
       R"({"path_exceptions":[{"path":"/api","field_rules":[{"field":"card","aes_key":"AK10"}]}]})"},
      {"a rule moved within its exception keeps its key",
       R"({"path_exceptions":[{"path":"/login","field_rules":[{"field":"x"},{"field":"card","aes_key":"********"}]}]})",
       R"({"path_exceptions":[{"path":"/login","field_rules":[{"field":"x"},{"field":"card","aes_key":"AK00"}]}]})"},
      {"a renamed exception at its place is no longer the same", 
       R"({"path_exceptions":[{"path":"/other","response_decrypt_aes":"********"}]})", ""},
      {"a mask where nothing was stored", R"({"path_exceptions":[{},{},{"response_decrypt_aes":"********"}]})", ""},
      {"a mask for a new rule", R"({"path_exceptions":[{"path":"/login","field_rules":[{"field":"new","aes_key":"********"}]}]})",
       ""},
      {"the challenge secret", R"({"challenge":{"Secret_Key":"********"}})", R"({"challenge":{"Secret_Key":"turnstile-secret"}})"},
  };
  for (const auto& c : cases) {
    auto got = RestoreSecrets(c.sent, kStored);
    if (c.want.empty()) {
      EXPECT_FALSE(got) << c.name;
    } else {
      ASSERT_TRUE(got) << c.name << ": " << got.error().message;
      EXPECT_EQ(*got, c.want) << c.name;
    }
  }
  // With no stored document a mask has nothing to stand for. The message names the field by its
  // path, so the sender can tell which one to fill in.
  auto refused = RestoreSecrets(R"({"challenge":{"secret_key":"********"}})", "");
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().message, "challenge.secret_key: masked secret has no stored value to keep");
}

TEST(SecretMaskTest, AuditSummaryCarriesNoSecret) {
  auto parsed = engine::LoadRuleMapFromJSON(kStored);
  ASSERT_TRUE(parsed) << parsed.error().message;
  // Takes the parsed rules for the figures and the raw text for rules_json. The two must describe
  // the same document for the summary to agree with itself.
  auto meta = buildConfigMeta(3, *parsed, kStored, {{"agent_id", "a1"}, {"sensitivity", 9}});
  std::string text = meta.dump();
  for (const char* secret : {"turnstile-secret", "RDA0", "AK00", "RFA0", "AK10"}) {
    EXPECT_EQ(text.find(secret), std::string::npos) << secret;
  }
  EXPECT_EQ(meta["rules_json"]["challenge"]["site_key"], "public");
  // The exceptions appear here as a count, two in kStored. Keys for things not set, such as
  // geo_block_ips, are left out.
  EXPECT_EQ(meta["path_exceptions"], 2);
  EXPECT_EQ(meta["sensitivity"], 9) << "extra entries come last";
  EXPECT_EQ(meta["agent_id"], "a1");
  EXPECT_FALSE(meta.contains("geo_block_ips"));
  // An empty raw text leaves the rules_json key out altogether.
  EXPECT_FALSE(buildConfigMeta(2, *parsed, "").contains("rules_json"));
}

}  // namespace
}  // namespace quarn::api
