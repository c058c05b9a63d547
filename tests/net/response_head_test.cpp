// The answer's head as the server writes it, byte for byte against Beast's own message and
// serializer doing the same steps, and what a handler's bad header can and cannot do.
#include "net/response_head.h"

#include <gtest/gtest.h>

#include <boost/beast/http.hpp>
#include <sstream>
#include <utility>
#include <vector>

namespace quarn::net {
namespace {

namespace http = boost::beast::http;

// What the server does with a handler's answer before writing it.
enum class Mode {
  answer,        // a whole answer: keep-alive settled, Content-Length of the body
  headOwnLength, // HEAD whose handler announced its own Content-Length
  stream,        // a streamed body follows, chunked
  streamHead,    // HEAD of a streamed answer: closes
  refusal,       // a request refused before any handler: closes
};

// One answer, described once and built twice, by beastHead and by ourHead. The two heads are
// compared as whole strings, so the order of the fields counts as well as their content.
struct headCase {
  const char* name;
  // Beast's numbering: ten times the major version plus the minor, so 11 is HTTP/1.1 and 10 is
  // HTTP/1.0.
  int version;
  int status;
  std::vector<std::pair<std::string, std::string>> fields;
  // When empty, neither builder sets a Server field, and one from the handler stays in the head.
  std::string server;
  Mode mode;
  // Read only for answer and headOwnLength. A stream leaves the connection alone, streamHead
  // passes false itself, and a refusal writes its own close, so the true in the refusal rows
  // changes nothing.
  bool keepAlive = true;
  size_t bodySize = 0;
};

// Builds the expected head. The order of steps must match ourHead, because set removes every field
// of that name and adds the new one at the end. With server "theirs", content-length 99 and X-A 1
// from the handler, the fields come out as X-A: 1, Server: quarn-agent, Content-Length: 5.
std::string beastHead(const headCase& c) {
  http::response<http::string_body> m{static_cast<http::status>(c.status), static_cast<unsigned>(c.version)};
  for (const auto& [k, v] : c.fields) m.insert(k, v);
  // Done before Server is set, so close stands ahead of Server in the head, and a handler's
  // keep-alive is replaced by it.
  if (c.mode == Mode::refusal) m.set(http::field::connection, "close");
  if (!c.server.empty()) m.set(http::field::server, c.server);
  m.body() = std::string(c.bodySize, 'x');
  switch (c.mode) {
    case Mode::answer:
      m.keep_alive(c.keepAlive);
      // Takes Content-Length from the body's size and drops a chunked coding. It throws for a 204
      // or 304 with a body, so those rows must keep bodySize 0.
      m.prepare_payload();
      break;
    case Mode::headOwnLength:
      // No prepare_payload here: it would overwrite the handler's length, turning 1234 into 0, the
      // size of the empty body.
      m.keep_alive(c.keepAlive);
      break;
    case Mode::stream:
      m.chunked(true);
      break;
    case Mode::streamHead:
      m.keep_alive(false);
      break;
    case Mode::refusal:
      m.prepare_payload();
      break;
  }
  std::ostringstream out;
  out << m.base();
  return out.str();
}

// Takes the same steps as beastHead, but through ResponseHead. A step added or moved in one of the
// two must be added or moved in the other, or the comparison no longer means anything.
std::string ourHead(const headCase& c) {
  ResponseHead h;
  // Reset takes the status first, while headCase lists the version first. Both are ints, so
  // swapping them would still compile.
  h.Reset(c.status, c.version);
  for (const auto& [k, v] : c.fields) h.Insert(k, v);
  if (c.mode == Mode::refusal) h.Set("Connection", "close");
  if (!c.server.empty()) h.Set("Server", c.server);
  switch (c.mode) {
    case Mode::answer:
      h.KeepAlive(c.keepAlive);
      h.ContentLength(c.bodySize);
      break;
    case Mode::headOwnLength:
      h.KeepAlive(c.keepAlive);
      break;
    case Mode::stream:
      h.Chunked();
      break;
    case Mode::streamHead:
      h.KeepAlive(false);
      break;
    case Mode::refusal:
      h.ContentLength(c.bodySize);
      break;
  }
  std::string out;
  h.AppendTo(out);
  return out;
}

TEST(ResponseHead, SameBytesAsBeastForEveryKindOfAnswer) {
  using F = std::vector<std::pair<std::string, std::string>>;
  const F json{{"Content-Type", "application/json"}};
  // The last two values of a row are keepAlive and bodySize; the stream rows leave them out and
  // get true and 0.
  const headCase cases[] = {
      {"1.1 kept", 11, 200, json, "quarn-agent", Mode::answer, true, 11},
      {"1.1 closing", 11, 200, json, "quarn-agent", Mode::answer, false, 11},
      {"1.0 kept", 10, 200, json, "quarn-agent", Mode::answer, true, 11},
      {"1.0 closing", 10, 200, json, "quarn-agent", Mode::answer, false, 11},
      {"no server name", 11, 200, json, "", Mode::answer, true, 3},
      {"empty body", 11, 200, {}, "quarn-agent", Mode::answer, true, 0},
      {"204", 11, 204, {}, "quarn-agent", Mode::answer, true, 0},
      {"304 closing", 11, 304, {{"ETag", "\"v1\""}}, "s", Mode::answer, false, 0},
      {"unknown status", 11, 599, {}, "s", Mode::answer, true, 2},
      {"teapot 1.0", 10, 418, {}, "s", Mode::answer, true, 2},
      {"handler's Server and Content-Length replaced", 11, 200,
       {{"server", "theirs"}, {"content-length", "99"}, {"X-A", "1"}}, "quarn-agent", Mode::answer, true, 5},
      {"handler's Server kept without a name of ours", 11, 200, {{"Server", "theirs"}}, "", Mode::answer, true, 1},
      {"handler's keep-alive on 1.1", 11, 200, {{"Connection", "keep-alive"}}, "s", Mode::answer, true, 1},
      {"handler's keep-alive on 1.0", 10, 200, {{"Connection", "keep-alive"}}, "s", Mode::answer, true, 1},
      {"handler's close while kept", 11, 200, {{"Connection", "close"}}, "s", Mode::answer, true, 1},
      {"handler's close on 1.0 kept", 10, 200, {{"connection", "Close"}}, "s", Mode::answer, true, 1},
      {"handler's tokens and close", 11, 200, {{"Connection", "Upgrade, keep-alive"}}, "s", Mode::answer, false, 1},
      {"handler's tokens already closing", 11, 200, {{"Connection", "foo, close"}}, "s", Mode::answer, false, 1},
      {"handler's tokens 1.0 kept", 10, 200, {{"Connection", "foo,close ,bar"}}, "s", Mode::answer, true, 1},
      {"handler's tokens 1.0 closing", 10, 200, {{"Connection", "keep-alive, bar"}}, "s", Mode::answer, false, 1},
      {"two Connection fields", 11, 200, {{"Connection", "a"}, {"X", "1"}, {"Connection", "b"}}, "s", Mode::answer,
       false, 1},
      {"repeated names stay together", 11, 200,
       {{"Set-Cookie", "a=1"}, {"X-A", "1"}, {"set-cookie", "b=2"}, {"X-B", "2"}, {"Set-Cookie", "c=3"}, {"x-a", "3"}},
       "s", Mode::answer, true, 1},
      {"handler's chunked dropped", 11, 200, {{"Transfer-Encoding", "chunked"}}, "s", Mode::answer, true, 4},
      {"handler's gzip, chunked", 11, 200, {{"Transfer-Encoding", "gzip, chunked"}, {"X", "1"}}, "s", Mode::answer, true,
       4},
      {"handler's chunked, gzip", 11, 200, {{"Transfer-Encoding", "chunked, gzip"}}, "s", Mode::answer, true, 4},
      {"HEAD with its own length", 11, 200, {{"Content-Length", "1234"}, {"Content-Type", "text/html"}}, "s",
       Mode::headOwnLength, true, 0},
      {"HEAD with its own length closing 1.0", 10, 200, {{"content-length", "7"}}, "s", Mode::headOwnLength, false, 0},
      {"stream", 11, 200, {{"Content-Type", "text/event-stream"}}, "s", Mode::stream},
      {"stream drops a length", 11, 200, {{"Content-Length", "5"}, {"Transfer-Encoding", "gzip"}}, "s", Mode::stream},
      {"stream already chunked", 11, 200, {{"Transfer-Encoding", "gzip, chunked"}}, "s", Mode::stream},
      {"stream 1.0", 10, 200, {}, "", Mode::stream},
      {"HEAD of a stream", 11, 200, {{"Content-Type", "text/event-stream"}}, "s", Mode::streamHead},
      {"HEAD of a stream 1.0 kept by the handler", 10, 200, {{"Connection", "keep-alive"}}, "s", Mode::streamHead},
      {"refusal 413", 11, 413, {}, "quarn-agent", Mode::refusal, true, 0},
      {"refusal with the handler's fields", 11, 400,
       {{"Content-Type", "application/json"}, {"Connection", "keep-alive"}, {"Server", "x"}}, "quarn", Mode::refusal,
       true, 20},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(ourHead(c), beastHead(c));
  }
}

TEST(ResponseHead, KnownBytes) {
  headCase c{"", 11, 200, {{"Content-Type", "text/plain"}}, "quarn-agent", Mode::answer, false, 5};
  EXPECT_EQ(ourHead(c),
            "HTTP/1.1 200 OK\r\nContent-Type: text/plain\r\nServer: quarn-agent\r\nConnection: close\r\n"
            "Content-Length: 5\r\n\r\n");
  c = {"", 10, 204, {}, "", Mode::answer, true, 0};
  EXPECT_EQ(ourHead(c), "HTTP/1.0 204 No Content\r\nConnection: keep-alive\r\nContent-Length: 0\r\n\r\n");
}

// A handler passes on text from outside in header values (a redirect's Location, a cookie).
// No such text may end the head early or add a field of its own.
TEST(ResponseHead, NoFieldSplitsTheHead) {
  // Each CR and each LF in a value becomes one space. The end-of-head row has two of each, which
  // with the space after the colon makes five before the tag. A bad name drops the whole field.
  struct {
    const char* name;
    std::string field, value;
    std::string wantLine;  // "" when the field is left out
  } cases[] = {
      {"CRLF in a value", "Location", "/a\r\nSet-Cookie: evil=1", "Location: /a  Set-Cookie: evil=1\r\n"},
      {"bare LF in a value", "X-A", "a\nb", "X-A: a b\r\n"},
      {"bare CR in a value", "X-A", "a\rb", "X-A: a b\r\n"},
      {"end of head in a value", "X-A", "\r\n\r\n<html>", "X-A:     <html>\r\n"},
      {"CRLF in a name", "X-A\r\nSet-Cookie", "evil=1", ""},
      {"colon in a name", "X-A: b", "c", ""},
      {"space in a name", "X A", "c", ""},
      {"empty name", "", "c", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ResponseHead h;
    h.Reset(302, 11);
    h.Insert("Before", "1");
    h.Insert(c.field, c.value);
    h.Insert("After", "2");
    h.ContentLength(0);
    std::string out;
    h.AppendTo(out);
    // The fields before and after the bad one must both be there, which shows that changing it or
    // leaving it out disturbs nothing else.
    std::string want = "HTTP/1.1 302 Found\r\nBefore: 1\r\n" + c.wantLine + "After: 2\r\nContent-Length: 0\r\n\r\n";
    EXPECT_EQ(out, want);
  }
}

}  // namespace
}  // namespace quarn::net
