// Encoded request bodies are judged as the application reads them: inflated.
#include <gtest/gtest.h>

#include "agent/service/body_decoding.h"
#include "agent/service/request_document.h"
#include "common/encoding.h"
#include "support/compress.h"

namespace quarn::agent {
namespace {

using quarn::testing::Brotli;
using quarn::testing::Deflate;
using quarn::testing::Gzip;

TEST(ContentEncoding, EachCodingAndTheFailures) {
  // 5,034 bytes: over the 1000-byte limit of one row and far below the 1 << 20 of the others.
  const std::string plain = "username=admin'--&password=x&note=" + std::string(5000, 'n');
  // Eight MiB of zeros shrink roughly a thousandfold. The bomb row allows 64 MiB, so the size
  // limit cannot trip and the ratio rule has to refuse it.
  const std::string zeros(8u << 20, '\0');
  struct {
    const char* name;
    std::string body, coding;
    size_t limit;
    std::string want;  // empty: an error
    const char* error = "";
  } cases[] = {
      {"gzip", Gzip(plain), "gzip", 1 << 20, plain},
      {"x-gzip_any_case", Gzip(plain), " X-GZIP ", 1 << 20, plain},
      {"two_gzip_members", Gzip("abc") + Gzip("def"), "gzip", 1 << 20, "abcdef"},
      {"deflate_zlib", Deflate(plain, 15), "deflate", 1 << 20, plain},
      {"deflate_raw", Deflate(plain, -15), "deflate", 1 << 20, plain},
      {"br", Brotli(plain), "br", 1 << 20, plain},
      {"applied_in_order", Brotli(Gzip(plain)), "gzip, br", 1 << 20, plain},
      {"identity", plain, "identity", 1 << 20, plain},
      {"unknown", plain, "zstd", 1 << 20, "", "unsupported content coding \"zstd\""},
      {"corrupt_gzip", "\x1f\x8b not really", "gzip", 1 << 20, "", "gzip: corrupt or truncated data"},
      {"truncated_gzip", Gzip(plain).substr(0, 40), "gzip", 1 << 20, "", "gzip: corrupt or truncated data"},
      {"corrupt_br", "not brotli at all", "br", 1 << 20, "", "br: corrupt or truncated data"},
      {"over_the_limit", Gzip(plain), "gzip", 1000, "", "decoded body larger than 1000 bytes"},
      {"bomb", Gzip(zeros), "gzip", 64u << 20, "", "decoded body more than 100 times its encoded size"},
  };
  for (const auto& c : cases) {
    auto got = DecodeContentEncoding(c.body, c.coding, c.limit);
    // An empty want stands for failure, so this table cannot express a body that properly decodes
    // to nothing.
    if (c.want.empty()) {
      ASSERT_FALSE(got) << c.name;
      EXPECT_EQ(got.error().message, c.error) << c.name;
    } else {
      ASSERT_TRUE(got) << c.name << ": " << got.error().message;
      EXPECT_EQ(*got, c.want) << c.name;
    }
  }
}

TEST(ContentEncoding, HeadersFollowTheBody) {
  std::string body = Gzip("q=1");
  // The lower-case name checks that the header is found whatever its case. Content-Length starts
  // as the compressed size and must end as 3, the length of "q=1".
  domain::HeaderMap h{{"content-encoding", {"gzip"}}, {"Content-Length", {std::to_string(body.size())}},
                      {"Content-Type", {"application/x-www-form-urlencoded"}}};
  auto done = UndoContentEncoding(body, h, 1 << 20);
  // Success and the value inside it are separate, so both are tested.
  ASSERT_TRUE(done && *done);
  EXPECT_EQ(body, "q=1");
  EXPECT_EQ(h, (domain::HeaderMap{{"Content-Length", {"3"}}, {"Content-Type", {"application/x-www-form-urlencoded"}}}));

  std::string broken = "garbage";
  domain::HeaderMap kept{{"Content-Encoding", {"gzip"}}};
  // A failed decode must leave body and headers as they were; dropping Content-Encoding alone
  // would label compressed bytes as plain.
  EXPECT_FALSE(UndoContentEncoding(broken, kept, 1 << 20));
  EXPECT_EQ(broken, "garbage");
  EXPECT_EQ(kept.size(), 1u);
}

TEST(ContentEncoding, AnalysisDocumentsAreJudgedInflated) {
  // Gzip output is not valid UTF-8 and cannot stand in a JSON string, hence body_b64.
  std::string b64 = common::Base64Encode(Gzip("cmd=;cat /etc/passwd"));
  std::string doc = R"({"method":"POST","uri":"/x","headers":{"Content-Encoding":["gzip"]},"body_b64":")" + b64 + "\"}";
  domain::IncomingRequest seen;
  // The request arrives by reference, so it is copied out to be checked after the call.
  analyzeDocument(doc, [&](const domain::IncomingRequest& r) {
    seen = r;
    return domain::AnalysisResult{};
  });
  EXPECT_EQ(seen.Body, "cmd=;cat /etc/passwd");
  // The header goes along with the coding, otherwise the pipeline would see an inflated body still
  // declared as gzip.
  EXPECT_EQ(seen.Headers.count("Content-Encoding"), 0u);
  // A body that does not inflate is judged as it came.
  std::string bad = R"({"method":"POST","uri":"/x","headers":{"Content-Encoding":["br"]},"body":"plain text"})";
  analyzeDocument(bad, [&](const domain::IncomingRequest& r) {
    seen = r;
    return domain::AnalysisResult{};
  });
  // If the callback were skipped on a failed decode, seen would still hold the earlier command and
  // this would fail.
  EXPECT_EQ(seen.Body, "plain text");
}

}  // namespace
}  // namespace quarn::agent
