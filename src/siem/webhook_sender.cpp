/*
 * Delivers events to a webhook without making the caller wait for the receiver. Send puts a copy
 * into a bounded queue; one worker thread takes events out in order, posts each at most once and
 * counts the outcome. Sender and worker share a State, whose mutex guards the queue and the
 * stopping, busy and drain fields, while the counters are atomic. Destroying the sender sets
 * stopping and a drain deadline, and the worker then ends by itself.
 */
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <deque>
#include <mutex>
#include <thread>

#include "common/log.h"
#include "net/http_client.h"
#include "siem/siem.h"

namespace quarn::siem {

struct WebhookSender::State {
  WebhookOptions options;
  std::mutex mu;
  std::condition_variable wake;
  std::condition_variable idle;
  std::deque<Event> queue;
  bool stopping = false;
  std::chrono::steady_clock::time_point drainUntil{};  // once stopping: when queued events are given up
  // True while the worker posts an event it has already taken off the queue; without it Flush
  // could return during the last delivery.
  bool busy = false;
  std::atomic<uint64_t> dropped{0};
  std::atomic<uint64_t> delivered{0};
  std::atomic<uint64_t> failed{0};
  std::thread worker;

  // Runs without the mutex, on the worker and on a thread that calls Deliver. It reads only
  // options, which do not change once the worker has started.
  Status Post(const Event& event) const {
    net::ClientRequest req;
    req.method = "POST";
    req.url = options.url;
    req.headers.push_back({"Content-Type", "application/json"});
    req.body = EncodeEvent(event);
    req.timeout = options.timeout;
    req.maxResponseBytes = 64 << 10;  // the answer is not read; keep it small
    auto resp = net::Do(req);
    if (!resp) return Fail(resp.error());
    if (resp->status < 200 || resp->status > 299) {
      return Fail("siem webhook returned status " + std::to_string(resp->status));
    }
    return {};
  }

  void Run() {
    std::unique_lock lock(mu);
    for (;;) {
      wake.wait(lock, [this] { return stopping || !queue.empty(); });
      // Past this check the queue cannot be empty, so front() below is valid. The deadline is
      // looked at only between deliveries: with 30 s to drain, a post begun at 29 s still gets its
      // own time-out.
      if (stopping && (queue.empty() || std::chrono::steady_clock::now() >= drainUntil)) break;
      Event event = std::move(queue.front());
      queue.pop_front();
      busy = true;
      // The mutex is free during the post, so Send can go on queueing while the receiver is slow.
      lock.unlock();
      auto st = Post(event);
      (st ? delivered : failed).fetch_add(1, std::memory_order_relaxed);
      lock.lock();
      busy = false;
      if (queue.empty()) idle.notify_all();
    }
    if (!queue.empty()) {
      log::Printf("[SIEM] dropping {} queued events not delivered within {}s of the sender's replacement",
                  queue.size(), std::chrono::duration_cast<std::chrono::seconds>(options.drainTimeout).count());
      queue.clear();
    }
    busy = false;
    idle.notify_all();
  }
};

WebhookSender::WebhookSender(WebhookOptions options) : state_(std::make_shared<State>()) {
  state_->options = std::move(options);
  // With a capacity of 0 the test in Send would hold for an empty queue and refuse each event.
  if (state_->options.queueCapacity == 0) state_->options.queueCapacity = 1;
  // The worker shares the state, so it may outlive the sender (see the destructor).
  state_->worker = std::thread([s = state_] { s->Run(); });
}

WebhookSender::WebhookSender(std::string url, std::chrono::milliseconds timeout)
    : WebhookSender(WebhookOptions{std::move(url), timeout}) {}

WebhookSender::~WebhookSender() {
  {
    std::lock_guard lock(state_->mu);
    state_->stopping = true;
    // Set under the same lock as stopping: a worker that saw stopping with the default drainUntil
    // would find the deadline long past and give up the queue at once.
    state_->drainUntil = std::chrono::steady_clock::now() + state_->options.drainTimeout;
  }
  state_->wake.notify_all();
  // Whoever drops the last reference (possibly a request's thread after a configuration
  // change) must not wait for deliveries; the worker delivers what was queued, within its
  // drain time, and then ends.
  state_->worker.detach();
}

Status WebhookSender::Send(const Event& event) {
  {
    std::lock_guard lock(state_->mu);
    if (state_->stopping) return Fail("siem sender stopped");
    if (state_->queue.size() >= state_->options.queueCapacity) {
      state_->dropped.fetch_add(1, std::memory_order_relaxed);
      return Fail("siem queue full");
    }
    state_->queue.push_back(event);
  }
  state_->wake.notify_one();
  return {};
}

// Goes round the queue, so it may overtake waiting events, and it leaves the counters unchanged.
Status WebhookSender::Deliver(const Event& event) const { return state_->Post(event); }

uint64_t WebhookSender::Dropped() const { return state_->dropped.load(std::memory_order_relaxed); }
uint64_t WebhookSender::Delivered() const { return state_->delivered.load(std::memory_order_relaxed); }
uint64_t WebhookSender::Failed() const { return state_->failed.load(std::memory_order_relaxed); }

void WebhookSender::Flush() {
  std::unique_lock lock(state_->mu);
  // Stopping also ends the wait, so Flush can return while events are still queued.
  state_->idle.wait(lock, [this] { return state_->stopping || (state_->queue.empty() && !state_->busy); });
}

std::shared_ptr<Sender> NewSenderFromOptions(const std::optional<engine::SIEMConfig>& config) {
  // Callers must expect a null pointer here; no worker thread is started in that case.
  if (!config || !config->Enabled || config->WebhookURL.empty()) return nullptr;
  return std::make_shared<WebhookSender>(config->WebhookURL, std::chrono::seconds(10));
}

}  // namespace quarn::siem
