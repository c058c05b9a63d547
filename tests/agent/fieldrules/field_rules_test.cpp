/*
 * Runs encrypt, decrypt and mask rules over form, JSON and multipart bodies, previews and
 * responses, and checks the resulting text. Rules are chosen by path and method, narrowed by body
 * source, and applied to the named fields. Encrypted values are base64 over nonce, ciphertext and
 * tag, and nearly all tests share one key, so a value made by one helper can be read back by the
 * other. Request bodies that cannot be parsed come back unchanged, while the response functions
 * return errors.
 */
#include "agent/fieldrules/field_rules.h"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "agent/fieldrules/multipart.h"
#include "common/encoding.h"
#include "common/log.h"
#include "common/unicode.h"
#include "common/url.h"
#include "engine/rules/path_exceptions.h"
#include "support/test_support.h"

namespace quarn::agent {
namespace {

using quarn::testing::RunCommand;

// 64 hex digits make the 32 bytes that AES-256 needs. Rules carry this text form; the AES
// functions take the raw bytes in kKey.
const std::string kKeyHex = "000102030405060708090a0b0c0d0e0f101112131415161718191a1b1c1d1e1f";
const std::string kKey = *common::HexDecode(kKeyHex);

// An empty source or method list sets no limit, so a rule made with the defaults fits any body
// kind and method used here. The key is set for mask rules too, which do not need it.
PathFieldRule rule(std::string field, std::string action, std::string source = "", std::vector<std::string> methods = {}) {
  PathFieldRule r;
  r.Field = std::move(field);
  r.Action = std::move(action);
  r.Source = std::move(source);
  r.AESKey = kKeyHex;
  r.Methods = std::move(methods);
  return r;
}

// The nonce differs on each call, so the result cannot be compared with a fixed string; tests
// decrypt it instead.
std::string encryptB64(const std::string& plain) { return common::Base64Encode(*aesGCMEncrypt(kKey, plain)); }
// Turns a failure into a visible marker, so a wrong value shows up as a readable mismatch in the
// calling test.
std::string decryptB64(const std::string& b64) {
  auto [plain, ok] = aesDecryptBase64String(b64, kKey);
  return ok ? plain : "<failed>";
}

// The input is laid out as a 12-byte nonce, the ciphertext and a 16-byte tag. The first vector has
// 12 + 16 bytes and an empty plaintext; the second has 12 + 16 + 16 and yields 16 bytes.
TEST(AESGCM, KnownVectorsAndKeys) {
  // GCM test vectors with a zero key and nonce
  auto empty = aesGCMDecrypt(std::string(32, '\0'), std::string(12, '\0') + *common::HexDecode("530f8afbc74536b9a963b4f1c4cb738b"));
  ASSERT_TRUE(empty);
  EXPECT_EQ(*empty, "");
  auto zeros = aesGCMDecrypt(std::string(32, '\0'),
                             std::string(12, '\0') + *common::HexDecode("cea7403d4d606b6e074ec5d3baf39d18d0d1c8a799996bf0265b98b5d48ab919"));
  ASSERT_TRUE(zeros);
  EXPECT_EQ(*zeros, std::string(16, '\0'));
  // The last byte of the tag differs by one bit. Decryption has to fail and must not hand out the
  // plaintext.
  auto tampered = *common::HexDecode("cea7403d4d606b6e074ec5d3baf39d18d0d1c8a799996bf0265b98b5d48ab918");
  EXPECT_FALSE(aesGCMDecrypt(std::string(32, '\0'), std::string(12, '\0') + tampered));
  EXPECT_EQ(aesGCMDecrypt(kKey, "short").error().message, "ciphertext too short");

  // 62 digits decode to 31 bytes, so the length check answers. The next line keeps all 64
  // characters but starts with two that are not hex, so decoding fails first.
  EXPECT_EQ(aesKeyFromHex(kKeyHex.substr(0, 62)).error().message, "AES-256 key must be 32 bytes, got 31");
  EXPECT_EQ(aesKeyFromHex("zz" + kKeyHex.substr(2)).error().message.rfind("invalid AES key hex: ", 0), 0u);
  auto a = aesGCMEncrypt(kKey, "same"), b = aesGCMEncrypt(kKey, "same");
  EXPECT_NE(*a, *b);  // a fresh nonce every time
}

TEST(AESGCM, InteroperatesWithPythonCryptography) {
  auto probe = RunCommand("python3 -c 'import cryptography' 2>&1");
  QUARN_REQUIRE_PEER(probe.status == 0, "python3-cryptography is not installed");
  // Opens a double-quoted shell argument that the two commands below complete and close, so the
  // Python code may use single quotes but no double ones.
  std::string py =
      "python3 -c \"import base64,sys; from cryptography.hazmat.primitives.ciphers.aead import AESGCM; "
      "k=bytes.fromhex('" + kKeyHex + "'); ";
  // Python's encrypt returns the ciphertext with the tag appended. Putting the nonce in front
  // gives the layout that aesGCMDecrypt reads.
  auto theirs = RunCommand(py + "import os; n=os.urandom(12); print(base64.b64encode(n+AESGCM(k).encrypt(n,b'from python',None)).decode())\"");
  ASSERT_EQ(theirs.status, 0) << theirs.output;
  EXPECT_EQ(decryptB64(std::string(common::TrimSpace(theirs.output))), "from python");
  std::string ours = encryptB64("from quarn \xc3\xa9");
  // Writes raw bytes, so neither the locale's encoding nor a trailing newline can change the
  // two-byte UTF-8 character at the end.
  auto back = RunCommand(py + "d=base64.b64decode('" + ours + "'); sys.stdout.buffer.write(AESGCM(k).decrypt(d[:12],d[12:],None))\"");
  EXPECT_EQ(back.output, "from quarn \xc3\xa9");
}

TEST(FieldRules, SourcesActionsAndSelection) {
  // Sources compare without case, a form rule also covers multipart, and json may be spelled with
  // a body. prefix.
  EXPECT_TRUE(fieldRuleMatchesSource("multipart", rule("f", "mask", "Form")));
  EXPECT_TRUE(fieldRuleMatchesSource("json", rule("f", "mask", "BODY.JSON")));
  EXPECT_FALSE(fieldRuleMatchesSource("form", rule("f", "mask", "json")));
  EXPECT_FALSE(fieldRuleMatchesSource("form", rule("f", "mask", "query")));
  // An unknown action returns the value as it is, without an error.
  EXPECT_EQ(*applyFieldRuleValue("secret", rule("f", "MASK")), "secret");  // actions compare exactly
  EXPECT_EQ(*applyFieldRuleValue("secret", rule("f", "mask")), "[MASKED]");

  std::vector<engine::PathExceptionConfig> ex(2);
  ex[0].Path = "/api/pay";
  ex[0].FieldRules = {rule("card", "decrypt_aes", "", {"post"}), rule("cvv", "mask")};
  ex[1].Path = "/api";
  ex[1].FieldRules = {rule("other", "mask")};
  // Called once the paths and rules are filled in and before the lookups that use them.
  engine::PreparePathExceptions(ex);
  // The query string is ignored and the method is trimmed and compared without case, so " POST "
  // fits "post". The more specific /api/pay supplies both rules; the one from /api is not added.
  auto rules = fieldRulesForRequest(ex, "/api/pay?x=1", " POST ");
  ASSERT_EQ(rules.size(), 2u);
  // The card rule is limited to POST, so a GET is left with the cvv rule, which names no method.
  EXPECT_EQ(fieldRulesForRequest(ex, "/api/pay", "GET").size(), 1u);
  EXPECT_EQ(onlyDecryptRules(rules).size(), 1u);
  EXPECT_TRUE(onlyEncryptRules(rules).empty());
  EXPECT_TRUE(fieldRulesForRequest({}, "/api/pay", "POST").empty());
}

TEST(FieldRules, FormBodies) {
  // Base64 can contain +, / and =. Unescaped, a + would be read as a space and the value would no
  // longer decode.
  auto out = applyBodyFieldRules("z=9&card=" + common::QueryEscape(encryptB64("4111 1111")) + "&a=1&a=2",
                                 "application/x-www-form-urlencoded", "form", {rule("card", "decrypt_aes")});
  EXPECT_EQ(out.body, "a=1&a=2&card=4111+1111&z=9");  // written again in name order
  // The first value is encrypted and written back as the only one; the second pin is dropped. The
  // body kind is given by the "form" argument, so the meaningless content type "t" does no harm.
  auto dup = applyBodyFieldRules("pin=1&pin=2", "t", "form", {rule("pin", "encrypt_aes")});
  auto parsed = common::ParseQuery(dup.body).values;
  ASSERT_EQ(parsed["pin"].size(), 1u);
  EXPECT_EQ(decryptB64(parsed["pin"][0]), "1");
  // The escape %zz is invalid, so the body is returned exactly as it came and pin is not encrypted
  // either.
  EXPECT_EQ(applyBodyFieldRules("a=%zz&pin=1", "t", "form", {rule("pin", "encrypt_aes")}).body, "a=%zz&pin=1");
  EXPECT_EQ(applyBodyFieldRules("pin=1", "t", "form", {rule("pin", "mask")}).body, "pin=1");  // masks only previews
  // a failing rule leaves its field and the others still apply
  std::string logged;
  // The sink refers to a local string, so it has to be removed again before that string goes out
  // of scope.
  log::SetSink([&](std::string_view l) { logged += l; });
  auto mixed = applyBodyFieldRules("a=notbase64!&b=x", "t", "form", {rule("a", "decrypt_aes"), rule("b", "encrypt_aes")});
  log::SetSink(nullptr);
  EXPECT_NE(logged.find("[field-rule] decrypt_aes on form field \"a\": "), std::string::npos) << logged;
  auto m = common::ParseQuery(mixed.body).values;
  EXPECT_EQ(m["a"][0], "notbase64!");
  EXPECT_EQ(decryptB64(m["b"][0]), "x");
}

TEST(FieldRules, JSONBodiesKeepUntouchedNumbers) {
  // The large id does not fit the 53-bit precision of a double, and 1.10 would be printed as 1.1.
  // Both survive only if the text of numbers no rule touches is carried over.
  std::string body = R"({"id": 12345678901234567890, "price": 1.10, "card": ")" + encryptB64("4111") +
                     R"(", "nested": {"card": "x"}, "a.b": "dot", "n": 3.5e2})";
  // "a.b" is the literal name of a top-level key here, not a path.
  auto out = applyBodyFieldRules(body, "application/json", "json",
                                 {rule("card", "decrypt_aes"), rule("a.b", "encrypt_aes"), rule("n", "encrypt_aes")});
  // the untouched numbers keep their exact text
  EXPECT_NE(out.body.find("12345678901234567890"), std::string::npos) << out.body;
  EXPECT_NE(out.body.find("1.10"), std::string::npos);
  auto j = nlohmann::json::parse(out.body);
  EXPECT_EQ(j["card"], "4111");
  EXPECT_EQ(j["nested"]["card"], "x");  // dotted names are not followed
  EXPECT_EQ(decryptB64(j["a.b"]), "dot");
  EXPECT_EQ(decryptB64(j["n"]), "350");  // a touched number: its plain decimal text

  // 9007199254740993 is 2^53 + 1. Passed through a double it would become 9007199254740992, so
  // this catches a lossy conversion before encryption.
  auto big = applyBodyFieldRules(R"({"v": 9007199254740993})", "t", "json", {rule("v", "encrypt_aes")});
  EXPECT_EQ(decryptB64(nlohmann::json::parse(big.body)["v"]), "9007199254740993");
  // Fields are looked up in a top-level object. An array, or text that does not parse, comes back
  // unchanged.
  EXPECT_EQ(applyBodyFieldRules("[1,2]", "t", "json", {rule("v", "encrypt_aes")}).body, "[1,2]");
  EXPECT_EQ(applyBodyFieldRules("{bad", "t", "json", {rule("v", "encrypt_aes")}).body, "{bad");
  // two rules on one field work in turn
  auto twice = applyBodyFieldRules(R"({"f":"plain"})", "t", "json", {rule("f", "encrypt_aes"), rule("f", "decrypt_aes")});
  EXPECT_EQ(nlohmann::json::parse(twice.body)["f"], "plain");
}

TEST(FieldRules, MultipartBodies) {
  std::string b = "XyZ";
  std::string body = "--XyZ\r\nContent-Disposition: form-data; name=\"card\"\r\n\r\n" + encryptB64("4111") +
                     "\r\n--XyZ\r\nContent-Disposition: form-data; name=\"file\"; filename=\"a.txt\"\r\n"
                     "Content-Type: text/plain\r\n\r\nline1\r\nline2\r\n--XyZ--\r\n";
  // Applied in turn, these rules would encrypt the value and then undo just that, leaving the
  // original base64. The result 4111 shows that the second rule worked alone, unlike in JSON
  // bodies, where rules on one field run one after the other.
  auto out = applyBodyFieldRules(body, "multipart/form-data; boundary=XyZ", "multipart",
                                 {rule("card", "encrypt_aes"), rule("card", "decrypt_aes", "form")});
  // The rewritten body has a new boundary, so the new content type must travel with it; the old
  // one would no longer find any parts.
  ASSERT_NE(out.contentType, "multipart/form-data; boundary=XyZ");
  auto media = ParseMediaType(out.contentType);
  ASSERT_TRUE(media);
  auto parts = ReadMultipart(out.body, media->params["boundary"]);
  ASSERT_TRUE(parts);
  ASSERT_EQ(parts->size(), 2u);
  EXPECT_EQ((*parts)[0].content, "4111");  // only the later rule for the name applied
  // The line break inside the file is content, while the one before the delimiter belongs to the
  // delimiter.
  EXPECT_EQ((*parts)[1].content, "line1\r\nline2");
  EXPECT_EQ((*parts)[1].headers.size(), 2u);
  // Without a boundary the body cannot be split, so it is passed through; the same goes for text
  // in which no part is found.
  EXPECT_EQ(applyBodyFieldRules(body, "multipart/form-data", "multipart", {rule("card", "decrypt_aes")}).body, body);
  EXPECT_EQ(applyBodyFieldRules("garbage", "multipart/form-data; boundary=XyZ", "multipart",
                                {rule("card", "decrypt_aes")}).body, "garbage");
}

// A part's headers end at the first blank line; a part may have none, and its content may hold
// blank lines and text that looks like a delimiter.
TEST(Multipart, PartsReadAsWritten) {
  // In the second row --B follows \n\r instead of \r\n, so it is content and not a delimiter. The
  // last two rows also end without a line break after the closing delimiter.
  struct Case {
    const char* name;
    std::string body;
    std::vector<std::pair<size_t, std::string>> headersAndContent;  // per part: header count, content
  } cases[] = {
      {"no headers, content with a blank line", "--B\r\n\r\nline\r\n\r\nmore\r\n--B--\r\n", {{0, "line\r\n\r\nmore"}}},
      {"no headers, delimiter-like text", "--B\r\n\r\nx\n\r--B\r\n\r\ny\r\n--B--", {{0, "x\n\r--B\r\n\r\ny"}}},
      {"headers, then a part without", "--B\r\nA: 1\r\n\r\none\r\n--B\r\n\r\ntwo\r\n--B--",
       {{1, "one"}, {0, "two"}}},
  };
  for (const auto& c : cases) {
    // Round 0 reads the text as given. Round 1 writes the parts with another boundary and reads
    // them back, so writer and reader have to agree on parts without headers too.
    for (int round = 0; round < 2; ++round) {
      auto parts = ReadMultipart(c.body, "B");
      if (round == 1 && parts) parts = ReadMultipart(WriteMultipart(*parts, "other-boundary"), "other-boundary");
      ASSERT_TRUE(parts) << c.name << " round " << round;
      ASSERT_EQ(parts->size(), c.headersAndContent.size()) << c.name;
      for (size_t i = 0; i < parts->size(); ++i) {
        EXPECT_EQ((*parts)[i].headers.size(), c.headersAndContent[i].first) << c.name << " part " << i;
        EXPECT_EQ((*parts)[i].content, c.headersAndContent[i].second) << c.name << " part " << i << " round " << round;
      }
    }
  }
}

TEST(FieldRules, PreviewMasking) {
  std::vector<PathFieldRule> rules = {rule("password", "mask"), rule("token", "mask", "json")};
  // The preview is edited in place and keeps its field order, whereas applyBodyFieldRules writes
  // form fields sorted by name.
  EXPECT_EQ(applyMaskToBodyPreview("user=a&password=hunter2&x=1", "form", rules), "user=a&password=[MASKED]&x=1");
  EXPECT_EQ(applyMaskToBodyPreview("oldpassword=a&password=b", "form", rules), "oldpassword=[MASKED]&password=b");
  EXPECT_EQ(applyMaskToBodyPreview(R"({"password":"x"})", "json", rules), R"({"password":"x"})");
  EXPECT_EQ(applyMaskToBodyPreview("", "form", rules), "");
}

TEST(FieldRules, ResponseDecryption) {
  std::vector<engine::PathExceptionConfig> ex(1);
  ex[0].Path = "/api";
  ex[0].ResponseDecryptAES = kKeyHex;
  ResponseFieldRule r;
  r.Field = "items.secret";
  r.AESKey = kKeyHex;
  ex[0].ResponseFieldRules = {r};
  engine::PreparePathExceptions(ex);
  EXPECT_EQ(responseDecryptKeyForURI(ex, "/api/x"), kKeyHex);
  // An empty string means that no key is configured for the path.
  EXPECT_EQ(responseDecryptKeyForURI(ex, "/other"), "");
  // The newline after the base64 text is tolerated.
  EXPECT_EQ(*decryptResponseBody(encryptB64("whole body") + "\n", kKeyHex), "whole body");
  EXPECT_EQ(decryptResponseBody("!!", kKeyHex).error().message.rfind("base64 decode: ", 0), 0u);

  auto rules = responseFieldRulesForURI(ex, "/api/x");
  // The dotted path goes through arrays, including one nested in another, so items.secret reaches
  // both the objects in items and the one in the inner array. Request rules, by contrast, take the
  // dot literally.
  std::string doc = R"({"items":[{"secret":")" + encryptB64("s1") + R"("},{"secret":"not-encrypted"},[{"secret":")" +
                    encryptB64("s3") + R"("}]]})";
  auto out = nlohmann::json::parse(*decryptResponseJSONFields(doc, rules));
  EXPECT_EQ(out["items"][0]["secret"], "s1");
  // A value that cannot be decrypted stays as it is and does not stop the ones after it.
  EXPECT_EQ(out["items"][1]["secret"], "not-encrypted");
  EXPECT_EQ(out["items"][2][0]["secret"], "s3");
  // a top-level array: each element is a root
  auto arr = nlohmann::json::parse(*decryptResponseJSONFields(
      "[{\"items\":{\"secret\":\"" + common::Base64Encode(*aesGCMEncrypt(kKey, "u"), common::Base64Alphabet::URL) +
          "\"}}]",
      rules));
  EXPECT_EQ(arr[0]["items"]["secret"], "u");  // URL-safe base64 is accepted for responses
  // An unusable key, unlike an unreadable value, fails the whole call, and the error names the
  // field.
  rules[0].AESKey = "bad";
  EXPECT_EQ(decryptResponseJSONFields(doc, rules).error().message.rfind("field \"items.secret\": ", 0), 0u);
  // The document is parsed even when there are no rules, so broken JSON is still reported.
  EXPECT_EQ(decryptResponseJSONFields("{", {}).error().message.rfind("json parse: ", 0), 0u);
}

}  // namespace
}  // namespace quarn::agent
