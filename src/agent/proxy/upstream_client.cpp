#include "agent/proxy/upstream_client.h"

#include <poll.h>

#include <boost/asio/connect.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/local/stream_protocol.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/ssl.hpp>
#include <fmt/format.h>

#include "common/unicode.h"

namespace quarn::agent {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
using tcp = asio::ip::tcp;
using localStream = beast::basic_stream<asio::local::stream_protocol>;
using tlsStream = beast::ssl_stream<beast::tcp_stream>;

struct upstreamClient::tlsContext {
  asio::ssl::context ctx{asio::ssl::context::tls_client};
};

// Each connection owns a private io_context: the async operations carry the time-outs, and the
// calling worker runs them to completion, so no I/O thread is ever blocked by an upstream.
struct upstreamClient::conn {
  virtual ~conn() = default;
  virtual Status roundTrip(http::request<http::string_body>& req, http::response_parser<http::string_body>& parser,
                           std::chrono::milliseconds timeout) = 0;
  virtual int nativeHandle() = 0;
  std::chrono::steady_clock::time_point lastUsed{};
  bool reused = false;
};

namespace {

template <class Stream>
struct streamConn : upstreamClient::conn {
  asio::io_context ioc;
  Stream stream;
  beast::flat_buffer buf;

  template <class... Args>
  explicit streamConn(size_t readBuf, Args&&... args) : stream(ioc, std::forward<Args>(args)...) {
    buf.reserve(readBuf);
  }

  Status roundTrip(http::request<http::string_body>& req, http::response_parser<http::string_body>& parser,
                   std::chrono::milliseconds timeout) override {
    beast::error_code result;
    ioc.restart();
    beast::get_lowest_layer(stream).expires_after(timeout);
    http::async_write(stream, req, [&](beast::error_code ec, size_t) {
      if (ec) {
        result = ec;
        return;
      }
      http::async_read(stream, buf, parser, [&](beast::error_code ec2, size_t) { result = ec2; });
    });
    ioc.run();
    beast::get_lowest_layer(stream).expires_never();
    if (result) return Fail(result.message());
    return {};
  }

  int nativeHandle() override { return static_cast<int>(beast::get_lowest_layer(stream).socket().native_handle()); }
};

// A kept connection that the server has closed (or that has stray bytes) reads as ready.
bool idleConnUsable(int fd) {
  pollfd p{fd, POLLIN, 0};
  return ::poll(&p, 1, 0) == 0;
}

bool idempotent(std::string_view method) {
  return method == "GET" || method == "HEAD" || method == "OPTIONS" || method == "TRACE" || method == "PUT" ||
         method == "DELETE";
}

bool hopByHop(std::string_view name) {
  static constexpr std::string_view kHop[] = {"Connection", "Proxy-Connection", "Keep-Alive", "TE", "Trailer",
                                              "Transfer-Encoding", "Upgrade", "Content-Length"};
  for (auto h : kHop)
    if (common::EqualFoldASCII(name, h)) return true;
  return false;
}

}  // namespace

upstreamClient::upstreamClient(upstreamClientOptions opts) : opts_(std::move(opts)) {
  if (opts_.maxConns <= 0) opts_.maxConns = 512;
  if (opts_.connWait.count() <= 0) opts_.connWait = std::chrono::milliseconds(5000);
  if (opts_.readBuf == 0) opts_.readBuf = 16384;
  if (opts_.writeBuf == 0) opts_.writeBuf = 16384;
  if (opts_.tls) {
    tls_ = std::make_unique<tlsContext>();
    tls_->ctx.set_default_verify_paths();
    tls_->ctx.set_verify_mode(asio::ssl::verify_peer);
  }
}

upstreamClient::~upstreamClient() = default;

int upstreamClient::OpenCount() {
  std::lock_guard lock(mu_);
  return open_;
}

size_t upstreamClient::IdleCount() {
  std::lock_guard lock(mu_);
  return idle_.size();
}

Result<std::unique_ptr<upstreamClient::conn>> upstreamClient::acquire() {
  std::unique_lock lock(mu_);
  auto deadline = std::chrono::steady_clock::now() + opts_.connWait;
  for (;;) {
    auto now = std::chrono::steady_clock::now();
    while (!idle_.empty()) {
      auto c = std::move(idle_.back());
      idle_.pop_back();
      if (now - c->lastUsed < opts_.idleTimeout && idleConnUsable(c->nativeHandle())) {
        c->reused = true;
        return c;
      }
      --open_;
      freed_.notify_one();
    }
    if (open_ < opts_.maxConns) {
      ++open_;
      lock.unlock();
      auto c = dial(std::chrono::duration_cast<std::chrono::milliseconds>(opts_.ioTimeout));
      if (!c) {
        lock.lock();
        --open_;
        freed_.notify_one();
      }
      return c;
    }
    if (freed_.wait_until(lock, deadline) == std::cv_status::timeout && open_ >= opts_.maxConns && idle_.empty())
      return Fail(fmt::format("no free upstream connection within {}ms", opts_.connWait.count()));
  }
}

void upstreamClient::release(std::unique_ptr<conn> c, bool reusable) {
  std::lock_guard lock(mu_);
  if (reusable) {
    c->lastUsed = std::chrono::steady_clock::now();
    idle_.push_back(std::move(c));
  } else {
    --open_;
  }
  freed_.notify_one();
}

Result<std::unique_ptr<upstreamClient::conn>> upstreamClient::dial(std::chrono::milliseconds timeout) {
  beast::error_code result;
  if (!opts_.unixPath.empty()) {
    auto c = std::make_unique<streamConn<localStream>>(opts_.readBuf);
    c->stream.expires_after(timeout);
    c->stream.async_connect(asio::local::stream_protocol::endpoint(opts_.unixPath),
                            [&](beast::error_code ec) { result = ec; });
    c->ioc.run();
    if (result) return Fail("dial unix " + opts_.unixPath + ": " + result.message());
    return std::unique_ptr<conn>(std::move(c));
  }
  asio::io_context resolveCtx;
  tcp::resolver resolver(resolveCtx);
  auto endpoints = resolver.resolve(opts_.host, opts_.port, result);
  if (result) return Fail("dial tcp " + opts_.host + ":" + opts_.port + ": " + result.message());

  auto connectAll = [&](auto& c, auto& lowest) -> Status {
    lowest.expires_after(timeout);
    lowest.async_connect(endpoints, [&](beast::error_code ec, const tcp::endpoint&) { result = ec; });
    c.ioc.run();
    if (result) return Fail("dial tcp " + opts_.host + ":" + opts_.port + ": " + result.message());
    lowest.socket().set_option(tcp::no_delay(true));
    return {};
  };
  if (!opts_.tls) {
    auto c = std::make_unique<streamConn<beast::tcp_stream>>(opts_.readBuf);
    if (auto st = connectAll(*c, c->stream); !st) return tl::unexpected(st.error());
    return std::unique_ptr<conn>(std::move(c));
  }
  auto c = std::make_unique<streamConn<tlsStream>>(opts_.readBuf, tls_->ctx);
  if (auto st = connectAll(*c, beast::get_lowest_layer(c->stream)); !st) return tl::unexpected(st.error());
  if (!SSL_set_tlsext_host_name(c->stream.native_handle(), opts_.host.c_str()))
    return Fail("tls: cannot set server name");
  c->stream.set_verify_callback(asio::ssl::host_name_verification(opts_.host));
  c->ioc.restart();
  beast::get_lowest_layer(c->stream).expires_after(timeout);
  c->stream.async_handshake(asio::ssl::stream_base::client, [&](beast::error_code ec) { result = ec; });
  c->ioc.run();
  if (result) return Fail("tls handshake with " + opts_.host + ": " + result.message());
  return std::unique_ptr<conn>(std::move(c));
}

Result<net::HttpResponse> upstreamClient::Do(const upstreamRequest& in, std::chrono::milliseconds timeout) {
  http::request<http::string_body> req;
  req.method_string(in.method);
  req.target(in.target);
  req.version(11);
  bool hasUA = false;
  for (const auto& [k, v] : in.headers) {
    if (hopByHop(k)) continue;
    if (common::EqualFoldASCII(k, "User-Agent")) hasUA = true;
    req.insert(k, v);
  }
  if (!hasUA) req.set(http::field::user_agent, opts_.name);
  req.body() = in.body;
  req.prepare_payload();
  req.keep_alive(true);

  for (int attempt = 0;; ++attempt) {
    auto c = acquire();
    if (!c) return tl::unexpected(c.error());
    http::response_parser<http::string_body> parser;
    parser.body_limit(boost::none);
    if (in.method == "HEAD") parser.skip(true);  // the answer to HEAD has no body, whatever it announces
    auto st = (*c)->roundTrip(req, parser, timeout);
    if (!st) {
      bool retry = (*c)->reused && attempt == 0 && idempotent(in.method) && !parser.got_some();
      release(std::move(*c), false);
      if (retry) continue;
      return tl::unexpected(st.error());
    }
    auto& res = parser.get();
    net::HttpResponse out;
    out.status = static_cast<int>(res.result_int());
    for (const auto& f : res) {
      std::string_view name(f.name_string().data(), f.name_string().size());
      if (hopByHop(name)) continue;
      out.headers.emplace_back(std::string(name), std::string(f.value()));
    }
    bool reusable = res.keep_alive() && !parser.need_eof();
    out.body = std::move(res.body());
    release(std::move(*c), reusable);
    return out;
  }
}

}  // namespace quarn::agent
