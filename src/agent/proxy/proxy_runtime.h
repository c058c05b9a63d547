#pragma once
// Where the inline proxy's work runs. Requests are judged and their upstream I/O is driven on a
// few I/O threads (one per core), so a request waiting on a slow upstream holds no thread. The
// few calls that can only block (FastCGI, captcha site-verify) run on threads that are made
// when every existing one is busy, so no fixed count of them can stall unrelated requests.
#include <functional>

namespace boost::asio {
class io_context;
}

namespace quarn::agent {

// The process-wide I/O context of the proxy; its threads run for the life of the process.
boost::asio::io_context& proxyIO();

// Runs fn on an I/O thread of the proxy.
void postToProxyIO(std::function<void()> fn);

// Runs fn on a thread that may block; an idle one is reused, else one is made. Threads idle
// for a while end.
void postBlocking(std::function<void()> fn);

}  // namespace quarn::agent
