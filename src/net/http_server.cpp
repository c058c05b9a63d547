#include "net/http_server.h"

#include <poll.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <sys/uio.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <cerrno>
#include <boost/asio.hpp>
#include <boost/asio/any_completion_handler.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <condition_variable>
#include <cstdio>
#include <filesystem>
#include <future>
#include <list>
#include <mutex>
#include <thread>
#include <tuple>

#include "common/log.h"
#include "common/unicode.h"
#include "net/response_head.h"
#include "common/thread_pool.h"

namespace quarn::net {
namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
using tcp = asio::ip::tcp;
using unix_proto = asio::local::stream_protocol;
using asio::awaitable;
using asio::use_awaitable;

constexpr size_t kHeaderLimit = 64 * 1024;

thread_local std::shared_ptr<asio::io_context> thisThreadLoop;

// A loop whose pending work can be dropped while the loop itself lives on for the I/O objects
// others made on it.
class ownedLoop : public asio::io_context {
 public:
  explicit ownedLoop(int concurrencyHint) : asio::io_context(concurrencyHint) {}
  // Destroys every handler and coroutine still queued or waiting on it (after stop and join).
  void DropPending() { shutdown(); }
};

// Reads a request straight into a HttpRequest kept for the connection, so its strings and
// header list keep their capacity from one request to the next. Fields of a name given more
// than once are kept next to each other, in the order they came.
class requestReader : public http::basic_parser<true> {
 public:
  requestReader(HttpRequest& req, const Peer& peer) : req_(req) {
    req_.method.clear();
    req_.target.clear();
    req_.version = 11;
    req_.body.clear();
    req_.peer = peer;
    req_.tls = false;
  }
  bool head() const { return verb_ == http::verb::head; }
  // The request as read so far; whole once the read has succeeded.
  HttpRequest& request() {
    req_.headers.resize(fields_);
    return req_;
  }

 private:
  void on_request_impl(http::verb method, beast::string_view methodText, beast::string_view target, int version,
                       beast::error_code& ec) override {
    ec = {};
    verb_ = method;
    common::Refill(req_.method, methodText);
    common::Refill(req_.target, target);
    req_.version = version;
  }
  void on_response_impl(int, beast::string_view, int, beast::error_code& ec) override { ec = {}; }
  void on_field_impl(http::field, beast::string_view name, beast::string_view value, beast::error_code& ec) override {
    ec = {};
    auto& list = req_.headers;
    size_t at = fields_;
    std::string_view n(name.data(), name.size());
    for (size_t i = fields_; i-- > 0;) {
      if (list[i].first.size() == n.size() && common::EqualFoldASCII(list[i].first, n)) {
        at = i + 1;
        break;
      }
    }
    if (fields_ < list.size()) {
      common::Refill(list[fields_].first, name);
      common::Refill(list[fields_].second, value);
    } else {
      list.emplace_back(std::string(name.data(), name.size()), std::string(value.data(), value.size()));
    }
    ++fields_;
    if (at + 1 != fields_) {
      auto begin = list.begin();
      std::rotate(begin + static_cast<std::ptrdiff_t>(at), begin + static_cast<std::ptrdiff_t>(fields_ - 1),
                  begin + static_cast<std::ptrdiff_t>(fields_));
    }
  }
  void on_header_impl(beast::error_code& ec) override { ec = {}; }
  void on_body_init_impl(const boost::optional<std::uint64_t>& length, beast::error_code& ec) override {
    ec = {};
    if (length) req_.body.reserve(static_cast<size_t>(*length));
  }
  size_t on_body_impl(beast::string_view body, beast::error_code& ec) override {
    ec = {};
    req_.body.append(body.data(), body.size());
    return body.size();
  }
  void on_chunk_header_impl(std::uint64_t, beast::string_view, beast::error_code& ec) override { ec = {}; }
  size_t on_chunk_body_impl(std::uint64_t, beast::string_view body, beast::error_code& ec) override {
    ec = {};
    req_.body.append(body.data(), body.size());
    return body.size();
  }
  void on_finish_impl(beast::error_code& ec) override { ec = {}; }

  HttpRequest& req_;
  size_t fields_ = 0;
  http::verb verb_ = http::verb::unknown;
};

// A connection's read, write and idle limits without a timer operation per read or write: the
// limit is a time kept here, and one timer, never set further ahead than the shortest limit,
// looks at it when it fires. Past the limit the socket is shut down, which ends the read or
// write waiting on it. Runs on the session's executor.
class deadlineWatch : public std::enable_shared_from_this<deadlineWatch> {
 public:
  using clock = std::chrono::steady_clock;
  deadlineWatch(const asio::any_io_executor& ex, int fd, clock::duration step) : timer_(ex), fd_(fd), step_(step) {}
  // What runs from now on must be over within d.
  void After(clock::duration d) {
    at_ = clock::now() + d;
    if (at_ < armed_) arm(at_);
  }
  void Never() { at_ = clock::time_point::max(); }
  bool Expired() const { return expired_; }
  // Before the socket closes, whose descriptor may then be reused.
  void End() {
    ended_ = true;
    timer_.cancel();
  }

 private:
  void arm(clock::time_point when) {
    armed_ = when;
    timer_.expires_at(when);
    timer_.async_wait([self = shared_from_this()](const boost::system::error_code& ec) { self->fired(ec); });
  }
  void fired(const boost::system::error_code& ec) {
    if (ended_ || expired_ || ec == asio::error::operation_aborted) return;
    auto now = clock::now();
    if (now >= at_) {
      expired_ = true;
      ::shutdown(fd_, SHUT_RDWR);
      return;
    }
    arm(std::min(at_, now + step_));
  }

  asio::steady_timer timer_;
  int fd_;
  clock::duration step_;
  clock::time_point at_ = clock::time_point::max();
  clock::time_point armed_ = clock::time_point::max();
  bool expired_ = false;
  bool ended_ = false;
};

// No body goes with these statuses, whatever a handler put in one.
bool bodiless(int status) { return (status >= 100 && status < 200) || status == 204 || status == 304; }

// Ends a handler's call: at once when the handler calls done before it returns, else by
// resuming the waiting session on its executor. Once done has run it owns nothing of the
// session, so copies of the callback a handler still holds may outlive the server.
struct handoff {
  enum : int { running, finished, waiting };
  std::atomic<int> state{running};
  std::optional<std::pair<asio::any_completion_handler<void()>, asio::any_io_executor>> resume;

  void Done() {
    if (state.exchange(finished, std::memory_order_acq_rel) == waiting) wake();
  }
  // The session waits from here on, unless done has already run.
  void Wait(asio::any_completion_handler<void()> completion, asio::any_io_executor ex) {
    resume.emplace(std::move(completion), std::move(ex));
    int expected = running;
    if (!state.compare_exchange_strong(expected, waiting, std::memory_order_acq_rel)) wake();
  }

 private:
  void wake() {
    auto r = std::move(*resume);
    resume.reset();
    asio::post(r.second, [c = std::move(r.first)]() mutable { std::move(c)(); });
  }
};

// Writes a streamed body's chunks from the stream's own thread, straight to the socket: each
// write must be taken by the client within `timeout`, or the stream is over (a client that
// stopped reading holds its thread no longer than that). An empty write sends nothing and asks
// the socket whether the client is still there, so a stream that waits long between writes
// notices a client that left without writing to it.
class SyncWriter : public StreamWriter {
 public:
  SyncWriter(int fd, const std::atomic<bool>& stopping, std::chrono::milliseconds timeout)
      : fd_(fd), stopping_(stopping), timeout_(timeout) {}
  bool Write(std::string_view chunk) override {
    if (stopping_) failed_ = true;
    if (failed_) return false;
    if (chunk.empty()) return !gone();
    char size[24];
    int n = std::snprintf(size, sizeof size, "%zx\r\n", chunk.size());
    failed_ = !sendAll({std::string_view(size, static_cast<size_t>(n)), chunk, "\r\n"});
    return !failed_;
  }
  void Finish() {
    if (failed_) return;
    failed_ = !sendAll({"0\r\n\r\n"});
  }

 private:
  // The peer's end of the connection closed (or reset), asked of the socket without reading it.
  bool gone() {
    pollfd p{fd_, POLLRDHUP, 0};
    if (::poll(&p, 1, 0) > 0 && (p.revents & (POLLRDHUP | POLLHUP | POLLERR))) failed_ = true;
    return failed_;
  }
  bool sendAll(std::initializer_list<std::string_view> parts) {
    std::array<iovec, 3> iov{};
    size_t count = 0;
    for (auto p : parts) iov[count++] = {const_cast<char*>(p.data()), p.size()};
    auto deadline = std::chrono::steady_clock::now() + timeout_;
    size_t first = 0;
    while (first < count) {
      msghdr msg{};
      msg.msg_iov = iov.data() + first;
      msg.msg_iovlen = count - first;
      ssize_t sent = ::sendmsg(fd_, &msg, MSG_NOSIGNAL | MSG_DONTWAIT);
      if (sent < 0 && errno == EINTR) continue;
      if (sent < 0 && errno != EAGAIN && errno != EWOULDBLOCK) return false;
      if (sent < 0) {
        // the client's window is full: wait for room, a stop, or the deadline
        auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
        if (left.count() <= 0 || stopping_) return false;
        pollfd p{fd_, POLLOUT, 0};
        (void)::poll(&p, 1, static_cast<int>(std::min<int64_t>(left.count(), 200)));
        continue;
      }
      auto n = static_cast<size_t>(sent);
      while (first < count && n >= iov[first].iov_len) n -= iov[first++].iov_len;
      if (first < count) {
        iov[first].iov_base = static_cast<char*>(iov[first].iov_base) + n;
        iov[first].iov_len -= n;
      }
    }
    return true;
  }

  int fd_;
  const std::atomic<bool>& stopping_;
  std::chrono::milliseconds timeout_;
  bool failed_ = false;
};

// Opens the socket close-on-exec from the start, so a process that re-executes itself never
// hands a listener to its next image.
template <class Acceptor, class Protocol>
void openCloseOnExec(Acceptor& acceptor, const Protocol& protocol, beast::error_code& ec) {
  int fd = ::socket(protocol.family(), protocol.type() | SOCK_CLOEXEC, protocol.protocol());
  if (fd < 0) {
    ec.assign(errno, boost::system::system_category());
    return;
  }
  acceptor.assign(protocol, fd, ec);
  if (ec) ::close(fd);
}

}  // namespace

struct HttpServer::Impl {
  Impl(ServerOptions o, AsyncHandler h)
      : options(std::move(o)),
        handler(std::move(h)),
        threadCount(options.threads ? options.threads : common::UsableCPUs()) {
    size_t n = options.loopPerThread ? threadCount : 1;
    // A loop that one thread alone runs is told so: Asio then keeps the handlers posted from
    // that thread on a private queue and wakes nobody.
    int hint = options.loopPerThread ? 1 : static_cast<int>(threadCount);
    for (size_t i = 0; i < n; ++i) loops.push_back(std::make_shared<ownedLoop>(hint));
    acceptStrand.emplace(asio::make_strand(*loops[0]));
  }
  asio::io_context& io() { return *loops[0]; }

  ServerOptions options;
  AsyncHandler handler;
  size_t threadCount;
  // Open connections, so a shutdown can close the idle ones and wait for the rest. Shared with
  // the sessions: one whose completion a handler held past the server's end (its loop kept
  // alive by I/O objects made on it) still leaves this list when it is destroyed.
  struct Conn {
    explicit Conn(int f) : fd(f) {}
    int fd;
    // Set by the session without the table's lock; a shutdown that sets stopping and then
    // reads this, against a session that sets this and then reads stopping, has one of the
    // two see the other's write.
    std::atomic<bool> busy{false};
  };
  struct connTable {
    std::mutex mu;
    std::condition_variable cv;
    std::list<Conn> list;
  };
  std::shared_ptr<connTable> conns = std::make_shared<connTable>();
  // One loop run by every I/O thread, or one loop per thread.
  std::vector<std::shared_ptr<ownedLoop>> loops;
  size_t nextLoop = 0;  // the loop the next accepted connection goes to (accept strand only)
  // The accept loops and the closing of the acceptors run here: with several I/O threads an
  // acceptor closed on one while its loop starts a wait on another is a data race.
  std::optional<asio::strand<asio::io_context::executor_type>> acceptStrand;
  std::vector<asio::executor_work_guard<asio::io_context::executor_type>> work;
  std::vector<std::thread> threads;
  std::vector<std::unique_ptr<tcp::acceptor>> tcpAcceptors;
  std::vector<std::unique_ptr<unix_proto::acceptor>> unixAcceptors;
  std::vector<std::string> socketFiles;
  std::vector<std::string> bound;
  std::function<void(const Error&)> onError;
  std::atomic<bool> stopping{false};
  // Streamed bodies run on threads of their own, each gone when its stream ends; a stop waits
  // for those still running, which see it at their next write. Shared with the threads, which
  // touch it last.
  struct streamCount {
    std::mutex mu;
    std::condition_variable cv;
    size_t running = 0;
  };
  std::shared_ptr<streamCount> streams = std::make_shared<streamCount>();

  // Leaves the list when released or destroyed, before the socket closes (its fd may be reused).
  class Tracked {
   public:
    Tracked(Impl& im, std::list<Conn>::iterator it) : im_(im), table_(im.conns), it_(it) {}
    ~Tracked() { Release(); }
    Tracked(const Tracked&) = delete;
    Tracked& operator=(const Tracked&) = delete;
    void Release() {
      if (!live_) return;
      live_ = false;
      std::lock_guard lock(table_->mu);
      table_->list.erase(it_);
      table_->cv.notify_all();
    }
    // False when the server is stopping and the connection, now idle, should close. Only while
    // the session runs, so while the server exists.
    bool SetBusy(bool busy) {
      it_->busy.store(busy);
      return busy || !im_.stopping.load();
    }

   private:
    Impl& im_;
    std::shared_ptr<connTable> table_;
    std::list<Conn>::iterator it_;
    bool live_ = true;
  };
  std::optional<std::list<Conn>::iterator> track(int fd) {
    std::lock_guard lock(conns->mu);
    if (stopping) return std::nullopt;
    return conns->list.emplace(conns->list.end(), fd);
  }

  template <class Stream>
  awaitable<void> session(Stream stream, Peer peer);
  template <class Acceptor, class Stream>
  awaitable<void> acceptLoop(Acceptor& acceptor);
  void reportError(const std::string& what) {
    if (stopping) return;
    if (onError) {
      auto fn = std::move(onError);
      onError = nullptr;
      fn(Error(what));
    } else {
      log::Line(what);
    }
  }
};

template <class Stream>
awaitable<void> HttpServer::Impl::session(Stream stream, Peer peer) {
  auto slot = track(stream.socket().native_handle());
  if (!slot) {
    stream.close();
    co_return;
  }
  Tracked tracked(*this, *slot);
  auto sessionEx = co_await asio::this_coro::executor;
  auto watch = std::make_shared<deadlineWatch>(sessionEx, stream.socket().native_handle(),
                                               std::min(options.readTimeout, options.idleTimeout));
  struct watchEnd {
    deadlineWatch& w;
    ~watchEnd() { w.End(); }
  } endWatch{*watch};
  beast::flat_buffer buffer;
  // Kept for the connection's life, so that after its first request the next ones allocate
  // little: their strings and lists keep their capacity.
  HttpRequest req;
  HttpResponse resp;
  ResponseHead head;
  std::string headBytes;
  std::shared_ptr<handoff> pending;
  auto writeHead = [&](std::string_view body) {
    headBytes.clear();
    head.AppendTo(headBytes);
    std::array<asio::const_buffer, 2> bufs{asio::buffer(headBytes), asio::buffer(body.data(), body.size())};
    return asio::async_write(stream, bufs, asio::as_tuple(use_awaitable));
  };
  for (bool first = true;; first = false) {
    if (buffer.size() == 0) {
      // Waiting for a request's first byte the connection is idle, and a shutdown closes it.
      // The first request's read limit runs from the accept; later ones wait under the idle
      // limit, and their read limit starts with the first byte.
      if (!tracked.SetBusy(false)) break;
      watch->After(first ? options.readTimeout : options.idleTimeout);
      auto [iec, got] = co_await stream.async_read_some(buffer.prepare(1024), asio::as_tuple(use_awaitable));
      if (iec) break;
      buffer.commit(got);
    }
    tracked.SetBusy(true);
    requestReader parser(req, peer);
    parser.body_limit(options.maxBodyBytes);
    parser.header_limit(kHeaderLimit);
    if (!first) watch->After(options.readTimeout);
    // A request is most often whole in the buffer already: parsed here, it costs no
    // asynchronous read and no trip through the loop.
    beast::error_code ec;
    while (buffer.size() > 0 && !parser.is_done()) {
      size_t used = parser.put(buffer.data(), ec);
      buffer.consume(used);
      if (ec == http::error::need_more) ec = {};
      if (ec || used == 0) break;
    }
    if (!ec && !parser.is_done()) {
      auto [rec, n] = co_await http::async_read(stream, buffer, parser, asio::as_tuple(use_awaitable));
      (void)n;
      ec = rec;
    }
    if (ec == http::error::end_of_stream || ec == asio::error::eof || watch->Expired() ||
        ec == asio::error::connection_reset || ec == asio::error::operation_aborted) {
      break;
    }
    if (ec) {
      HttpResponse answer;
      answer.status = ec == http::error::body_limit ? 413 : ec == http::error::header_limit ? 431 : 400;
      if (options.refusal) {
        // whatever of the request line and header was read before the refusal
        HttpRequest& partial = parser.request();
        partial.version = 11;
        partial.body.clear();
        options.refusal(partial, ec.message(), answer);
      }
      head.Reset(answer.status, 11);
      for (const auto& [k, v] : answer.headers) head.Insert(k, v);
      head.Set("Connection", "close");
      if (!options.serverName.empty()) head.Set("Server", options.serverName);
      std::string_view body = bodiless(answer.status) ? std::string_view() : std::string_view(answer.body);
      head.ContentLength(body.size());
      watch->After(std::chrono::seconds(5));
      co_await writeHead(body);
      break;
    }
    parser.request();  // the header list cut to this request's fields
    bool keepAlive = parser.keep_alive();
    // The answer to HEAD carries the headers of the answer to GET and never a body, or the
    // client would read that body as the start of the next answer on the connection.
    bool isHead = parser.head();

    resp.status = 200;
    resp.headers.clear();
    resp.body.clear();
    resp.stream = nullptr;
    resp.close = false;
    watch->Never();
    if (!pending || pending.use_count() > 1) pending = std::make_shared<handoff>();
    else pending->state.store(handoff::running, std::memory_order_relaxed);
    try {
      handler(req, resp, [p = pending] { p->Done(); });
    } catch (const std::exception& e) {
      log::Printf("http handler failed: {}", e.what());
      resp = HttpResponse{};
      resp.status = 500;
      pending->Done();
    }
    if (pending->state.load(std::memory_order_acquire) != handoff::finished) {
      co_await asio::async_initiate<decltype(use_awaitable), void()>(
          [&](auto completion) {
            auto ex = asio::get_associated_executor(completion, sessionEx);
            pending->Wait(std::move(completion), std::move(ex));
          },
          use_awaitable);
    }

    keepAlive = keepAlive && !resp.close && !stopping;
    watch->After(options.readTimeout);
    head.Reset(resp.status, req.version);
    for (const auto& [k, v] : resp.headers) head.Insert(k, v);
    if (!options.serverName.empty()) head.Set("Server", options.serverName);
    if (resp.stream && isHead) {
      head.KeepAlive(false);
      co_await writeHead({});
      break;  // a streamed body has no length to announce; the connection ends as after a stream
    }
    if (resp.stream) {
      head.Chunked();
      auto [wec, wn] = co_await writeHead({});
      (void)wn;
      if (wec) break;
      watch->Never();
      co_await asio::async_initiate<decltype(use_awaitable), void()>(
          [&](auto completion) {
            auto shared = std::make_shared<decltype(completion)>(std::move(completion));
            auto ex = asio::get_associated_executor(*shared, sessionEx);
            {
              std::lock_guard lock(streams->mu);
              ++streams->running;
            }
            auto finished = [count = streams] {
              std::lock_guard lock(count->mu);
              --count->running;
              count->cv.notify_all();
            };
            try {
              std::thread([this, &stream, &resp, shared, ex, finished]() mutable {
                {
                  SyncWriter w(stream.socket().native_handle(), stopping, options.readTimeout);
                  resp.stream(w);
                  w.Finish();
                }
                // The thread keeps nothing of the session or its loop once it has counted itself
                // out: a stop may destroy both as soon as the count is zero.
                {
                  auto exec = std::move(ex);
                  asio::post(exec, [shared = std::move(shared)]() { (*shared)(); });
                }
                finished();
              }).detach();
            } catch (const std::system_error& e) {
              log::Printf("http stream: no thread for it: {}", e.what());
              finished();
              asio::post(ex, [shared]() { (*shared)(); });
            }
          },
          use_awaitable);
      break;  // a streamed response ends the connection
    }
    head.KeepAlive(keepAlive);
    std::string_view body = bodiless(resp.status) ? std::string_view() : std::string_view(resp.body);
    // A HEAD handler may announce the length of the body it leaves out.
    if (!(isHead && body.empty() && HasHeader(resp.headers, "Content-Length"))) head.ContentLength(body.size());
    auto [wec, wn] = co_await writeHead(isHead ? std::string_view() : body);
    (void)wn;
    if (wec || !keepAlive) break;
  }
  beast::error_code ignored;
  stream.socket().shutdown(asio::socket_base::shutdown_both, ignored);
  watch->End();
  tracked.Release();
  stream.close();
}

template <class Acceptor, class Stream>
awaitable<void> HttpServer::Impl::acceptLoop(Acceptor& acceptor) {
  for (;;) {
    auto [ec] = co_await acceptor.async_wait(Acceptor::wait_read, asio::as_tuple(use_awaitable));
    if (ec) {
      if (ec == asio::error::operation_aborted || stopping) co_return;
      reportError("accept: " + ec.message());
      co_return;
    }
    // accept4 rather than Asio's accept, so the connection is close-on-exec from the start
    int fd = ::accept4(acceptor.native_handle(), nullptr, nullptr, SOCK_CLOEXEC | SOCK_NONBLOCK);
    if (fd < 0) {
      int err = errno;
      if (err == EAGAIN || err == EWOULDBLOCK || err == EINTR || err == ECONNABORTED || err == EPROTO) continue;
      if (err == EMFILE || err == ENFILE || err == ENOBUFS || err == ENOMEM) {
        asio::steady_timer t(io(), std::chrono::milliseconds(50));
        co_await t.async_wait(asio::as_tuple(use_awaitable));
        continue;
      }
      if (stopping) co_return;
      reportError("accept: " + std::system_category().message(err));
      co_return;
    }
    // With one loop per thread the connection stays on the loop it is handed to, whose one
    // thread serialises the stream's timeout handler and the session. On a shared loop run by
    // several threads each connection has its own strand, or the two may run at once.
    asio::any_io_executor ex;
    if (options.loopPerThread) ex = loops[nextLoop++ % loops.size()]->get_executor();
    else if (threadCount == 1) ex = io().get_executor();  // the one thread serialises everything
    else ex = asio::make_strand(io());
    typename Acceptor::protocol_type::socket socket(ex);
    beast::error_code aec;
    auto local = acceptor.local_endpoint(aec);
    if (!aec) socket.assign(local.protocol(), fd, aec);
    if (aec) {
      ::close(fd);
      continue;
    }
    Peer peer;
    if constexpr (std::is_same_v<Acceptor, tcp::acceptor>) {
      beast::error_code e2;
      auto ep = socket.remote_endpoint(e2);
      if (!e2) {
        auto addr = ep.address();
        peer.address = addr.is_v6() ? "[" + addr.to_string() + "]:" + std::to_string(ep.port())
                                    : addr.to_string() + ":" + std::to_string(ep.port());
      }
      auto local = socket.local_endpoint(e2);
      if (!e2) peer.localAddress = local.address().to_string() + ":" + std::to_string(local.port());
      socket.set_option(tcp::no_delay(true), e2);
    } else {
      peer.unixSocket = true;
      struct ucred cred {};
      socklen_t len = sizeof cred;
      if (::getsockopt(socket.native_handle(), SOL_SOCKET, SO_PEERCRED, &cred, &len) == 0) {
        peer.uid = cred.uid;
        peer.gid = cred.gid;
        peer.pid = cred.pid;
      }
    }
    asio::co_spawn(ex, session(Stream(std::move(socket)), std::move(peer)), asio::detached);
  }
}

std::optional<HttpRequest> ParseRequest(std::string_view wire, size_t maxBodyBytes, const Peer& peer) {
  HttpRequest req;
  requestReader parser(req, peer);
  parser.body_limit(maxBodyBytes);
  parser.header_limit(kHeaderLimit);
  parser.eager(true);
  beast::error_code ec;
  size_t used = 0;
  while (!parser.is_done() && used < wire.size()) {
    size_t n = parser.put(asio::buffer(wire.data() + used, wire.size() - used), ec);
    if (ec == http::error::need_more) ec = {};
    if (ec || n == 0) break;
    used += n;
  }
  if (!ec && !parser.is_done()) parser.put_eof(ec);
  if (ec || !parser.is_done()) return std::nullopt;
  return std::move(parser.request());
}

Result<std::pair<std::string, uint16_t>> ParseListenAddress(const std::string& address) {
  size_t colon = address.rfind(':');
  if (colon == std::string::npos) return Fail("address " + address + ": missing port");
  std::string host = address.substr(0, colon);
  std::string port = address.substr(colon + 1);
  if (host.size() >= 2 && host.front() == '[' && host.back() == ']') host = host.substr(1, host.size() - 2);
  if (port.empty() || port.find_first_not_of("0123456789") != std::string::npos || port.size() > 5 ||
      std::stoul(port) > 65535)
    return Fail("address " + address + ": invalid port");
  return std::make_pair(host, static_cast<uint16_t>(std::stoul(port)));
}

HttpServer::HttpServer(ServerOptions options, AsyncHandler handler)
    : impl_(std::make_unique<Impl>(std::move(options), std::move(handler))) {}

const std::shared_ptr<asio::io_context>& ThisThreadLoop() { return thisThreadLoop; }

HttpServer::~HttpServer() { Stop(); }

Status HttpServer::ListenTCP(const std::string& address) {
  auto hp = ParseListenAddress(address);
  if (!hp) return Fail(hp.error());
  beast::error_code ec;
  asio::ip::address addr;
  if (hp->first.empty()) {
    addr = asio::ip::address_v6::any();
  } else {
    addr = asio::ip::make_address(hp->first, ec);
    if (ec) {
      // a host name: resolve it
      tcp::resolver resolver(impl_->io());
      auto results = resolver.resolve(hp->first, std::to_string(hp->second), ec);
      if (ec || results.empty()) return Fail("listen tcp " + address + ": " + ec.message());
      addr = results.begin()->endpoint().address();
    }
  }
  auto acceptor = std::make_unique<tcp::acceptor>(impl_->io());
  tcp::endpoint ep(addr, hp->second);
  openCloseOnExec(*acceptor, ep.protocol(), ec);
  if (!ec) acceptor->non_blocking(true, ec);
  if (!ec) acceptor->set_option(asio::socket_base::reuse_address(true), ec);
  if (!ec && addr.is_v6() && hp->first.empty()) acceptor->set_option(asio::ip::v6_only(false), ec);
  if (!ec) acceptor->bind(ep, ec);
  if (!ec) acceptor->listen(asio::socket_base::max_listen_connections, ec);
  if (ec) return Fail("listen tcp " + address + ": " + ec.message());
  auto local = acceptor->local_endpoint();
  impl_->bound.push_back((local.address().is_v6() ? "[" + local.address().to_string() + "]" : local.address().to_string()) +
                         ":" + std::to_string(local.port()));
  impl_->tcpAcceptors.push_back(std::move(acceptor));
  return {};
}

Status HttpServer::ListenUnix(const std::string& path, unsigned mode) {
  std::error_code fec;
  std::filesystem::remove(path, fec);
  auto acceptor = std::make_unique<unix_proto::acceptor>(impl_->io());
  beast::error_code ec;
  unix_proto::endpoint ep(path);
  openCloseOnExec(*acceptor, ep.protocol(), ec);
  if (!ec) acceptor->non_blocking(true, ec);
  if (!ec) acceptor->bind(ep, ec);
  if (!ec) acceptor->listen(asio::socket_base::max_listen_connections, ec);
  if (ec) return Fail("listen unix " + path + ": " + ec.message());
  ::chmod(path.c_str(), mode);
  impl_->bound.push_back("unix:" + path);
  impl_->socketFiles.push_back(path);
  impl_->unixAcceptors.push_back(std::move(acceptor));
  return {};
}

std::string HttpServer::BoundAddress(size_t listener) const {
  return listener < impl_->bound.size() ? impl_->bound[listener] : std::string();
}

void HttpServer::OnListenerError(std::function<void(const Error&)> fn) { impl_->onError = std::move(fn); }

void HttpServer::Start() {
  auto& im = *impl_;
  for (auto& loop : im.loops) im.work.emplace_back(loop->get_executor());
  using TcpStream = beast::basic_stream<tcp, asio::any_io_executor, beast::unlimited_rate_policy>;
  using UnixStream = beast::basic_stream<unix_proto, asio::any_io_executor, beast::unlimited_rate_policy>;
  for (auto& a : im.tcpAcceptors)
    asio::co_spawn(*im.acceptStrand, im.acceptLoop<tcp::acceptor, TcpStream>(*a), asio::detached);
  for (auto& a : im.unixAcceptors)
    asio::co_spawn(*im.acceptStrand, im.acceptLoop<unix_proto::acceptor, UnixStream>(*a), asio::detached);
  for (size_t i = 0; i < im.threadCount; ++i) {
    if (im.options.loopPerThread) {
      im.threads.emplace_back([loop = im.loops[i]] {
        thisThreadLoop = loop;
        loop->run();
        thisThreadLoop.reset();
      });
    } else {
      im.threads.emplace_back([&im] { im.io().run(); });
    }
  }
}

void HttpServer::Stop() { (void)Shutdown(std::chrono::milliseconds(0)); }

Status HttpServer::Shutdown(std::chrono::milliseconds drain) {
  auto& im = *impl_;
  if (im.stopping.exchange(true)) return {};
  auto closeAcceptors = [&im] {
    beast::error_code ec;
    for (auto& a : im.tcpAcceptors) a->close(ec);
    for (auto& a : im.unixAcceptors) a->close(ec);
  };
  if (im.threads.empty()) {
    closeAcceptors();
  } else {
    // on the accept loops' strand; new connections are refused from here on
    std::promise<void> closed;
    asio::post(*im.acceptStrand, [&] {
      closeAcceptors();
      closed.set_value();
    });
    closed.get_future().wait();
  }
  size_t cut = 0;
  {
    // shutdown(2) wakes whatever waits on the socket without closing the descriptor, which
    // its session still owns. A request that has arrived but is not read yet is in flight too.
    auto& table = *im.conns;
    std::unique_lock lock(table.mu);
    for (const auto& c : table.list) {
      int pending = 0;
      if (!c.busy && !(::ioctl(c.fd, FIONREAD, &pending) == 0 && pending > 0)) ::shutdown(c.fd, SHUT_RDWR);
    }
    table.cv.wait_for(lock, drain, [&] { return table.list.empty(); });
    cut = table.list.size();
    for (const auto& c : table.list) ::shutdown(c.fd, SHUT_RDWR);
  }
  im.work.clear();
  for (auto& loop : im.loops) loop->stop();
  for (auto& t : im.threads) t.join();
  im.threads.clear();
  {
    // streamed bodies see the stop on their next write and return; with the I/O threads gone
    // no new one can start
    std::unique_lock lock(im.streams->mu);
    im.streams->cv.wait(lock, [&] { return im.streams->running == 0; });
  }
  // The sessions still suspended end here, while the server they use exists; a loop kept by
  // I/O objects made on it (a client's kept connections) outlives the server, stopped.
  for (auto& loop : im.loops) loop->DropPending();
  for (const auto& f : im.socketFiles) {
    std::error_code ec;
    std::filesystem::remove(f, ec);
  }
  if (cut > 0) return Fail("deadline exceeded with " + std::to_string(cut) + " connection(s) still open");
  return {};
}

}  // namespace quarn::net
