// Children of the test run under strace -f while the tracer watches: for every traced call the
// tracer reports, the description it gives must be what strace's own decoding of the same call
// says, in the same order, for every process strace followed.
#include <arpa/inet.h>
#include <fnmatch.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <algorithm>
#include <fstream>
#include <map>
#include <optional>
#include <regex>
#include <set>
#include <sstream>

#include "ebpf/trace_fixture.h"
#include "support/test_support.h"

namespace quarn::ebpf::testing {
namespace {

using quarn::testing::RunCommand;
using quarn::testing::Spawn;
using quarn::testing::TempDir;

// The calls compared, by strace's name and the tracer's event name.
const std::map<std::string, std::string> comparedCalls = {
    {"execve", "execve"}, {"openat", "openat"}, {"fchmodat", "chmod"}, {"mount", "mount"},
    {"socket", "socket"}, {"bind", "bind"},     {"listen", "listen"},  {"connect", "connect"},
};

// Used for both sides of the comparison: what strace's line leads to, and what the tracer
// reported.
struct Expected {
  std::string event;  // the tracer's event name
  std::string description;
};

// The quoted strings of an argument text, unescaped as far as the test's plain paths need.
std::vector<std::string> quoted(const std::string& text) {
  std::vector<std::string> out;
  for (size_t i = 0; i < text.size(); ++i) {
    if (text[i] != '"') continue;
    std::string s;
    // Runs on the same index as the outer loop and stops on the closing quote, which the outer
    // step then skips. Otherwise that quote would be taken as the start of a new string.
    for (++i; i < text.size() && text[i] != '"'; ++i) {
      // Drops the backslash and keeps the next character as it is: \" becomes a quote, but \n
      // becomes the letter n.
      if (text[i] == '\\' && i + 1 < text.size()) ++i;
      s += text[i];
    }
    out.push_back(s);
  }
  return out;
}

// Returns the piece at a zero-based index, without leading spaces, or an empty text if there are
// too few. It splits at every comma, even inside quotes, so the text before the wanted piece must
// not hold extra ones.
std::string firstToken(const std::string& args, size_t index) {
  std::stringstream in(args);
  std::string token;
  for (size_t i = 0; i <= index; ++i) {
    if (!std::getline(in, token, ',')) return "";
  }
  size_t start = token.find_first_not_of(' ');
  return start == std::string::npos ? "" : token.substr(start);
}

// strace's decoding of a socket address: family, port and address text.
struct SockAddr {
  std::string family;
  int port = 0;
  std::string addr;
};
// Each part is searched for on its own and keeps its default if absent. A unix socket address thus
// has port 0 and no address text, which leads expectedOf to the short descriptions.
SockAddr sockAddr(const std::string& args) {
  SockAddr sa;
  std::smatch m;
  if (std::regex_search(args, m, std::regex("sa_family=(AF_[A-Z0-9]+)"))) sa.family = m[1];
  if (std::regex_search(args, m, std::regex("sin6?_port=htons\\((\\d+)\\)"))) sa.port = std::stoi(m[1]);
  if (std::regex_search(args, m, std::regex("inet_addr\\(\"([^\"]+)\"\\)"))) sa.addr = m[1];
  if (std::regex_search(args, m, std::regex("inet_pton\\(AF_INET6, \"([^\"]+)\""))) sa.addr = m[1];
  return sa;
}

std::string familyName(const std::string& token) {
  if (token == "AF_UNIX" || token == "AF_LOCAL") return "AF_UNIX";
  if (token == "AF_INET" || token == "AF_INET6" || token == "AF_NETLINK") return token;
  // An empty result tells the caller that the family is not one it judges.
  return "";
}

// What the tracer must say of one call strace decoded; empty when the test does not judge it.
std::optional<Expected> expectedOf(const std::string& call, const std::string& args) {
  auto strings = quoted(args);
  if (call == "execve") {
    // the path, then argv after argv[0]
    std::string path = strings.at(0);
    // The brackets enclose strace's argv list; cutting there keeps the path before it out of the
    // arguments. For ["chmod", "644", "f"] the loop starts at index 1 and builds "644 f".
    size_t open = args.find('['), close = args.find(']');
    auto argv = quoted(args.substr(open, close - open));
    std::string rest;
    for (size_t i = 1; i < argv.size(); ++i) rest += (i > 1 ? " " : "") + argv[i];
    return Expected{"execve", rest.empty() ? "Executed: " + path : "Executed: " + path + " " + rest};
  }
  if (call == "openat") {
    // Starts at the path's closing quote, so commas in the path do not count. Piece 0 is then the
    // quote itself and piece 1 the flags.
    std::string flags = firstToken(args.substr(args.find('"', args.find('"') + 1)), 1);
    std::string mode = flags.find("O_RDWR") != std::string::npos     ? "read/write"
                       : flags.find("O_WRONLY") != std::string::npos ? "write"
                                                                     : "read";
    return Expected{"openat", "Opened " + strings.at(0) + " (" + mode + ")"};
  }
  if (call == "fchmodat") {
    // strace prints the mode in octal, so it is parsed in base 8. Printing it again with four
    // digits gives the tracer's form: 0644 stays "0644".
    unsigned mode = std::stoul(firstToken(args, 2), nullptr, 8);
    char text[16];
    std::snprintf(text, sizeof text, "%04o", mode);
    return Expected{"chmod", "Changed permissions of " + strings.at(0) + " to " + text};
  }
  if (call == "mount") return Expected{"mount", "Mounted " + strings.at(0) + " on " + strings.at(1)};
  if (call == "socket") {
    std::string family = familyName(firstToken(args, 0));
    std::string type = firstToken(args, 1);
    // Cuts flags off the type: SOCK_STREAM|SOCK_CLOEXEC becomes SOCK_STREAM. Without a '|' find
    // returns npos and the whole text stays.
    type = type.substr(0, type.find('|'));
    if (family.empty()) return std::nullopt;
    return Expected{"socket", "Socket created (" + family + ", " + type + ")"};
  }
  if (call == "bind") {
    SockAddr sa = sockAddr(args);
    // The address is named only together with a nonzero port, the same condition as for connect
    // below.
    if (!sa.addr.empty() && sa.port != 0) {
      return Expected{"bind", "Bound to " + sa.addr + ":" + std::to_string(sa.port)};
    }
    return Expected{"bind", "Bound port " + std::to_string(sa.port)};
  }
  if (call == "listen") {
    return Expected{"listen", "Listening on fd " + firstToken(args, 0) + " (backlog=" + firstToken(args, 1) + ")"};
  }
  if (call == "connect") {
    SockAddr sa = sockAddr(args);
    if (!sa.addr.empty() && sa.port != 0) {
      // Port 53 alone decides between "DNS" and "TCP"; the socket's type is not looked at.
      return Expected{"connect", (sa.port == 53 ? "DNS" : "TCP") + std::string(" connect to ") + sa.addr + ":" +
                                     std::to_string(sa.port)};
    }
    return Expected{"connect", "Outbound connection"};
  }
  return std::nullopt;
}

// Per process, in order: what strace says the tracer must report. Split lines
// ("<unfinished ...>" and "<... resumed>") are joined first.
struct StraceLog {
  uint32_t root = 0;  // the first process, started by strace itself
  std::map<uint32_t, std::vector<Expected>> calls;
};

StraceLog parseStrace(const std::string& path) {
  StraceLog log;
  std::ifstream in(path);
  // One pending start per process id is enough, as a thread can be inside only one system call at
  // a time.
  std::map<uint32_t, std::string> unfinished;
  // Captures the pid, the call name, the arguments and the result. The result may be anything, so
  // failed calls are expected from the tracer as well.
  std::regex callLine(R"(^(\d+) +([a-z_0-9]+)\((.*)\) += (.*)$)");
  std::regex exitLine(R"(^(\d+) +\+\+\+ (exited with (\d+)|killed by SIG([A-Z]+)).* \+\+\+$)");
  for (std::string line; std::getline(in, line);) {
    std::smatch m;
    size_t space = line.find(' ');
    if (space == std::string::npos) continue;
    uint32_t pid = static_cast<uint32_t>(std::stoul(line.substr(0, space)));
    // The first line belongs to the command strace launched; Compare needs this pid to treat its
    // early events differently.
    if (!log.root) log.root = pid;
    if (auto cut = line.find(" <unfinished ...>"); cut != std::string::npos) {
      unfinished[pid] = line.substr(0, cut);
      continue;
    }
    if (auto resumed = line.find(" resumed>"); resumed != std::string::npos && unfinished.count(pid)) {
      // " resumed>" is 9 characters long. "7 listen(3, 1 <unfinished ...>" and "7 <... listen
      // resumed>) = 0" join to "7 listen(3, 1) = 0", which callLine accepts.
      line = unfinished[pid] + line.substr(resumed + 9);
      unfinished.erase(pid);
    }
    if (std::regex_match(line, m, exitLine)) {
      // Group 3 is set for a normal exit and group 4 for a death by signal. SIGKILL becomes -9,
      // the tracer's form of the exit code; for other signals no exit is recorded.
      std::string code = m[3].matched ? std::string(m[3]) : (std::string(m[4]) == "KILL" ? "-9" : "");
      if (!code.empty()) log.calls[pid].push_back({"exit", "Process exited (code=" + code + ")"});
      continue;
    }
    if (!std::regex_match(line, m, callLine) || !comparedCalls.count(m[2])) continue;
    if (auto e = expectedOf(m[2], m[3])) log.calls[pid].push_back(*e);
  }
  return log;
}

std::vector<std::string> strace(const std::string& out) {
  // -f follows children, and -s 4096 keeps long strings from being shortened, which would spoil
  // the comparison. The closing "--" lets the caller append a command whose own options strace
  // will not read.
  return {"strace",
          "-f",
          "-q",
          "-s",
          "4096",
          "-o",
          out,
          "-e",
          "trace=" +
              [] {
                // Built from comparedCalls, so the calls strace logs and the calls Compare looks
                // at cannot drift apart.
                std::string names;
                for (const auto& [call, event] : comparedCalls) names += (names.empty() ? "" : ",") + call;
                return names;
              }(),
          "-e",
          "signal=none",
          "--"};
}

class TraceStraceTest : public TraceKernelTest {
 protected:
  // Every process strace followed reported the same calls, with the same descriptions.
  void Compare(const std::string& stracePath, const std::vector<std::string>& mustSee) {
    StraceLog log = parseStrace(stracePath);
    ASSERT_FALSE(log.calls.empty()) << quarn::testing::ReadFile(stracePath);
    auto compared = [](const TraceEvent& e) {
      for (const auto& [call, event] : comparedCalls) {
        if (e.EventName == event) return true;
      }
      // Exit is not in comparedCalls because strace reports it as a "+++" line and not as a call,
      // but it ends each process's list on both sides.
      return e.EventName == "exit";
    };
    std::map<uint32_t, std::vector<Expected>> seen;
    // Events may reach the tracer's list after the child is gone, so this is retried. Each attempt
    // rebuilds seen from nothing, otherwise the events of earlier attempts would be counted twice.
    ASSERT_TRUE(Eventually([&] {
      seen.clear();
      for (const auto& [pid, calls] : log.calls) {
        // Before its exec the first process still runs strace's code, and those calls are not in
        // the log. Its events count from the first execve on; all other processes count from their
        // first event.
        bool started = pid != log.root;  // the first process is strace's own until its exec
        for (const auto& e : EventsOf(pid)) {
          started = started || e.EventName == "execve";
          if (started && compared(e)) seen[pid].push_back({e.EventName, e.Description});
        }
        // The exit is a process's last event, so once it is at the end the calls before it are
        // expected to be there too.
        if (seen[pid].empty() || seen[pid].back().event != "exit") return false;
      }
      return true;
    })) << "not every traced process reported its exit";
    std::set<std::string> descriptions;
    for (const auto& [pid, calls] : log.calls) {
      // Must stop the test on a mismatch, since the loop below uses one index for both lists.
      ASSERT_EQ(seen[pid].size(), calls.size()) << "pid " << pid;
      for (size_t i = 0; i < calls.size(); ++i) {
        EXPECT_EQ(seen[pid][i].event, calls[i].event) << "pid " << pid << " call " << i;
        EXPECT_EQ(seen[pid][i].description, calls[i].description) << "pid " << pid << " call " << i;
        descriptions.insert(calls[i].description);
      }
    }
    // shell patterns: a child's descriptor numbers depend on what the test runner left open
    for (const auto& want : mustSee) {
      // It is enough that one process made the wanted call; the set holds the descriptions of all
      // processes in the log.
      bool found = std::any_of(descriptions.begin(), descriptions.end(),
                               [&](const std::string& d) { return ::fnmatch(want.c_str(), d.c_str(), 0) == 0; });
      EXPECT_TRUE(found) << want << "\n" << quarn::testing::ReadFile(stracePath);
    }
  }
};

TEST_F(TraceStraceTest, TrueChmodAndMount) {
  ASSERT_TRUE(Start());
  TempDir dir("trace-strace");
  std::string file = (dir.path() / "f").string();
  std::ofstream(file).put('x');
  std::filesystem::create_directories(dir.path() / "src");
  std::filesystem::create_directories(dir.path() / "dst");
  std::string src = (dir.path() / "src").string(), dst = (dir.path() / "dst").string();
  struct Case {
    const char* label;
    std::vector<std::string> command;
    std::vector<std::string> mustSee;
  } cases[] = {
      {"true", {"/bin/true"}, {"Executed: /bin/true", "Process exited (code=0)"}},
      {"chmod", {"chmod", "644", file}, {"Changed permissions of " + file + " to 0644"}},
      // the suite runs in a mount namespace of its own
      {"mount", {"mount", "--bind", src, dst}, {"Mounted " + src + " on " + dst}},
      {"false", {"/bin/false"}, {"Process exited (code=1)"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    std::string out = (dir.path() / (std::string(c.label) + ".strace")).string();
    auto argv = strace(out);
    // The command goes last, directly after strace's "--".
    argv.insert(argv.end(), c.command.begin(), c.command.end());
    pid_t pid = Spawn(argv);
    // This is the status of strace, which passes on the command's exit code. So /bin/false ends
    // with 1, and only a normal end is required here. Waiting first also ensures the log is
    // complete before Compare reads it.
    int status = WaitChild(pid);
    ASSERT_TRUE(WIFEXITED(status)) << c.label;
    Compare(out, c.mustSee);
  }
  // Undoes the bind mount while the directory still exists; dir goes out of scope after this line.
  RunCommand("umount " + dst);
}

TEST_F(TraceStraceTest, NetcatListening) {
  ASSERT_TRUE(Start());
  // a free port of the suite's own network namespace
  int probe = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof addr;
  ASSERT_EQ(::bind(probe, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
  // The port was left at 0 in the bind, so the kernel picked one. This call writes it into addr,
  // which is also the address connected to further down.
  ASSERT_EQ(::getsockname(probe, reinterpret_cast<sockaddr*>(&addr), &len), 0);
  ::close(probe);
  std::string port = std::to_string(ntohs(addr.sin_port));

  TempDir dir("trace-nc");
  std::string out = (dir.path() / "nc.strace").string();
  auto argv = strace(out);
  for (const char* a : {"nc", "-l", "-d", "127.0.0.1"}) argv.push_back(a);
  argv.push_back(port);
  pid_t pid = Spawn(argv);
  // connect once it listens; closing the connection ends nc
  bool connected = quarn::testing::WaitUntil([&] {
    // Each attempt takes a new socket, because one whose connect failed is not reliably usable for
    // another try.
    int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    bool ok = ::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0;
    ::close(fd);
    return ok;
  });
  ASSERT_TRUE(connected);
  // strace ends when nc does, so this returns only after the connection made above was closed.
  int status = WaitChild(pid);
  ASSERT_TRUE(WIFEXITED(status));
  // The wanted texts are shell patterns: "[0-9]*" matches a digit followed by anything, so every
  // descriptor number fits. The port and the backlog must match exactly.
  Compare(out,
          {"Socket created (AF_INET, SOCK_STREAM)", "Bound to 127.0.0.1:" + port, "Listening on fd [0-9]* (backlog=1)"});
}

}  // namespace
}  // namespace quarn::ebpf::testing
