/*
 * Runs each request on a fresh libcurl easy handle and turns the outcome into a ClientResponse or
 * an error. Both Do functions end in perform: the free one passes no share, while a Client passes
 * the share that keeps its connections and DNS answers between calls. During the transfer curl
 * hands headers and body to callbacks, which fill the response through a Sink on perform's stack.
 * The global set-up runs before a handle or share is made.
 */
#include "net/http_client.h"

#include <curl/curl.h>

#include <sys/socket.h>

#include <array>
#include <memory>
#include <mutex>

#include "common/unicode.h"
#include "net/curl_global.h"

namespace quarn::net {
namespace {

struct Sink {
  ClientResponse* resp;
  size_t max;
  bool overflow = false;
};

size_t onBody(char* data, size_t size, size_t n, void* user) {
  auto* s = static_cast<Sink*>(user);
  size_t len = size * n;
  // A body of exactly max passes. With max 10 and 8 bytes held, a 3-byte chunk would make 11, and
  // returning 0 makes curl abort the transfer.
  if (s->resp->body.size() + len > s->max) {
    s->overflow = true;
    return 0;
  }
  s->resp->body.append(data, len);
  return len;
}

size_t onHeader(char* data, size_t size, size_t n, void* user) {
  auto* s = static_cast<Sink*>(user);
  size_t len = size * n;
  std::string_view line(data, len);
  if (line.starts_with("HTTP/")) {
    s->resp->headers.clear();  // a new response (after a redirect or 100-continue)
    return len;
  }
  // Splits at the first colon, so a value such as a URL keeps its own; the blank line that ends
  // the header has none and is skipped.
  size_t colon = line.find(':');
  if (colon != std::string_view::npos) {
    auto name = common::TrimSpace(line.substr(0, colon));
    auto value = common::TrimSpace(line.substr(colon + 1));
    s->resp->headers.emplace_back(std::string(name), std::string(value));
  }
  return len;
}

// curl's own sockets are inherited across exec; these are not.
curl_socket_t openCloseOnExec(void*, curlsocktype, curl_sockaddr* addr) {
  // The flag is set as the socket is made, leaving no moment when another thread's fork and exec
  // could inherit it.
  int fd = ::socket(addr->family, addr->socktype | SOCK_CLOEXEC, addr->protocol);
  return fd < 0 ? CURL_SOCKET_BAD : fd;
}

}  // namespace

void CurlCloseOnExec(CURL* handle) { curl_easy_setopt(handle, CURLOPT_OPENSOCKETFUNCTION, openCloseOnExec); }

void CurlGlobalInit() {
  static std::once_flag once;
  std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

struct Client::Impl {
  CURLSH* share = nullptr;
  long maxIdle = 0;
  // One mutex per kind of shared data; shared access locks as exclusively as single access. The
  // callbacks reach it through user, so the Impl must stay at its address while the share lives.
  std::array<std::mutex, CURL_LOCK_DATA_LAST> locks;

  static void lock(CURL*, curl_lock_data data, curl_lock_access, void* user) {
    static_cast<Impl*>(user)->locks[static_cast<size_t>(data)].lock();
  }
  static void unlock(CURL*, curl_lock_data data, void* user) {
    static_cast<Impl*>(user)->locks[static_cast<size_t>(data)].unlock();
  }
};

namespace {

// One request on a fresh handle; with a share, its connection cache (up to maxIdle connections)
// outlives the handle.
Result<ClientResponse> perform(const ClientRequest& request, CURLSH* share, long maxIdle) {
  CurlGlobalInit();
  std::unique_ptr<CURL, decltype(&curl_easy_cleanup)> h(curl_easy_init(), curl_easy_cleanup);
  if (!h) return Fail("http client: cannot create handle");
  CURL* c = h.get();
  if (share) {
    curl_easy_setopt(c, CURLOPT_SHARE, share);
    curl_easy_setopt(c, CURLOPT_MAXCONNECTS, maxIdle);
  }
  CurlCloseOnExec(c);
  ClientResponse resp;
  Sink sink{&resp, request.maxResponseBytes};
  char errbuf[CURL_ERROR_SIZE] = {0};
  curl_easy_setopt(c, CURLOPT_URL, request.url.c_str());
  curl_easy_setopt(c, CURLOPT_CUSTOMREQUEST, request.method.c_str());
  // CUSTOMREQUEST changes only the word sent; without NOBODY curl would wait for a body that never
  // comes.
  if (request.method == "HEAD") curl_easy_setopt(c, CURLOPT_NOBODY, 1L);
  curl_easy_setopt(c, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(c, CURLOPT_TIMEOUT_MS, static_cast<long>(request.timeout.count()));
  curl_easy_setopt(c, CURLOPT_FOLLOWLOCATION, request.followRedirects ? 1L : 0L);
  curl_easy_setopt(c, CURLOPT_PROTOCOLS_STR, "http,https");
  curl_easy_setopt(c, CURLOPT_ERRORBUFFER, errbuf);
  if (!request.unixSocketPath.empty()) curl_easy_setopt(c, CURLOPT_UNIX_SOCKET_PATH, request.unixSocketPath.c_str());
  if (request.noProxy) curl_easy_setopt(c, CURLOPT_PROXY, "");
  curl_easy_setopt(c, CURLOPT_WRITEFUNCTION, onBody);
  curl_easy_setopt(c, CURLOPT_WRITEDATA, &sink);
  curl_easy_setopt(c, CURLOPT_HEADERFUNCTION, onHeader);
  curl_easy_setopt(c, CURLOPT_HEADERDATA, &sink);
  // POST, PUT and PATCH set a body even when it is empty, so a length of 0 is announced.
  // POSTFIELDS alone would send POST; CUSTOMREQUEST keeps the caller's verb. curl does not copy
  // the bytes, so request.body must stay unchanged until the transfer ends.
  if (!request.body.empty() || request.method == "POST" || request.method == "PUT" || request.method == "PATCH") {
    curl_easy_setopt(c, CURLOPT_POSTFIELDS, request.body.data());
    curl_easy_setopt(c, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(request.body.size()));
  }
  struct curl_slist* hdrs = nullptr;
  for (const auto& [k, v] : request.headers) hdrs = curl_slist_append(hdrs, (k + ": " + v).c_str());
  // A name without a value removes the header curl may add for larger uploads, so the body goes
  // out without waiting for 100 Continue.
  hdrs = curl_slist_append(hdrs, "Expect:");
  std::unique_ptr<curl_slist, decltype(&curl_slist_free_all)> hdrGuard(hdrs, curl_slist_free_all);
  curl_easy_setopt(c, CURLOPT_HTTPHEADER, hdrs);

  CURLcode rc = curl_easy_perform(c);
  // Tested before rc, because the aborted write also sets an error there, with a message that
  // would hide the cause.
  if (sink.overflow) return Fail(request.method + " " + request.url + ": response larger than the limit");
  if (rc != CURLE_OK) {
    std::string why = errbuf[0] ? errbuf : curl_easy_strerror(rc);
    return Fail(request.method + " " + request.url + ": " + why);
  }
  long status = 0;
  curl_easy_getinfo(c, CURLINFO_RESPONSE_CODE, &status);
  resp.status = static_cast<int>(status);
  return resp;
}

}  // namespace

Result<ClientResponse> Do(const ClientRequest& request) { return perform(request, nullptr, 0); }

Client::Client(long maxIdle) : impl_(std::make_unique<Impl>()) {
  CurlGlobalInit();
  impl_->maxIdle = maxIdle;
  impl_->share = curl_share_init();
  if (impl_->share) {
    curl_share_setopt(impl_->share, CURLSHOPT_LOCKFUNC, &Impl::lock);
    curl_share_setopt(impl_->share, CURLSHOPT_UNLOCKFUNC, &Impl::unlock);
    curl_share_setopt(impl_->share, CURLSHOPT_USERDATA, impl_.get());
    curl_share_setopt(impl_->share, CURLSHOPT_SHARE, CURL_LOCK_DATA_CONNECT);
    curl_share_setopt(impl_->share, CURLSHOPT_SHARE, CURL_LOCK_DATA_DNS);
  }
}

Client::~Client() {
  // The cleanup may call the lock functions, so it runs here, while impl_ still exists. No request
  // may still be using the share.
  if (impl_->share) curl_share_cleanup(impl_->share);
}

Result<ClientResponse> Client::Do(const ClientRequest& request) {
  if (!impl_->share) return Fail("http client: cannot create a connection cache");
  return perform(request, impl_->share, impl_->maxIdle);
}

}  // namespace quarn::net
