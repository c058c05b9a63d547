/*
 * Performs an HTTP request through libcurl and hands the answer's body to the caller piece by
 * piece, on the caller's own thread. Open sets up the transfer and pumps it until the final
 * headers are in; Read then pumps again when its buffer is empty. Inside pump, curl calls onHeader
 * and onBody, which fill the state shared with Open and Read. The transfer moves only inside these
 * calls, so a caller that stops reading holds back the network.
 */
#include "net/http_stream.h"

#include <curl/curl.h>

#include <algorithm>
#include <cstring>

#include "common/unicode.h"
#include "net/curl_global.h"

namespace quarn::net {

// One easy handle driven by its own multi handle, so the body can be pulled a piece at a time
// from the caller's thread instead of being pushed through a callback.
struct ClientStream::Impl {
  StreamRequest req;
  CURLM* multi = nullptr;
  CURL* easy = nullptr;
  curl_slist* headerList = nullptr;
  char errbuf[CURL_ERROR_SIZE] = {0};

  std::string buf;  // received body bytes not read yet, from pos on
  size_t pos = 0;

  int blockStatus = 0;  // status of the header block being received
  bool blockHasLocation = false;
  bool headersDone = false;
  HeaderList headers;
  int status = 0;

  // Set when curl reports the transfer over, whether it succeeded or failed; result tells which.
  bool done = false;
  CURLcode result = CURLE_OK;

  ~Impl() {
    // Open may fail half-way, hence the null checks. The easy handle leaves the multi handle
    // before either is freed, and the header list goes last because curl refers to it without
    // copying it.
    if (multi && easy) curl_multi_remove_handle(multi, easy);
    if (easy) curl_easy_cleanup(easy);
    if (multi) curl_multi_cleanup(multi);
    if (headerList) curl_slist_free_all(headerList);
  }

  std::string name() const { return req.method + " " + (req.displayURL.empty() ? req.url : req.displayURL); }

  static size_t onBody(char* data, size_t size, size_t n, void* user) {
    auto* s = static_cast<Impl*>(user);
    size_t len = size * n;
    // Space is reclaimed once all of it has been read. Read pumps only on an empty buffer, so buf
    // holds little more than one pump delivers.
    if (s->pos == s->buf.size()) {
      s->buf.clear();
      s->pos = 0;
    }
    s->buf.append(data, len);
    s->headersDone = true;
    return len;
  }

  static size_t onHeader(char* data, size_t size, size_t n, void* user) {
    auto* s = static_cast<Impl*>(user);
    size_t len = size * n;
    std::string_view line(data, len);
    if (line.starts_with("HTTP/")) {
      s->headers.clear();  // a new answer: after a redirect or an interim 1xx
      s->blockHasLocation = false;
      s->blockStatus = 0;
      // "HTTP/1.1 404 Not Found" has its space at 8, and the digits build 4, 40, 404. Parsing
      // stops at the first non-digit, so a missing reason phrase does no harm.
      size_t sp = line.find(' ');
      if (sp != std::string_view::npos) {
        for (size_t i = sp + 1; i < line.size() && line[i] >= '0' && line[i] <= '9'; ++i)
          s->blockStatus = s->blockStatus * 10 + (line[i] - '0');
      }
      return len;
    }
    // The blank line ends a header block, but not always the last one. A 302 with Location is
    // passed over when redirects are followed, and the next status line clears its headers; a 302
    // without Location is final.
    if (common::TrimSpace(line).empty()) {
      bool interim = s->blockStatus >= 100 && s->blockStatus < 200;
      bool redirect = s->req.followRedirects && s->blockHasLocation &&
                      (s->blockStatus == 301 || s->blockStatus == 302 || s->blockStatus == 303 ||
                       s->blockStatus == 307 || s->blockStatus == 308);
      if (!interim && !redirect) s->headersDone = true;
      return len;
    }
    size_t colon = line.find(':');
    if (colon != std::string_view::npos) {
      auto name = common::TrimSpace(line.substr(0, colon));
      auto value = common::TrimSpace(line.substr(colon + 1));
      if (common::EqualFoldASCII(name, "Location")) s->blockHasLocation = true;
      s->headers.emplace_back(std::string(name), std::string(value));
    }
    return len;
  }

  // Prefers curl's detailed message for this transfer and falls back to the generic text for the
  // result code.
  quarn::Status failure() const {
    std::string why = errbuf[0] ? std::string(errbuf) : std::string(curl_easy_strerror(result));
    return Fail(name() + ": " + why);
  }

  // Moves the transfer on by one step, waiting up to 100 ms for the network.
  quarn::Status pump() {
    if (req.stop.stop_requested()) return Fail(name() + ": cancelled");
    // A zero deadline means none.
    if (!IsZero(req.deadline) && std::chrono::system_clock::now() >= req.deadline)
      return Fail(name() + ": deadline exceeded");
    int running = 0;
    CURLMcode mc = curl_multi_perform(multi, &running);
    if (mc != CURLM_OK) return Fail(name() + ": " + curl_multi_strerror(mc));
    int left = 0;
    while (CURLMsg* msg = curl_multi_info_read(multi, &left)) {
      if (msg->msg == CURLMSG_DONE && msg->easy_handle == easy) {
        done = true;
        result = msg->data.result;
      }
    }
    // Returns without waiting when there is something for Read to deliver or the transfer has
    // ended.
    if (done || pos < buf.size()) return {};
    int wait = 100;
    if (!IsZero(req.deadline)) {
      auto left = std::chrono::duration_cast<std::chrono::milliseconds>(req.deadline - std::chrono::system_clock::now());
      // The count is cut to whole milliseconds, so one is added to avoid waking just before the
      // deadline: 40 left waits 41, 250 waits 100, and a deadline already past waits 1. The cap of
      // 100 also bounds how late a stop request is noticed.
      wait = static_cast<int>(std::clamp<int64_t>(left.count() + 1, 1, 100));
    }
    mc = curl_multi_poll(multi, nullptr, 0, wait, nullptr);
    if (mc != CURLM_OK) return Fail(name() + ": " + curl_multi_strerror(mc));
    return {};
  }
};

ClientStream::ClientStream(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
ClientStream::~ClientStream() = default;

Result<std::unique_ptr<ClientStream>> ClientStream::Open(const StreamRequest& request) {
  CurlGlobalInit();
  auto s = std::make_unique<Impl>();
  // Kept as a copy because pump consults the stop token and deadline long after Open has returned.
  s->req = request;
  s->multi = curl_multi_init();
  s->easy = curl_easy_init();
  if (!s->multi || !s->easy) return Fail(s->name() + ": cannot create a transfer");
  CURL* c = s->easy;
  CurlCloseOnExec(c);
  curl_easy_setopt(c, CURLOPT_URL, s->req.url.c_str());
  if (s->req.method == "HEAD") {
    curl_easy_setopt(c, CURLOPT_NOBODY, 1L);
  } else if (s->req.method != "GET") {
    curl_easy_setopt(c, CURLOPT_CUSTOMREQUEST, s->req.method.c_str());
  }
  // Keeps curl from using signals for timeouts, which is unsuitable in a threaded process.
  curl_easy_setopt(c, CURLOPT_NOSIGNAL, 1L);
  // Covers the whole transfer, including the body and the time the caller spends between reads; 0
  // sets no limit.
  curl_easy_setopt(c, CURLOPT_TIMEOUT_MS, static_cast<long>(s->req.timeout.count()));
  curl_easy_setopt(c, CURLOPT_FOLLOWLOCATION, s->req.followRedirects ? 1L : 0L);
  curl_easy_setopt(c, CURLOPT_MAXREDIRS, 10L);
  const char* protocols = s->req.httpsOnly ? "https" : "http,https";
  curl_easy_setopt(c, CURLOPT_PROTOCOLS_STR, protocols);
  // Redirects are held to the same schemes, so with httpsOnly a redirect to plain http fails the
  // transfer.
  curl_easy_setopt(c, CURLOPT_REDIR_PROTOCOLS_STR, protocols);
  if (!s->req.caFile.empty()) curl_easy_setopt(c, CURLOPT_CAINFO, s->req.caFile.c_str());
  curl_easy_setopt(c, CURLOPT_ERRORBUFFER, s->errbuf);
  curl_easy_setopt(c, CURLOPT_WRITEFUNCTION, &Impl::onBody);
  // curl keeps this raw pointer, as it does errbuf's. Moving the unique_ptr into the ClientStream
  // leaves the Impl at the same address, so both stay valid.
  curl_easy_setopt(c, CURLOPT_WRITEDATA, s.get());
  curl_easy_setopt(c, CURLOPT_HEADERFUNCTION, &Impl::onHeader);
  curl_easy_setopt(c, CURLOPT_HEADERDATA, s.get());
  for (const auto& [k, v] : s->req.headers) s->headerList = curl_slist_append(s->headerList, (k + ": " + v).c_str());
  if (s->headerList) curl_easy_setopt(c, CURLOPT_HTTPHEADER, s->headerList);
  if (curl_multi_add_handle(s->multi, c) != CURLM_OK) return Fail(s->name() + ": cannot start the transfer");

  // Also ends on done, since a transfer that fails to connect never delivers headers.
  while (!s->headersDone && !s->done) {
    if (auto st = s->pump(); !st) return Fail(st.error());
  }
  // a body cut short is an error of its reading, once the headers are in
  if (s->done && s->result != CURLE_OK && !s->headersDone) return Fail(s->failure().error());
  long code = 0;
  curl_easy_getinfo(c, CURLINFO_RESPONSE_CODE, &code);
  s->status = code != 0 ? static_cast<int>(code) : s->blockStatus;
  return std::unique_ptr<ClientStream>(new ClientStream(std::move(s)));
}

int ClientStream::Status() const { return impl_->status; }
const HeaderList& ClientStream::Headers() const { return impl_->headers; }

Result<size_t> ClientStream::Read(char* out, size_t n) {
  auto& s = *impl_;
  // One pump may bring no body bytes, so this repeats until some arrive, the transfer ends or pump
  // fails.
  while (s.pos == s.buf.size() && !s.done) {
    if (auto st = s.pump(); !st) return Fail(st.error());
  }
  if (s.pos < s.buf.size()) {
    size_t k = std::min(n, s.buf.size() - s.pos);
    std::memcpy(out, s.buf.data() + s.pos, k);
    s.pos += k;
    return k;
  }
  // Checked after the buffer is drained, so bytes received before a failure still reach the
  // caller. For a nonzero n, a return of 0 means the body ended cleanly.
  if (s.result != CURLE_OK) return Fail(s.failure().error());
  return size_t{0};
}

}  // namespace quarn::net
