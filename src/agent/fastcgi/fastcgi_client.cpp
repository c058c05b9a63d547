/*
 * Sends HTTP requests to a FastCGI application over pooled connections and turns its output back
 * into an HTTP response. ParseFCGIUpstream builds the pool from an upstream string; Do then
 * borrows a connection, writes the request as records, reads records until the end of the request,
 * and returns the connection or closes it after a failure. Idle connections and the open count are
 * shared under mu_, and callers that find the pool full wait on freed_. A borrowed Conn belongs to
 * one call, so its socket and buffer are used without the lock.
 */
#include "agent/fastcgi/fastcgi_client.h"

#include <fcntl.h>
#include <netdb.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "common/ip.h"
#include "common/path.h"
#include "common/unicode.h"
#include "common/url.h"

namespace quarn::agent {
namespace {

using SteadyClock = std::chrono::steady_clock;

constexpr uint8_t kBeginRequest = 1;
constexpr uint8_t kEndRequest = 3;
constexpr uint8_t kParams = 4;
constexpr uint8_t kStdin = 5;
constexpr uint8_t kStdout = 6;
// The length field of a record header has two bytes, so longer content must be split over several
// records.
constexpr size_t kMaxContent = 65535;

// Builds the 8-byte record header, with the length in big-endian order: 300 bytes (0x012c) gives 1
// and 44. The id can stay fixed because a connection carries one request at a time. The last byte
// is reserved and stays zero.
std::string header(uint8_t type, size_t len, uint8_t pad) {
  std::string h(8, '\0');
  h[0] = 1;
  h[1] = static_cast<char>(type);
  h[2] = 0;
  h[3] = 1;  // request id 1
  h[4] = static_cast<char>(len >> 8);
  h[5] = static_cast<char>(len & 0xff);
  h[6] = static_cast<char>(pad);
  return h;
}

// Waits until the socket is ready or the deadline passes. The remaining time is worked out again
// on each pass, so signals that interrupt poll do not extend the wait; less than one millisecond
// left counts as expired. An error on the socket also returns true, and the caller's next system
// call reports it.
bool waitFd(int fd, short events, SteadyClock::time_point deadline) {
  pollfd p{fd, events, 0};
  for (;;) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - SteadyClock::now()).count();
    if (left <= 0) return false;
    int r = ::poll(&p, 1, static_cast<int>(left));
    if (r > 0) return true;
    if (r == 0) return false;
    if (errno != EINTR) return false;
  }
}

}  // namespace

// One connection and its read buffer. Bytes from pos to the end of buf have been received but not
// consumed. The destructor closes the socket, so dropping the owning pointer is enough to close
// the connection, but the pool's open count must be adjusted separately.
struct FCGIPool::Conn {
  int fd = -1;
  std::string buf;  // read-ahead (up to 16 KiB per read)
  size_t pos = 0;
  std::chrono::system_clock::time_point lastUse;
  ~Conn() {
    if (fd >= 0) ::close(fd);
  }

  Status writeAll(std::string_view data, SteadyClock::time_point deadline) {
    size_t sent = 0;
    while (sent < data.size()) {
      // The socket is non-blocking, so a call may take only part of the data and sent tracks the
      // rest. MSG_NOSIGNAL turns a peer that has closed into an error return; without it SIGPIPE
      // could end the process.
      ssize_t w = ::send(fd, data.data() + sent, data.size() - sent, MSG_NOSIGNAL);
      if (w > 0) {
        sent += static_cast<size_t>(w);
        continue;
      }
      if (w < 0 && (errno == EAGAIN || errno == EINTR)) {
        // The deadline is consulted only when the socket would block; an interrupted call is
        // simply repeated.
        if (errno == EAGAIN && !waitFd(fd, POLLOUT, deadline)) return Fail("i/o timeout");
        continue;
      }
      return Fail(std::strerror(errno));
    }
    return {};
  }

  // Fills out with exactly n bytes, from the buffer first and then from the socket. A request for
  // zero bytes succeeds at once, which readResponse relies on for records without content or
  // padding.
  Status readExact(char* out, size_t n, SteadyClock::time_point deadline) {
    size_t got = 0;
    while (got < n) {
      if (pos < buf.size()) {
        size_t take = std::min(n - got, buf.size() - pos);
        std::memcpy(out + got, buf.data() + pos, take);
        pos += take;
        got += take;
        continue;
      }
      // Reached only when the buffer is used up, so overwriting it loses nothing. It is cut to the
      // received size afterwards, or cleared on failure, so stale bytes are not taken for data.
      buf.resize(16384);
      pos = 0;
      ssize_t r = ::recv(fd, buf.data(), buf.size(), 0);
      if (r > 0) {
        buf.resize(static_cast<size_t>(r));
        continue;
      }
      buf.clear();
      if (r == 0) return Fail("EOF");
      if (errno == EAGAIN || errno == EINTR) {
        if (errno == EAGAIN && !waitFd(fd, POLLIN, deadline)) return Fail("i/o timeout");
        continue;
      }
      return Fail(std::strerror(errno));
    }
    return {};
  }
};

// Splits content into records and pads each to a multiple of 8 bytes. For example, 70000 bytes
// become one record of 65535 with 1 byte of padding and one of 4465 with 7. Empty content gives a
// bare header, which FastCGI reads as the end of a stream.
std::string EncodeFCGIRecord(uint8_t type, std::string_view content) {
  std::string out;
  if (content.empty()) return header(type, 0, 0);
  for (size_t off = 0; off < content.size(); off += kMaxContent) {
    size_t len = std::min(kMaxContent, content.size() - off);
    uint8_t pad = static_cast<uint8_t>((8 - len % 8) % 8);
    out += header(type, len, pad);
    out.append(content.substr(off, len));
    out.append(pad, '\0');
  }
  return out;
}

// Writes both lengths first, then both strings. A length up to 127 takes one byte; a longer one
// takes four with the top bit set, so 300 is written as 80 00 01 2c in hex.
std::string EncodeFCGINameValue(std::string_view name, std::string_view value) {
  std::string out;
  auto len = [&out](size_t n) {
    if (n <= 127) {
      out += static_cast<char>(n);
    } else {
      out += static_cast<char>(((n >> 24) & 0x7f) | 0x80);
      out += static_cast<char>(n >> 16);
      out += static_cast<char>(n >> 8);
      out += static_cast<char>(n);
    }
  };
  len(name.size());
  len(value.size());
  out.append(name);
  out.append(value);
  return out;
}

// Splits CGI output into headers and body at the first blank line, trying the CRLF form before the
// bare line feed form. Output with neither is returned wholly as body, and the status keeps its
// default.
FCGIResponse parseFCGIStdout(std::string_view out) {
  FCGIResponse r;
  std::string_view head;
  size_t split = out.find("\r\n\r\n");
  if (split != std::string_view::npos) {
    head = out.substr(0, split);
    r.Body = std::string(out.substr(split + 4));
  } else if ((split = out.find("\n\n")) != std::string_view::npos) {
    head = out.substr(0, split);
    r.Body = std::string(out.substr(split + 2));
  } else {
    r.Body = std::string(out);
    return r;
  }
  size_t i = 0;
  // The last line has no line feed after it; i is then set one past the end, which finishes the
  // loop. Lines without a colon are skipped.
  while (i <= head.size()) {
    size_t nl = head.find('\n', i);
    std::string_view line = head.substr(i, nl == std::string_view::npos ? std::string_view::npos : nl - i);
    i = nl == std::string_view::npos ? head.size() + 1 : nl + 1;
    while (!line.empty() && (line.back() == '\r' || line.back() == '\n')) line.remove_suffix(1);
    if (line.empty()) break;
    size_t colon = line.find(':');
    if (colon == std::string_view::npos) continue;
    auto name = common::TrimSpace(line.substr(0, colon));
    auto value = common::TrimSpace(line.substr(colon + 1));
    if (common::EqualFoldASCII(name, "Status")) {
      // Takes the digits before the first space, so "404 Not Found" gives 404. The check on code
      // stops long digit strings before the int could overflow; a malformed status leaves the
      // default in place.
      std::string_view word = value.substr(0, value.find(' '));
      int code = 0;
      bool ok = !word.empty();
      for (char ch : word) {
        if (ch < '0' || ch > '9' || code > 100000) {
          ok = false;
          break;
        }
        code = code * 10 + (ch - '0');
      }
      if (ok) r.Status = code;
      // Status is a CGI instruction to the server, so it is not passed on as a response header.
      continue;
    }
    // Values of a repeated name are kept apart, which Set-Cookie needs, since joining cookies with
    // commas would corrupt them.
    r.Headers[std::string(name)].emplace_back(value);
  }
  return r;
}

void FCGIResponse::ApplyToResponse(net::HttpResponse& resp) const {
  resp.status = Status;
  for (const auto& [name, values] : Headers)
    for (const auto& v : values) resp.headers.emplace_back(name, v);
  resp.body = Body;
}

Result<std::unique_ptr<FCGIPool>> ParseFCGIUpstream(std::string_view upstream, std::string_view docRoot,
                                                    std::string_view index, int maxConns) {
  if (upstream.substr(0, 5) != "fcgi:") return Fail("not a FastCGI upstream: \"" + std::string(upstream) + "\"");
  std::string_view rest = upstream.substr(5);
  auto pool = std::unique_ptr<FCGIPool>(new FCGIPool());
  std::string query;
  if (rest.substr(0, 5) == "unix:") {
    rest.remove_prefix(5);
    size_t q = rest.find('?');
    if (q != std::string_view::npos) {
      query = std::string(rest.substr(q + 1));
      rest = rest.substr(0, q);
    }
    while (!rest.empty() && rest.back() == ':') rest.remove_suffix(1);
    if (rest.empty()) return Fail("fcgi unix: empty socket path");
    pool->network = "unix";
    pool->addr = std::string(rest);
  } else {
    std::string_view host;
    if (rest.substr(0, 2) == "//") {
      std::string_view after = rest.substr(2);
      size_t end = after.find_first_of("/?#");
      host = after.substr(0, end);
      size_t q = rest.find('?');
      // The query is taken from rest, not from host, and ends before a "#" that follows it.
      if (q != std::string_view::npos) query = std::string(rest.substr(q + 1, rest.find('#', q) - q - 1));
      size_t colon = host.rfind(':');
      // A "]" after the last colon means the colon lies inside an IPv6 address and does not
      // introduce a port, so the digits check is skipped.
      if (colon != std::string_view::npos && host.find(']', colon) == std::string_view::npos) {
        std::string_view port = host.substr(colon + 1);
        if (port.find_first_not_of("0123456789") != std::string_view::npos)
          return Fail("fcgi upstream parse: invalid port \"" + std::string(port) + "\"");
      }
    }
    if (host.empty()) return Fail("fcgi upstream: missing host");
    pool->network = "tcp";
    pool->addr = std::string(host);
    // A host without a colon gets the default port: "app" becomes "app:9000".
    if (host.find(':') == std::string_view::npos) pool->addr += ":9000";
  }
  // A limit of zero or less means the default of 256, not an unlimited pool.
  pool->maxConns = maxConns <= 0 ? 256 : maxConns;
  auto values = common::ParseQuery(query).values;
  auto first = [&values](const char* k) -> std::string {
    auto it = values.find(k);
    return it == values.end() || it->second.empty() ? "" : it->second.front();
  };
  pool->DocRoot = !docRoot.empty() ? std::string(docRoot) : first("root");
  pool->Index = !index.empty() ? std::string(index) : (!first("index").empty() ? first("index") : "index.php");
  return pool;
}

FCGIPool::~FCGIPool() { Close(); }

void FCGIPool::Close() {
  // Declared before the lock so that it is destroyed after it: the sockets are closed once the
  // mutex is free. Connections in use are not touched and stay in open_ until they are handed
  // back.
  std::deque<std::unique_ptr<Conn>> drop;
  std::lock_guard lock(mu_);
  closed_ = true;
  open_ -= static_cast<int>(idle_.size());
  drop.swap(idle_);
  freed_.notify_all();
}

// Counts idle connections, those in use and those still being dialled, because the slot is taken
// before the dial starts.
int FCGIPool::OpenCount() {
  std::lock_guard lock(mu_);
  return open_;
}

size_t FCGIPool::IdleCount() {
  std::lock_guard lock(mu_);
  return idle_.size();
}

// Gives the caller a connection that must go back through put or discard, or its slot stays taken.
// An idle one is preferred, then a new one while open_ is below maxConns; otherwise the caller
// waits up to slotWait. All waits in one call share that single limit.
Result<std::unique_ptr<FCGIPool::Conn>> FCGIPool::get() {
  auto waitUntil = std::chrono::steady_clock::now() + slotWait;
  std::unique_lock lock(mu_);
  for (;;) {
    while (!idle_.empty()) {
      auto c = std::move(idle_.front());
      idle_.pop_front();
      // Age counts from the last put. A connection idle for too long may already have been closed
      // by the other side, so it is dropped instead of being tried.
      if (std::chrono::system_clock::now() - c->lastUse <= idleLimit) return c;
      --open_;  // stale: close it and free its slot
      freed_.notify_one();
    }
    if (open_ < maxConns) {
      // The slot is reserved before unlocking, so parallel callers cannot together exceed
      // maxConns, and a slow connect does not hold up the rest of the pool. A failed dial must
      // give the slot back and wake a waiter.
      ++open_;
      lock.unlock();
      auto c = dial();
      if (!c) {
        lock.lock();
        --open_;
        freed_.notify_one();
      }
      return c;
    }
    // A connection coming back to the idle queue serves a waiter as well as a freed slot does.
    if (freed_.wait_until(lock, waitUntil) == std::cv_status::timeout && idle_.empty() && open_ >= maxConns)
      return Fail("fcgi pool exhausted (max " + std::to_string(maxConns) + " conns)");
  }
}

// Call this only after a complete response has been read; leftover bytes would be taken as the
// start of the next answer.
void FCGIPool::put(std::unique_ptr<Conn> c) {
  c->lastUse = std::chrono::system_clock::now();
  std::lock_guard lock(mu_);
  if (idle_.size() < static_cast<size_t>(maxConns)) {
    idle_.push_back(std::move(c));
  } else {
    // Here c closes when the function ends, so its slot is released.
    --open_;
  }
  freed_.notify_one();
}

void FCGIPool::discard(std::unique_ptr<Conn> c) {
  // The socket is closed before the count drops, so a waiter does not open a replacement while the
  // old connection still exists, and the close happens outside the lock.
  c.reset();
  std::lock_guard lock(mu_);
  --open_;
  freed_.notify_one();
}

// Opens a non-blocking connection to the configured address. One deadline covers the connection
// attempts to all resolved addresses together, so a slow first address leaves less time for the
// next.
Result<std::unique_ptr<FCGIPool::Conn>> FCGIPool::dial() {
  auto deadline = SteadyClock::now() + dialTimeout;
  auto fail = [this](const std::string& why) { return Fail("fcgi dial " + network + ":" + addr + ": " + why); };
  auto c = std::make_unique<Conn>();
  auto connectTo = [&](const sockaddr* sa, socklen_t len, int family) -> Status {
    int fd = ::socket(family, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
    if (fd < 0) return Fail(std::strerror(errno));
    int r = ::connect(fd, sa, len);
    // A non-blocking connect usually reports that it is in progress. Once the socket turns
    // writable the attempt has ended, but not necessarily well, so SO_ERROR gives the real
    // outcome.
    if (r != 0 && errno == EINPROGRESS) {
      if (!waitFd(fd, POLLOUT, deadline)) {
        ::close(fd);
        return Fail("i/o timeout");
      }
      int soErr = 0;
      socklen_t sl = sizeof soErr;
      ::getsockopt(fd, SOL_SOCKET, SO_ERROR, &soErr, &sl);
      r = soErr ? -1 : 0;
      errno = soErr;
    }
    if (r != 0) {
      // The text is taken before close, which may change errno.
      std::string why = std::strerror(errno);
      ::close(fd);
      return Fail(why);
    }
    // Only a connected socket is handed to c, whose destructor then owns it; the failure paths
    // above close theirs themselves.
    c->fd = fd;
    return {};
  };
  if (network == "unix") {
    sockaddr_un a{};
    a.sun_family = AF_UNIX;
    // Requiring a path shorter than the field leaves room for a terminating zero, which the zeroed
    // structure already provides.
    if (addr.size() >= sizeof a.sun_path) return fail("socket path too long");
    std::memcpy(a.sun_path, addr.data(), addr.size());
    if (auto st = connectTo(reinterpret_cast<sockaddr*>(&a), sizeof a, AF_UNIX); !st) return fail(st.error().message);
    return c;
  }
  size_t colon = addr.rfind(':');
  std::string host = addr.substr(0, colon), port = addr.substr(colon + 1);
  // Removes the brackets of an IPv6 host, as getaddrinfo expects "::1" and not "[::1]".
  if (host.size() >= 2 && host.front() == '[') host = host.substr(1, host.size() - 2);
  addrinfo hints{};
  hints.ai_socktype = SOCK_STREAM;
  addrinfo* res = nullptr;
  if (int rc = ::getaddrinfo(host.c_str(), port.c_str(), &hints, &res); rc != 0) return fail(gai_strerror(rc));
  std::unique_ptr<addrinfo, decltype(&freeaddrinfo)> guard(res, freeaddrinfo);
  std::string last = "no address";
  // Addresses are tried in the resolver's order and the first that connects is used; if none does,
  // the last error is reported.
  for (addrinfo* ai = res; ai; ai = ai->ai_next) {
    auto st = connectTo(ai->ai_addr, ai->ai_addrlen, ai->ai_family);
    if (st) return c;
    last = st.error().message;
  }
  return fail(last);
}

FCGIParams FCGIPool::buildCGIParams(std::string_view method, std::string_view requestURI, std::string_view host,
                                    std::string_view clientIP,
                                    const std::map<std::string, std::vector<std::string>>& headers,
                                    std::string_view contentType, size_t bodyLen) const {
  std::string_view path = requestURI.substr(0, requestURI.find('?'));
  std::string scriptFilename, scriptName;
  if (DocRoot.empty()) {
    scriptFilename = "/index.php";
    scriptName = std::string(path);
  } else {
    // The request path is cleaned as a rooted path before it is joined to DocRoot, so that its dot
    // segments are dealt with apart from the root.
    std::string cleaned = common::CleanPath("/" + std::string(path));
    std::string joined = common::CleanPath(DocRoot + "/" + cleaned);
    // With DocRoot "/srv" and index "index.php", "/a/b.php" runs "/srv/a/b.php", while "/about" or
    // "/b.php/x" runs "/srv/index.php". The application still sees the original path in
    // REQUEST_URI.
    if (joined.size() >= 4 && joined.compare(joined.size() - 4, 4, ".php") == 0) {
      scriptFilename = joined;
      scriptName = std::string(path);
    } else {
      scriptFilename = common::CleanPath(DocRoot + "/" + Index);
      scriptName = "/" + Index;
    }
  }
  size_t q = requestURI.find('?');
  std::string query = q == std::string_view::npos ? "" : std::string(requestURI.substr(q + 1));
  std::string serverName(host), serverPort = "80";
  auto hp = common::SplitHostPort(host);
  // A host of "example.com:8080" is split into name and port; without a port the whole text is the
  // name and 80 is kept.
  if (!hp.port.empty()) {
    serverName = hp.host;
    serverPort = hp.port;
  }
  // REDIRECT_STATUS is there for php-cgi, which refuses to run without it when cgi.force_redirect
  // is on.
  FCGIParams p = {
      {"SCRIPT_FILENAME", scriptFilename},    {"SCRIPT_NAME", scriptName},
      {"REQUEST_URI", std::string(requestURI)}, {"DOCUMENT_ROOT", DocRoot},
      {"REQUEST_METHOD", std::string(method)},  {"QUERY_STRING", query},
      {"SERVER_NAME", serverName},              {"SERVER_PORT", serverPort},
      {"SERVER_PROTOCOL", "HTTP/1.1"},          {"SERVER_SOFTWARE", "quarn-waf-agent"},
      {"GATEWAY_INTERFACE", "CGI/1.1"},         {"REDIRECT_STATUS", "200"},
      {"REMOTE_ADDR", std::string(clientIP)},   {"REMOTE_PORT", "0"},
  };
  if (!contentType.empty()) p.emplace_back("CONTENT_TYPE", std::string(contentType));
  // The length comes from the body actually sent, not from the client's header.
  if (bodyLen > 0) p.emplace_back("CONTENT_LENGTH", std::to_string(bodyLen));
  std::map<std::string, std::string> httpParams;
  for (const auto& [name, values] : headers) {
    // "Proxy" would become HTTP_PROXY, which CGI programs read as their outbound proxy; names
    // with "_" would collide with the "-" forms after the rewrite below.
    if (common::EqualFoldASCII(name, "Proxy") || name.find('_') != std::string::npos) continue;
    std::string key = "HTTP_" + common::ToUpperASCII(name);
    for (auto& ch : key)
      if (ch == '-') ch = '_';
    // Content type and length already go out under their CGI names, without the HTTP_ prefix.
    if (key == "HTTP_HOST" || key == "HTTP_CONTENT_TYPE" || key == "HTTP_CONTENT_LENGTH") continue;
    // Cookies are not a comma list: "a=1, b=2" would hand PHP one cookie "a" holding "1, b=2".
    const char* sep = key == "HTTP_COOKIE" ? "; " : ", ";
    std::string joined;
    for (size_t i = 0; i < values.size(); ++i) joined += (i ? sep : "") + values[i];
    // The headers map is case-sensitive, so "X-Tag" and "x-tag" arrive as two entries but share
    // one key here. Their values are joined instead of one replacing the other.
    auto& slot = httpParams[key];
    slot = slot.empty() ? joined : slot + sep + joined;
  }
  for (auto& kv : httpParams) p.emplace_back(kv.first, std::move(kv.second));
  return p;
}

// Writes one whole request: begin, parameters, an empty parameter record, body, and an empty input
// record. The application needs both empty records to know where each stream ends.
Status FCGIPool::execute(Conn& c, std::string_view method, std::string_view requestURI, std::string_view host,
                         std::string_view clientIP, const std::map<std::string, std::vector<std::string>>& headers,
                         std::string_view body) {
  auto deadline = SteadyClock::now() + ioTimeout;
  // Header names are case-insensitive: "Content-type" from a client is the content type too, or
  // PHP sees a body it does not know how to read and leaves $_POST empty.
  std::string contentType;
  // The usual spelling is looked up directly; the scan below runs only if that gave nothing.
  auto it = headers.find("Content-Type");
  if (it != headers.end())
    for (const auto& v : it->second) contentType += v;
  for (auto h = headers.begin(); contentType.empty() && h != headers.end(); ++h) {
    if (!common::EqualFoldASCII(h->first, "Content-Type")) continue;
    for (const auto& v : h->second) contentType += v;
  }
  std::string out;
  static const char begin[8] = {0, 1, 1, 0, 0, 0, 0, 0};  // Responder, keep the connection
  out += EncodeFCGIRecord(kBeginRequest, std::string_view(begin, 8));
  // The pairs are joined into one stream before it is cut into records, so a pair may continue in
  // the next record.
  std::string params;
  for (const auto& [k, v] : buildCGIParams(method, requestURI, host, clientIP, headers, contentType, body.size()))
    params += EncodeFCGINameValue(k, v);
  out += EncodeFCGIRecord(kParams, params);
  out += EncodeFCGIRecord(kParams, "");
  // Without this check an empty body would produce two end-of-input records, as empty content
  // already encodes to one.
  if (!body.empty()) out += EncodeFCGIRecord(kStdin, body);
  out += EncodeFCGIRecord(kStdin, "");
  return c.writeAll(out, deadline);
}

// Collects the output records until the end-of-request record. The deadline is for the response as
// a whole and starts afresh here, apart from the time spent writing.
Result<FCGIResponse> FCGIPool::readResponse(Conn& c) {
  auto deadline = SteadyClock::now() + ioTimeout;
  std::string stdoutData;
  for (;;) {
    unsigned char h[8];
    if (auto st = c.readExact(reinterpret_cast<char*>(h), 8, deadline); !st)
      return Fail(st.error().Wrap("fcgi: read header"));
    size_t len = (size_t(h[4]) << 8) | h[5];
    size_t pad = h[6];
    std::string content(len, '\0');
    if (auto st = c.readExact(content.data(), len, deadline); !st) return Fail(st.error().Wrap("fcgi: read content"));
    // The padding length is a single byte, so 256 bytes are enough. Padding has to be consumed, or
    // the next header would be read from the wrong place.
    char padding[256];
    if (auto st = c.readExact(padding, pad, deadline); !st) return Fail(st.error().Wrap("fcgi: discard padding"));
    // Records of other types, such as error output, are read in full but dropped, which keeps the
    // stream aligned.
    if (h[1] == kStdout) stdoutData += content;
    // Checked after content and padding are consumed, so the connection stands at a record
    // boundary and can be reused.
    if (h[1] == kEndRequest) break;
  }
  return parseFCGIStdout(stdoutData);
}

// Runs one request. A failed write is tried once more on another connection, since a pooled one
// may have been closed by the application while idle. If no second connection is available, the
// first error is the one returned.
Result<FCGIResponse> FCGIPool::Do(std::string_view method, std::string_view requestURI, std::string_view host,
                                  std::string_view clientIP,
                                  const std::map<std::string, std::vector<std::string>>& headers,
                                  std::string_view body) {
  auto c = get();
  if (!c) return Fail(c.error());
  if (auto st = execute(**c, method, requestURI, host, clientIP, headers, body); !st) {
    discard(std::move(*c));
    auto second = get();
    if (!second) return Fail(st.error());
    if (auto st2 = execute(**second, method, requestURI, host, clientIP, headers, body); !st2) {
      discard(std::move(*second));
      return Fail(st2.error());
    }
    c = std::move(second);
  }
  auto resp = readResponse(**c);
  if (!resp) {
    // A failed read is not retried: the request was already sent in full and may have been carried
    // out. The connection is closed because its position in the stream is unknown.
    discard(std::move(*c));
    return resp;
  }
  put(std::move(*c));
  return resp;
}

Result<FCGIResponse> FCGIPool::DoForRequest(const net::HttpRequest& req, std::string_view clientIP) {
  std::map<std::string, std::vector<std::string>> headers;
  // Repeated headers with the same spelling are gathered under one name in their original order.
  for (const auto& [k, v] : req.headers) headers[k].push_back(v);
  return Do(req.method.empty() ? "GET" : req.method, req.target.empty() ? "/" : req.target, req.Header("Host"),
            clientIP, headers, req.body);
}

}  // namespace quarn::agent
