#include "agent/proxy/upstream_client.h"

#include <poll.h>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/connect.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/local/stream_protocol.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/ssl.hpp>
#include <cctype>
#include <deque>
#include <vector>
#include <future>
#include <mutex>
#include <sstream>
#include <fmt/format.h>

#include "agent/proxy/proxy_runtime.h"
#include "net/http_server.h"
#include "common/unicode.h"

namespace quarn::agent {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
using tcp = asio::ip::tcp;
using asio::awaitable;
using asio::use_awaitable;
using localStream = beast::basic_stream<asio::local::stream_protocol>;
using tlsStream = beast::ssl_stream<beast::tcp_stream>;
using requestType = http::request<http::string_body>;
using parserType = http::response_parser<http::string_body>;

namespace {

// One kept connection. Its stream and every operation on it belong to its executor: a strand
// of the proxy's shared loop, or the loop of the one I/O thread it was dialled on. Either
// serialises the stream's time-out timer with the I/O it guards.
struct conn {
  explicit conn(asio::any_io_executor e) : ex(std::move(e)) {}
  virtual ~conn() = default;
  virtual awaitable<beast::error_code> roundTrip(requestType& req, parserType& parser,
                                                 std::chrono::milliseconds timeout) = 0;
  virtual int nativeHandle() = 0;
  asio::any_io_executor ex;
  // The I/O thread's own loop it was dialled on, kept alive for the stream; none: the proxy's
  // shared loop. A stopped loop runs nothing again, so its connections are dropped.
  std::shared_ptr<asio::io_context> loop;
  bool loopStopped() const { return loop && loop->stopped(); }
  std::chrono::steady_clock::time_point lastUsed{};
  bool reused = false;
};

template <class Stream>
struct streamConn : conn {
  Stream stream;
  beast::flat_buffer buf;

  template <class... Args>
  streamConn(asio::any_io_executor e, size_t readBuf, Args&&... args)
      : conn(e), stream(e, std::forward<Args>(args)...) {
    buf.reserve(readBuf);
  }

  awaitable<beast::error_code> roundTrip(requestType& req, parserType& parser,
                                         std::chrono::milliseconds timeout) override {
    auto& lowest = beast::get_lowest_layer(stream);
    lowest.expires_after(timeout);
    auto [ec, n] = co_await http::async_write(stream, req, asio::as_tuple(use_awaitable));
    if (!ec) std::tie(ec, n) = co_await http::async_read(stream, buf, parser, asio::as_tuple(use_awaitable));
    lowest.expires_never();
    co_return ec;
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

// A request waiting for a connection to come free.
struct waiter {
  explicit waiter(asio::any_io_executor ex) : timer(std::move(ex)) {}
  asio::steady_timer timer;
  bool granted = false;          // guarded by the pool's lock
  std::unique_ptr<conn> handed;  // a kept connection; none: a free slot to dial with
};

}  // namespace

struct upstreamClient::pool {
  upstreamClientOptions opts;
  std::unique_ptr<asio::ssl::context> tls;
  std::mutex mu;
  std::deque<std::unique_ptr<conn>> idle;
  std::deque<std::shared_ptr<waiter>> waiters;
  int open = 0;

  // Hands a connection, or the slot of one that closed, to the longest waiter; false when
  // nobody waits. Called with the lock held.
  bool handToWaiter(std::unique_ptr<conn>& c) {
    if (waiters.empty()) return false;
    auto w = std::move(waiters.front());
    waiters.pop_front();
    w->granted = true;
    w->handed = std::move(c);
    asio::post(w->timer.get_executor(), [w] { w->timer.cancel(); });
    return true;
  }

  void release(std::unique_ptr<conn> c, bool reusable) {
    std::unique_ptr<conn> drop;
    std::lock_guard lock(mu);
    if (reusable && !c->loopStopped()) {
      c->lastUsed = std::chrono::steady_clock::now();
      if (!handToWaiter(c)) idle.push_back(std::move(c));
      return;
    }
    drop = std::move(c);
    std::unique_ptr<conn> none;
    if (!handToWaiter(none)) --open;
  }

  void slotFreed() {
    std::lock_guard lock(mu);
    std::unique_ptr<conn> none;
    if (!handToWaiter(none)) --open;
  }

  awaitable<Status> connect(conn& base, std::chrono::milliseconds timeout) {
    beast::error_code ec;
    if (!opts.unixPath.empty()) {
      auto& c = static_cast<streamConn<localStream>&>(base);
      c.stream.expires_after(timeout);
      std::tie(ec) = co_await c.stream.async_connect(asio::local::stream_protocol::endpoint(opts.unixPath),
                                                     asio::as_tuple(use_awaitable));
      c.stream.expires_never();
      if (ec) co_return Fail("dial unix " + opts.unixPath + ": " + ec.message());
      co_return Status{};
    }
    tcp::resolver resolver(base.ex);
    auto resolved = co_await resolver.async_resolve(opts.host, opts.port, asio::as_tuple(use_awaitable));
    const auto& [rec, found] = resolved;
    const auto& endpoints = found;  // a lambda may not capture a structured binding (clang 14)
    if (rec) co_return Fail("dial tcp " + opts.host + ":" + opts.port + ": " + rec.message());
    auto dialTCP = [&](beast::tcp_stream& lowest) -> awaitable<beast::error_code> {
      lowest.expires_after(timeout);
      auto [cec, ep] = co_await lowest.async_connect(endpoints, asio::as_tuple(use_awaitable));
      (void)ep;
      if (!cec) lowest.socket().set_option(tcp::no_delay(true), cec);
      co_return cec;
    };
    if (!opts.tls) {
      auto& c = static_cast<streamConn<beast::tcp_stream>&>(base);
      ec = co_await dialTCP(c.stream);
      c.stream.expires_never();
      if (ec) co_return Fail("dial tcp " + opts.host + ":" + opts.port + ": " + ec.message());
      co_return Status{};
    }
    auto& c = static_cast<streamConn<tlsStream>&>(base);
    auto& lowest = beast::get_lowest_layer(c.stream);
    ec = co_await dialTCP(lowest);
    if (ec) {
      lowest.expires_never();
      co_return Fail("dial tcp " + opts.host + ":" + opts.port + ": " + ec.message());
    }
    if (!SSL_set_tlsext_host_name(c.stream.native_handle(), opts.host.c_str()))
      co_return Fail("tls: cannot set server name");
    c.stream.set_verify_callback(asio::ssl::host_name_verification(opts.host));
    std::tie(ec) = co_await c.stream.async_handshake(asio::ssl::stream_base::client, asio::as_tuple(use_awaitable));
    lowest.expires_never();
    if (ec) co_return Fail("tls handshake with " + opts.host + ": " + ec.message());
    co_return Status{};
  }

  // A new connection on the executor the calling coroutine runs on.
  awaitable<Result<std::unique_ptr<conn>>> dial() {
    auto timeout = std::chrono::duration_cast<std::chrono::milliseconds>(opts.ioTimeout);
    auto ex = co_await asio::this_coro::executor;
    std::unique_ptr<conn> c;
    if (!opts.unixPath.empty()) c = std::make_unique<streamConn<localStream>>(ex, opts.readBuf);
    else if (!opts.tls) c = std::make_unique<streamConn<beast::tcp_stream>>(ex, opts.readBuf);
    else c = std::make_unique<streamConn<tlsStream>>(ex, opts.readBuf, *tls);
    const auto& own = net::ThisThreadLoop();
    if (own && ex == asio::any_io_executor(own->get_executor())) c->loop = own;
    auto st = co_await connect(*c, timeout);
    if (!st) co_return tl::unexpected(st.error());
    co_return std::move(c);
  }

  // A kept connection that is still open, taken without waiting; none when there is none.
  // With `home` (the caller's own loop) only one of that loop is taken, and none while a new
  // one may still be dialled there: a connection of another loop would cost a hop between
  // threads on every use.
  std::unique_ptr<conn> takeIdle(const asio::io_context* home = nullptr) {
    std::vector<std::unique_ptr<conn>> stale;
    std::lock_guard lock(mu);
    auto now = std::chrono::steady_clock::now();
    for (size_t i = idle.size(); i-- > 0;) {
      if (home && idle[i]->loop.get() != home && open < opts.maxConns && !idle[i]->loopStopped()) continue;
      auto c = std::move(idle[i]);
      idle.erase(idle.begin() + static_cast<std::ptrdiff_t>(i));
      if (now - c->lastUsed < opts.idleTimeout && !c->loopStopped() && idleConnUsable(c->nativeHandle())) {
        c->reused = true;
        return c;
      }
      stale.push_back(std::move(c));
      --open;
    }
    return nullptr;
  }

  // A kept connection, a new one, or a wait of at most connWait for one to come free.
  awaitable<Result<std::unique_ptr<conn>>> acquire() {
    auto deadline = std::chrono::steady_clock::now() + opts.connWait;
    auto ex = co_await asio::this_coro::executor;
    if (auto kept = takeIdle(net::ThisThreadLoop().get())) co_return std::move(kept);
    std::shared_ptr<waiter> w;
    {
      std::lock_guard lock(mu);
      if (open >= opts.maxConns) {
        w = std::make_shared<waiter>(ex);
        waiters.push_back(w);
      } else {
        ++open;
      }
    }
    if (w) {
      w->timer.expires_at(deadline);
      co_await w->timer.async_wait(asio::as_tuple(use_awaitable));
      std::unique_ptr<conn> handed;
      {
        std::lock_guard lock(mu);
        if (!w->granted) {
          std::erase(waiters, w);
          co_return Fail(fmt::format("no free upstream connection within {}ms", opts.connWait.count()));
        }
        handed = std::move(w->handed);
      }
      if (handed) {
        if (idleConnUsable(handed->nativeHandle())) {
          handed->reused = true;
          co_return std::move(handed);
        }
        handed.reset();  // closed while it was handed over: its slot is ours to dial with
      }
    }
    auto c = co_await dial();
    if (!c) slotFreed();
    co_return c;
  }

  // Static, so that the pool is held from the moment the coroutine is made: it starts later, and
  // the client may be gone by then.
  // `first`, when given, is a kept connection taken by the caller; the coroutine then runs on its
  // executor, so the common case of a free kept connection costs no hop between threads.
  static awaitable<Result<net::HttpResponse>> run(std::shared_ptr<pool> self, std::shared_ptr<requestType> req,
                                                  std::chrono::milliseconds timeout, std::unique_ptr<conn> first) {
    auto ex = co_await asio::this_coro::executor;
    bool head = req->method() == http::verb::head;
    bool retryable = idempotent(req->method_string());
    for (int attempt = 0;; ++attempt) {
      // (g++ 12 miscompiles a co_await inside a conditional expression: kept as statements)
      Result<std::unique_ptr<conn>> c = std::move(first);
      if (!*c) c = co_await self->acquire();
      if (!c) co_return tl::unexpected(c.error());
      parserType parser;
      parser.body_limit(boost::none);
      if (head) parser.skip(true);  // the answer to HEAD has no body, whatever it announces
      conn& cn = **c;
      // A round trip dropped unfinished (its loop stopped under it) gives its slot back.
      struct slotGuard {
        pool& p;
        std::unique_ptr<conn>& c;
        ~slotGuard() {
          if (c) p.release(std::move(c), false);
        }
      } guard{*self, *c};
      beast::error_code ec;
      if (ex == cn.ex) ec = co_await cn.roundTrip(*req, parser, timeout);
      else ec = co_await asio::co_spawn(cn.ex, cn.roundTrip(*req, parser, timeout), use_awaitable);
      if (ec) {
        // Only a kept connection that the upstream closed before answering anything is worth a
        // second try: after a time-out or part of an answer the request may already be acted on.
        bool retry = cn.reused && attempt == 0 && retryable && !parser.got_some() && ec != beast::error::timeout;
        self->release(std::move(*c), false);
        if (retry) continue;
        co_return Fail(ec.message());
      }
      auto& res = parser.get();
      net::HttpResponse out;
      out.status = static_cast<int>(res.result_int());
      for (const auto& f : res) {
        std::string_view name(f.name_string().data(), f.name_string().size());
        // The answer to HEAD keeps the length the GET answer would have; it has no body to measure.
        bool headLength = head && common::EqualFoldASCII(name, "Content-Length");
        if (hopByHop(name) && !headLength) continue;
        out.headers.emplace_back(std::string(name), std::string(f.value()));
      }
      bool reusable = res.keep_alive() && !parser.need_eof();
      out.body = std::move(res.body());
      self->release(std::move(*c), reusable);
      co_return out;
    }
  }
};

upstreamClient::upstreamClient(upstreamClientOptions opts) : pool_(std::make_shared<pool>()) {
  auto& o = pool_->opts;
  o = std::move(opts);
  if (o.maxConns <= 0) o.maxConns = 512;
  if (o.connWait.count() <= 0) o.connWait = std::chrono::milliseconds(5000);
  if (o.readBuf == 0) o.readBuf = 16384;
  if (o.writeBuf == 0) o.writeBuf = 16384;
  if (o.tls) {
    pool_->tls = std::make_unique<asio::ssl::context>(asio::ssl::context::tls_client);
    pool_->tls->set_default_verify_paths();
    pool_->tls->set_verify_mode(asio::ssl::verify_peer);
  }
}

upstreamClient::~upstreamClient() = default;

const upstreamClientOptions& upstreamClient::options() const { return pool_->opts; }

int upstreamClient::OpenCount() {
  std::lock_guard lock(pool_->mu);
  return pool_->open;
}

size_t upstreamClient::IdleCount() {
  std::lock_guard lock(pool_->mu);
  return pool_->idle.size();
}

namespace {

// The message on the wire: origin-form target, hop-by-hop headers dropped, the length set anew.
std::shared_ptr<requestType> upstreamMessage(upstreamRequest in, const std::string& userAgent) {
  auto req = std::make_shared<requestType>();
  req->method_string(in.method);
  req->target(originFormTarget(in.target));
  req->version(11);
  bool hasUA = false;
  for (const auto& [k, v] : in.headers) {
    if (hopByHop(k)) continue;
    if (common::EqualFoldASCII(k, "User-Agent")) hasUA = true;
    req->insert(k, v);
  }
  if (!hasUA) req->set(http::field::user_agent, userAgent);
  req->body() = std::move(in.body);
  // Beast refuses to frame a TRACE with a body (it throws); the body was judged, so it goes on.
  if (req->method() == http::verb::trace && !req->body().empty())
    req->content_length(req->body().size());
  else
    req->prepare_payload();
  req->keep_alive(true);
  return req;
}

}  // namespace

std::string upstreamRequestWire(upstreamRequest req, const upstreamClientOptions& opts) {
  std::ostringstream out;
  out << *upstreamMessage(std::move(req), opts.name);
  return out.str();
}

void upstreamClient::AsyncDo(upstreamRequest in, std::chrono::milliseconds timeout, upstreamCallback done) {
  auto req = upstreamMessage(std::move(in), pool_->opts.name);
  // On an I/O thread that alone runs its loop the round trip stays on that thread; elsewhere it
  // runs on the proxy's shared loop.
  const auto& home = net::ThisThreadLoop();
  auto kept = pool_->takeIdle(home.get());
  asio::any_io_executor ex;
  if (kept) ex = kept->ex;
  else if (home) ex = home->get_executor();
  else ex = asio::make_strand(proxyIO());
  asio::co_spawn(ex, pool::run(pool_, std::move(req), timeout, std::move(kept)),
                 [done = std::move(done)](std::exception_ptr e, Result<net::HttpResponse> r) {
                   if (e) {
                     try {
                       std::rethrow_exception(e);
                     } catch (const std::exception& ex) {
                       r = Fail(std::string("upstream request: ") + ex.what());
                     }
                   }
                   done(std::move(r));
                 });
}

Result<net::HttpResponse> upstreamClient::Do(upstreamRequest req, std::chrono::milliseconds timeout) {
  std::promise<Result<net::HttpResponse>> answer;
  auto got = answer.get_future();
  AsyncDo(std::move(req), timeout, [&answer](Result<net::HttpResponse> r) { answer.set_value(std::move(r)); });
  return got.get();
}

std::string originFormTarget(std::string_view target) {
  if (target.empty() || target.front() == '/' || target == "*") return std::string(target);
  size_t sep = target.find("://");
  if (sep == std::string_view::npos || sep == 0) return std::string(target);
  for (char ch : target.substr(0, sep)) {
    bool schemeChar = std::isalnum(static_cast<unsigned char>(ch)) || ch == '+' || ch == '-' || ch == '.';
    if (!schemeChar) return std::string(target);
  }
  size_t rest = target.find_first_of("/?", sep + 3);
  if (rest == std::string_view::npos) return "/";
  if (target[rest] == '?') return "/" + std::string(target.substr(rest));
  return std::string(target.substr(rest));
}

}  // namespace quarn::agent
