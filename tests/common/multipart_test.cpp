// Multipart bodies read as leniently as the server-side readers behind the proxy take them.
#include <gtest/gtest.h>

#include "common/multipart.h"

namespace quarn::common {
namespace {

// Several readers can disagree about one header, so the result is a list of each distinct boundary
// one of them might use. "boundary=XB, x" gives both "XB" and "XB, x", while a repeated equal
// value is listed once and an empty one not at all.
TEST(MultipartBoundaries, EveryFormAReaderAccepts) {
  struct {
    const char* contentType;
    // Compared as a vector, so the order counts as well.
    std::vector<std::string> want;
  } cases[] = {
      {"multipart/form-data; boundary=XB", {"XB"}},
      {"multipart/form-data; boundary=\"X B\"", {"X B"}},
      {"multipart/form-data; boundary=XB; boundary=XB", {"XB"}},
      {"multipart/form-data; boundary=XB; charset", {"XB"}},
      {"multipart/form-data; boundary=XB, x", {"XB", "XB, x"}},
      {"multipart/form-data; boundary=XB;;", {"XB"}},
      {"multipart/form-data; BOUNDARY=XB", {"XB"}},
      // PHP takes the first "boundary" anywhere in the value; a parameter parser the named one.
      {"multipart/form-data; xboundary=AA; boundary=BB", {"AA", "BB"}},
      {"multipart/form-data; boundary=AA; boundary=BB", {"AA", "BB"}},
      {"multipart/form-data", {}},
      {"multipart/form-data; boundary=", {}},
  };
  for (const auto& c : cases) EXPECT_EQ(MultipartBoundaries(c.contentType), c.want) << c.contentType;
}

// A part reduced to what the cases compare; the defaulted operator== checks all three fields.
struct seenPart {
  std::string name;
  std::vector<std::string> files;
  std::string content;
  bool operator==(const seenPart&) const = default;
};

std::vector<seenPart> read(std::string_view body, std::string_view boundary = "XB") {
  std::vector<seenPart> out;
  // The content is copied into a string of its own, so the result can be compared by value.
  for (const auto& p : ReadMultipartLeniently(body, boundary)) out.push_back({p.name, p.fileNames, std::string(p.content)});
  return out;
}

TEST(ReadMultipartLeniently, LineEndsHeadersAndEnds) {
  struct {
    const char* name;
    // The line end before a delimiter belongs to the delimiter: "line1\nline2\n--XB--" leaves
    // "line1\nline2". A boundary in the middle of a line is therefore content.
    std::string body;
    // With two dispositions the first name stays, yet the file name of the second is still
    // reported; plain and extended file names are both listed. A part cut off in its content is
    // kept, one cut off in its headers is dropped, and text after the closing delimiter is still
    // read as a part.
    std::vector<seenPart> want;
  } cases[] = {
      {"crlf", "--XB\r\nContent-Disposition: form-data; name=\"a\"\r\n\r\n1\r\n--XB\r\nContent-Disposition: form-data; "
               "name=\"b\"\r\n\r\n2\r\n--XB--\r\n",
       {{"a", {}, "1"}, {"b", {}, "2"}}},
      {"bare_lf", "--XB\nContent-Disposition: form-data; name=\"a\"\n\nline1\nline2\n--XB--\n", {{"a", {}, "line1\nline2"}}},
      {"preamble_and_epilogue", "junk\r\n--XB\r\nContent-Disposition: form-data; name=a\r\n\r\n1\r\n--XB--\r\ntrailer",
       {{"a", {}, "1"}}},
      {"delimiter_line_with_trailing_text",
       "--XB   junk\r\nContent-Disposition: form-data; name=a\r\n\r\n1\r\n--XB--", {{"a", {}, "1"}}},
      {"folded_header", "--XB\r\nContent-Disposition: form-data;\r\n name=\"a\"\r\n\r\nv\r\n--XB--", {{"a", {}, "v"}}},
      {"two_dispositions",
       "--XB\r\nContent-Disposition: form-data; name=\"a\"\r\nContent-Disposition: form-data; name=\"b\"; "
       "filename=\"../x.php\"\r\n\r\nv\r\n--XB--",
       {{"a", {"../x.php"}, "v"}}},
      {"extended_filename",
       "--XB\r\nContent-Disposition: form-data; name=f; filename=a.txt; filename*=UTF-8''..%2F..%2Fetc%2Fpasswd\r\n\r\nv\r\n--XB--",
       {{"f", {"a.txt", "../../etc/passwd"}, "v"}}},
      {"quoted_with_escapes", "--XB\r\nContent-Disposition: form-data; name=\"a\\\"b;c\"\r\n\r\nv\r\n--XB--",
       {{"a\"b;c", {}, "v"}}},
      {"cut_short", "--XB\r\nContent-Disposition: form-data; name=a\r\n\r\nno end", {{"a", {}, "no end"}}},
      {"no_header_end", "--XB\r\nContent-Disposition: form-data; name=a", {}},
      {"part_after_close",
       "--XB\r\nContent-Disposition: form-data; name=a\r\n\r\n1\r\n--XB--\r\nContent-Disposition: form-data; "
       "name=b\r\n\r\nhidden",
       {{"a", {}, "1"}, {"b", {}, "hidden"}}},
      {"empty_content", "--XB\r\nContent-Disposition: form-data; name=a\r\n\r\n\r\n--XB--", {{"a", {}, ""}}},
      {"boundary_inside_a_line_is_content",
       "--XB\r\nContent-Disposition: form-data; name=a\r\n\r\nx--XB y\r\n--XB--", {{"a", {}, "x--XB y"}}},
  };
  // The case name is printed on failure, as the bodies are hard to tell apart.
  for (const auto& c : cases) EXPECT_EQ(read(c.body), c.want) << c.name;
}

TEST(ReadMultipartLeniently, ManyPartsAndLimit) {
  std::string body;
  // Names are numbered from f0, so the last of 500 must be f499, which shows that order is kept.
  for (int i = 0; i < 500; ++i) body += "--XB\r\nContent-Disposition: form-data; name=\"f" + std::to_string(i) + "\"\r\n\r\nv\r\n";
  body += "--XB--\r\n";
  auto all = ReadMultipartLeniently(body, "XB");
  ASSERT_EQ(all.size(), 500u);
  EXPECT_EQ(all[499].name, "f499");
  // The third argument caps the number of parts: reading stops at 20 without an error.
  EXPECT_EQ(ReadMultipartLeniently(body, "XB", 20).size(), 20u);
  // An empty boundary yields no parts, even for a body full of delimiters.
  EXPECT_TRUE(ReadMultipartLeniently(body, "").empty());
}

}  // namespace
}  // namespace quarn::common
