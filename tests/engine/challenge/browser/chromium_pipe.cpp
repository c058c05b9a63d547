/*
 * Starts a headless Chromium as a child process and exchanges NUL-terminated JSON messages with it
 * over two pipes. Launch forks and gives the parent's pipe ends to the new object; Call writes a
 * numbered command, then reads through readMessage until the answer with that number turns up. The
 * page helpers are thin layers over Call, and the session id from NewPage is what Evaluate and
 * Click need. Bytes read beyond one message wait in buffer_ without a lock, so one thread at a
 * time may use an object.
 */
#include "engine/challenge/browser/chromium_pipe.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <thread>
#include <vector>

namespace quarn::testing {

Result<std::unique_ptr<ChromiumPipe>> ChromiumPipe::Launch(const std::string& profileDir) {
  int toChild[2], fromChild[2];
  // Close-on-exec keeps the original descriptors out of the browser; it gets only the duplicates
  // made after the fork.
  if (::pipe2(toChild, O_CLOEXEC) != 0) return Fail(std::string("pipe: ") + std::strerror(errno));
  if (::pipe2(fromChild, O_CLOEXEC) != 0) {
    ::close(toChild[0]);
    ::close(toChild[1]);
    return Fail(std::string("pipe: ") + std::strerror(errno));
  }
  const std::vector<std::string> args = {
      "/usr/bin/chromium",
      "--headless",
      "--no-sandbox",
      "--disable-gpu",
      "--no-first-run",
      "--disable-background-networking",
      "--disable-component-update",
      "--disable-sync",
      "--disable-default-apps",
      "--disable-extensions",
      "--window-size=1280,1024",
      "--user-data-dir=" + profileDir,
      "--remote-debugging-pipe",
      "about:blank",
  };
  pid_t pid = ::fork();
  if (pid < 0) return Fail(std::string("fork: ") + std::strerror(errno));
  // The child leads its own process group, which lets the destructor kill the browser's helper
  // processes too by signalling the negative pid.
  if (pid == 0) {
    ::setpgid(0, 0);
    // The browser expects its command pipe on fd 3 and its answer pipe on fd 4.
    int in = ::fcntl(toChild[0], F_DUPFD, 10);
    // Both ends are first copied to descriptor 10 or above, because a pipe end may already sit on
    // 3 or 4 and would be overwritten by the dup2 calls.
    int out = ::fcntl(fromChild[1], F_DUPFD, 10);
    ::dup2(in, 3);
    ::dup2(out, 4);
    int devnull = ::open("/dev/null", O_RDWR);
    if (devnull >= 0) {
      ::dup2(devnull, 0);
      ::dup2(devnull, 1);
      ::dup2(devnull, 2);
    }
    std::vector<char*> argv;
    for (const auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
    argv.push_back(nullptr);
    ::execv(argv[0], argv.data());
    ::_exit(127);
  }
  ::close(toChild[0]);
  ::close(fromChild[1]);
  // The parent's copy of the answer pipe's write end is closed by now; otherwise readMessage would
  // never see end of file after the browser exits.
  std::unique_ptr<ChromiumPipe> p(new ChromiumPipe());
  p->pid_ = pid;
  p->toBrowser_ = toChild[1];
  p->fromBrowser_ = fromChild[0];
  return p;
}

// The browser gets 50 waits of 100 ms, about five seconds, to act on Browser.close before it is
// killed.
ChromiumPipe::~ChromiumPipe() {
  if (toBrowser_ >= 0) {
    std::string close = R"({"id":999999,"method":"Browser.close"})";
    close.push_back('\0');
    (void)!::write(toBrowser_, close.data(), close.size());
    ::close(toBrowser_);
  }
  if (fromBrowser_ >= 0) ::close(fromBrowser_);
  if (pid_ > 0) {
    // Give the browser a moment to leave on its own, then end its process group.
    for (int i = 0; i < 50; ++i) {
      int status = 0;
      // WNOHANG makes waitpid return 0 while the browser still runs. Once it is reaped, the group
      // kill catches helpers that outlived it.
      if (::waitpid(pid_, &status, WNOHANG) == pid_) {
        ::kill(-pid_, SIGKILL);
        return;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
    ::kill(-pid_, SIGKILL);
    // This wait blocks, so the killed child is reaped and leaves no zombie.
    int status = 0;
    ::waitpid(pid_, &status, 0);
  }
}

Result<nlohmann::json> ChromiumPipe::readMessage(std::chrono::steady_clock::time_point deadline) {
  while (true) {
    // Buffered messages are served before the deadline is checked. With one whole message and half
    // of the next in the buffer, the first is returned and the half stays for later.
    size_t nul = buffer_.find('\0');
    if (nul != std::string::npos) {
      std::string msg = buffer_.substr(0, nul);
      buffer_.erase(0, nul + 1);
      auto parsed = nlohmann::json::parse(msg, nullptr, false);
      if (parsed.is_discarded()) return Fail("browser sent malformed JSON");
      return parsed;
    }
    // Rounding down to whole milliseconds makes a remainder below 1 ms count as expired. The check
    // also keeps a negative timeout from poll, which would wait without limit.
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) return Fail("timed out waiting for the browser");
    pollfd pfd{fromBrowser_, POLLIN, 0};
    int r = ::poll(&pfd, 1, static_cast<int>(left.count()));
    if (r < 0 && errno == EINTR) continue;
    // A poll timeout goes round again and is reported by the deadline check.
    if (r <= 0) continue;
    char buf[65536];
    ssize_t n = ::read(fromBrowser_, buf, sizeof buf);
    if (n <= 0) return Fail("browser closed its pipe");
    buffer_.append(buf, static_cast<size_t>(n));
  }
}

Result<nlohmann::json> ChromiumPipe::Call(const std::string& method, nlohmann::json params,
                                          const std::string& sessionId, std::chrono::milliseconds timeout) {
  const int id = nextID_++;
  nlohmann::json cmd{{"id", id}, {"method", method}, {"params", std::move(params)}};
  if (!sessionId.empty()) cmd["sessionId"] = sessionId;
  std::string wire = cmd.dump();
  wire.push_back('\0');
  // A pipe may accept only part of a long command, so writing resumes at off.
  size_t off = 0;
  while (off < wire.size()) {
    ssize_t n = ::write(toBrowser_, wire.data() + off, wire.size() - off);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return Fail(method + ": write to browser: " + std::strerror(errno));
    off += static_cast<size_t>(n);
  }
  // One deadline covers all messages read below, so a stream of events cannot prolong the wait.
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  while (true) {
    auto msg = readMessage(deadline);
    if (!msg) return Fail(msg.error().Wrap(method));
    // Events carry no id, and a late answer to an earlier call that timed out carries a smaller
    // one; both are dropped here.
    if (!msg->contains("id") || (*msg)["id"] != id) continue;
    if (msg->contains("error")) return Fail(method + ": " + (*msg)["error"].dump());
    return (*msg)["result"];
  }
}

Result<std::string> ChromiumPipe::NewPage() {
  auto target = Call("Target.createTarget", {{"url", "about:blank"}});
  if (!target) return Fail(target.error());
  // With flatten set, page commands share this pipe and are told apart by their sessionId.
  auto attached = Call("Target.attachToTarget", {{"targetId", (*target)["targetId"]}, {"flatten", true}});
  if (!attached) return Fail(attached.error());
  std::string session = (*attached)["sessionId"];
  if (auto r = Call("Page.enable", nlohmann::json::object(), session); !r) return Fail(r.error());
  return session;
}

Result<nlohmann::json> ChromiumPipe::Evaluate(const std::string& sessionId, const std::string& expression) {
  auto r = Call("Runtime.evaluate", {{"expression", expression}, {"returnByValue", true}, {"awaitPromise", true}},
                sessionId);
  if (!r) return Fail(r.error());
  // A script that throws still yields a successful protocol answer, so Call does not report it.
  if (r->contains("exceptionDetails")) return Fail("evaluate: " + (*r)["exceptionDetails"].dump());
  const auto& value = (*r)["result"];
  // An undefined result has no value field and becomes JSON null.
  return value.contains("value") ? value["value"] : nlohmann::json();
}

Status ChromiumPipe::Click(const std::string& sessionId, double x, double y) {
  for (const char* type : {"mouseMoved", "mousePressed", "mouseReleased"}) {
    nlohmann::json ev{{"type", type}, {"x", x}, {"y", y}};
    // Only press and release name a button; the move before them puts the pointer in place.
    if (std::string_view(type) != "mouseMoved") {
      ev["button"] = "left";
      ev["clickCount"] = 1;
    }
    if (auto r = Call("Input.dispatchMouseEvent", ev, sessionId); !r) return Fail(r.error());
  }
  return {};
}

}  // namespace quarn::testing
