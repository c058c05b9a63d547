// Trace records, descriptions, configuration forms and the recent-event lists, without the
// kernel: records go straight into a manager that was never started.
#include <gtest/gtest.h>

#include <cstring>
#include <vector>

#include "ebpf/trace_json.h"
#include "ebpf/trace_manager.h"

namespace quarn::ebpf {
namespace {

// Copies at most the struct's 520 bytes; a larger size leaves the rest as 0xAB, so a parser that
// read past the record would pick up visible filler. A size of 519 cuts off just the last byte.
std::vector<uint8_t> bytesOf(const RawTraceEvent& raw, size_t size = sizeof(RawTraceEvent)) {
  std::vector<uint8_t> out(size, 0xAB);
  std::memcpy(out.data(), &raw, std::min(size, sizeof raw));
  return out;
}

// The braces zero every field first, so a test sets only what it cares about, and text fields it
// leaves alone read as empty.
RawTraceEvent record(uint32_t type, uint32_t severity = 0) {
  RawTraceEvent r{};
  r.EventType = type;
  r.Severity = severity;
  r.PID = 4242;
  std::strcpy(r.Comm, "worker");
  return r;
}

// Clears the whole field before copying, so no text from an earlier use survives. Text as long as
// the field or longer is cut to fit and leaves no terminating zero.
void setText(char* field, size_t size, std::string_view text) {
  std::memset(field, 0, size);
  std::memcpy(field, text.data(), std::min(size, text.size()));
}

// The object path does not exist, so a Start() on this manager fails at loading. HandleRecord, the
// recent lists and the counters work without a start, which is what these tests rely on.
TraceManager idleManager() {
  return TraceManager(TraceManagerConfig{"/nonexistent.o"}, [](std::string_view) {});
}

TEST(TraceRecord, LayoutAndLength) {
  // Records are read from raw bytes, so the struct sizes are part of the format. The 519 and 600
  // byte cases below also depend on 520 being the exact length.
  EXPECT_EQ(sizeof(RawTraceEvent), 520u);
  EXPECT_EQ(sizeof(TraceConfigBPF), 32u);
  EXPECT_EQ(sizeof(TraceEnforceRuleBPF), 16u);

  RawTraceEvent r = record(QUARN_EV_UNLINK);
  setText(r.Filename, sizeof r.Filename, "/tmp/x");
  // One byte short is already refused, and the error gives both the received and the required
  // length.
  auto short1 = ParseRawTraceEvent(bytesOf(r, 519));
  ASSERT_FALSE(short1);
  EXPECT_EQ(short1.error().message, "trace event too short: 519 < 520");
  auto longer = ParseRawTraceEvent(bytesOf(r, 600));  // the tail is 0xAB filler
  ASSERT_TRUE(longer);
  // Compares all 520 bytes, so a longer input must yield the same record as an exact one, with the
  // surplus ignored.
  EXPECT_EQ(std::memcmp(&*longer, &r, sizeof r), 0);

  TraceManager m = idleManager();
  // A record that cannot be parsed raises only the dropped counter: it is neither part of the
  // total nor held in the recent events.
  m.HandleRecord(bytesOf(r, 519));
  auto st = m.Status();
  EXPECT_EQ(st.EventsDropped, 1u);
  EXPECT_EQ(st.EventsTotal, 0u);
  EXPECT_TRUE(m.DrainRecentTraceEvents(0).empty());
  m.HandleRecord(bytesOf(r, 600));
  st = m.Status();
  // The counters are separate: accepting the second record raises the total to 1 and leaves the
  // earlier drop as it was.
  EXPECT_EQ(st.EventsDropped, 1u);
  EXPECT_EQ(st.EventsTotal, 1u);
  auto held = m.DrainRecentTraceEvents(0);
  ASSERT_EQ(held.size(), 1u);
  EXPECT_EQ(held[0].Description, "Deleted: /tmp/x");
}

TEST(TraceRecord, FieldsAndTexts) {
  RawTraceEvent r = record(QUARN_EV_OPENAT, 1);
  r.TimestampNs = 5'000'000'123;
  r.CgroupID = 77;
  r.TID = 4243;
  r.PPID = 1;
  r.UID = 1000;
  r.GID = 100;
  r.Flags = 0x241;                                  // O_WRONLY|O_CREAT|O_TRUNC
  std::memset(r.Filename, 'a', sizeof r.Filename);  // no terminating zero: taken whole
  // A zero in the first byte ends the text there. The bytes written after it must not show up in
  // the event.
  r.Comm[0] = 0;
  std::strcpy(r.Comm + 1, "hidden");
  std::strcpy(r.ParentComm, "bash");
  // memcpy rather than strcpy, because the text fills the field and strcpy would write a
  // seventeenth byte, its terminating zero, past the end.
  std::memcpy(r.GrandparentComm, "sshd-session-xyz", 16);  // sixteen bytes, no zero

  // The second argument is an offset in nanoseconds added to the record's own time:
  // 1'700'000'000'000'000'000 + 5'000'000'123 gives the value expected below.
  TraceEvent e = ToTraceEvent(r, 1'700'000'000'000'000'000);
  EXPECT_EQ(e.TimestampNs, 1'700'000'005'000'000'123);
  EXPECT_EQ(e.CgroupID, 77u);
  EXPECT_EQ(e.TID, 4243u);
  EXPECT_EQ(e.UID, 1000u);
  EXPECT_EQ(e.GID, 100u);
  EXPECT_EQ(e.EventName, "openat");
  EXPECT_EQ(e.Category, "file");
  EXPECT_EQ(e.SeverityName, "low");
  EXPECT_EQ(e.Filename, std::string(256, 'a'));
  EXPECT_EQ(e.Comm, "");
  EXPECT_EQ(e.ParentComm, "bash");
  EXPECT_EQ(e.GrandparentComm, "sshd-session-xyz");
  // The access mode is in the two lowest flag bits: 0x241 & 3 is 1, hence "(write)". The other
  // flags do not appear in the text.
  EXPECT_EQ(e.Description, "Opened " + std::string(256, 'a') + " (write)");
  EXPECT_EQ(e.ActionName, "monitor");

  // The JSON form leaves out some fields when they hold nothing, such as args, addr and policy_id,
  // but keeps others in that state, such as comm and an action of 0.
  auto j = ToJSON(e);
  EXPECT_EQ(j["timestamp_ns"], 1'700'000'005'000'000'123);
  EXPECT_EQ(j["comm"], "");  // kept even when empty
  EXPECT_EQ(j["flags"], 0x241);
  EXPECT_FALSE(j.contains("args"));
  EXPECT_FALSE(j.contains("addr"));
  EXPECT_FALSE(j.contains("policy_id"));
  EXPECT_FALSE(j.contains("is_container"));
  EXPECT_EQ(j["action"], 0);
  EXPECT_EQ(j["action_name"], "monitor");
  // The fraction must keep all nine digits: the time ends in 000000123 nanoseconds, so dropping
  // leading zeros or rounding to microseconds would fail here. The rest of the timestamp's format
  // is left open.
  std::string ts = j["timestamp"];
  EXPECT_NE(ts.find(".000000123"), std::string::npos) << ts;
}

TEST(TraceRecord, UnknownTypeAndSeverity) {
  // Neither 99 as a type nor 7 as a severity has a name. Such a record is still converted and held
  // instead of being dropped, with empty or "unknown" texts.
  RawTraceEvent r = record(99, 7);
  TraceEvent e = ToTraceEvent(r, 0);
  EXPECT_EQ(e.EventName, "");
  EXPECT_EQ(e.Category, "unknown");
  EXPECT_EQ(e.Description, "");
  EXPECT_EQ(e.SeverityName, "unknown");
  EXPECT_FALSE(ToJSON(e).contains("description"));

  TraceManager m = idleManager();
  m.HandleRecord(bytesOf(r));
  EXPECT_EQ(m.DrainRecentTraceEvents(0).size(), 1u);
  EXPECT_EQ(m.FilterRecentEvents("", 4, 0).size(), 1u);  // severity 7 passes a minimum of 4
  // A type without a category is held in the general list only, so each of the four category lists
  // stays empty.
  for (const char* cat : {"process", "file", "network", "security"}) {
    EXPECT_TRUE(m.FilterRecentEvents(cat, 0, 0).empty()) << cat;
  }
}

TEST(TraceRecord, FormatAddr) {
  struct Case {
    uint16_t family;
    std::vector<uint8_t> bytes;
    const char* want;
  } cases[] = {
      {2, {1, 2, 3, 4}, "1.2.3.4"},
      {2, {}, "0.0.0.0"},
      {10, {}, ""},
      {10, {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1}, "::1"},
      {10, {0x20, 0x01, 0x0d, 0xb8, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1}, "2001:db8::1"},
      {10, {0x20, 0x01, 0x0d, 0xb8, 0, 0, 0, 1, 0, 0, 0, 0, 0, 0, 0, 1}, "2001:db8:0:1::1"},
      {10, {0x20, 0x01, 0x0d, 0xb8, 0, 0, 0, 0, 0, 1, 0, 0, 0, 0, 0, 1}, "2001:db8::1:0:0:1"},  // first longest run
      {10,
       {0x20, 0x01, 0x0d, 0xb8, 0, 1, 0, 1, 0, 1, 0, 1, 0, 0, 0, 1},
       "2001:db8:1:1:1:1:0:1"},  // one zero group stays
      {10, {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xff, 0xff, 192, 0, 2, 7}, "192.0.2.7"},
      {10, {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1, 2, 3, 4}, "::102:304"},
      {10, {0xfe, 0x80, 0, 0, 0, 0, 0, 0, 0xAB, 0xCD, 0, 0, 0, 0, 0, 0}, "fe80::abcd:0:0:0"},
      {1, {1, 2, 3, 4}, ""},
      {0, {1, 2, 3, 4}, ""},
  };
  for (const auto& c : cases) {
    // Zeroed for each case, so rows may list fewer than sixteen bytes and the remainder counts as
    // zero. A row with more than sixteen would overrun the array.
    uint8_t addr[16] = {};
    std::memcpy(addr, c.bytes.data(), c.bytes.size());
    EXPECT_EQ(formatAddr(c.family, std::span<const uint8_t, 16>(addr)), c.want) << c.want;
  }
}

TEST(TraceRecord, Descriptions) {
  struct Case {
    uint32_t type;
    const char* filename;
    const char* args;
    // The meaning depends on the type: open flags for 3, the target PID for 8 and 15, permission
    // bits for 11 (420 is octal 0644), protection bits for 19 (5 is read plus execute), protocol
    // for 21, backlog for 22, target descriptor for 23.
    uint32_t flags;
    // Also read by type: the child PID for 6, the signal for 8, the new id for 12 to 14, the
    // ptrace request for 15, a descriptor for 5, 18, 22 and 23. For 21 it is the socket type,
    // where extra flag bits are masked off: 0x80801 still reads as SOCK_STREAM.
    uint32_t detail;
    int64_t ret;
    // Zero means no usable port: a connect then reads "Outbound connection" and a bind "Bound port
    // 0", even if an address is present.
    uint16_t port;
    // For a socket call this is the requested domain, without any address. For connect and bind it
    // decides how addr is read, and a family that cannot be formatted drops the address from the
    // text.
    uint16_t family;
    std::vector<uint8_t> addr;
    const char* want;
  } cases[] = {
      {1, "/bin/true", "", 0, 0, 0, 0, 0, {}, "Executed: /bin/true"},
      {1, "/usr/bin/chmod", "644 f", 0, 0, 0, 0, 0, {}, "Executed: /usr/bin/chmod 644 f"},
      {2, "/bin/sh", "-c id", 0, 0, 0, 0, 0, {}, "Executed: /bin/sh -c id"},
      {3, "/etc/passwd", "", 0x80000, 0, 0, 0, 0, {}, "Opened /etc/passwd (read)"},
      {3, "/tmp/f", "", 1, 0, 0, 0, 0, {}, "Opened /tmp/f (write)"},
      {3, "/tmp/f", "", 2, 0, 0, 0, 0, {}, "Opened /tmp/f (read/write)"},
      {3, "/tmp/f", "", 3, 0, 0, 0, 0, {}, "Opened /tmp/f (read)"},
      {4, "", "", 0, 3, 0, 443, 2, {93, 184, 216, 34}, "TCP connect to 93.184.216.34:443"},
      {4,
       "",
       "",
       0,
       3,
       0,
       53,
       10,
       {0x20, 0x01, 0x0d, 0xb8, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0x35},
       "DNS connect to 2001:db8::35:53"},
      {4, "", "", 0, 3, 0, 0, 2, {10, 0, 0, 1}, "Outbound connection"},
      {4, "", "", 0, 3, 0, 80, 1, {}, "Outbound connection"},
      {5, "", "", 0, 7, 0, 0, 0, {}, "Accepted connection on fd 7"},
      {6, "", "", 0, 31337, 0, 0, 0, {}, "Forked child PID 31337"},
      {7, "", "", 0, 0, -9, 0, 0, {}, "Process exited (code=-9)"},
      {8, "", "", 1234, 15, 0, 0, 0, {}, "Sent signal 15 to PID 1234"},
      {9, "/tmp/gone", "", 0, 0, 0, 0, 0, {}, "Deleted: /tmp/gone"},
      {10, "/tmp/a", "/tmp/b", 0, 0, 0, 0, 0, {}, "Renamed: /tmp/a \u2192 /tmp/b"},
      {11, "f", "", 420, 0, 0, 0, 0, {}, "Changed permissions of f to 0644"},
      {11, "f", "", 04755, 0, 0, 0, 0, {}, "Changed permissions of f to 4755"},
      {11, "f", "", 7, 0, 0, 0, 0, {}, "Changed permissions of f to 0007"},
      {12, "f", "", 0, 1000, 0, 0, 0, {}, "Changed owner of f to uid=1000"},
      {13, "", "", 0, 0, 0, 0, 0, {}, "setuid(0) \u2014 PRIVILEGE ESCALATION TO ROOT"},
      {13, "", "", 0, 33, 0, 0, 0, {}, "setuid(33) \u2014 privilege change"},
      {14, "", "", 0, 33, 0, 0, 0, {}, "setgid(33)"},
      {15, "", "", 99, 0, 0, 0, 0, {}, "ptrace(PTRACE_TRACEME) on PID 99"},
      {15, "", "", 99, 4, 0, 0, 0, {}, "ptrace(PTRACE_POKETEXT) on PID 99"},
      {15, "", "", 99, 5, 0, 0, 0, {}, "ptrace(PTRACE_POKEDATA) on PID 99"},
      {15, "", "", 99, 16, 0, 0, 0, {}, "ptrace(PTRACE_ATTACH) on PID 99"},
      {15, "", "", 99, 16902, 0, 0, 0, {}, "ptrace(PTRACE_SEIZE) on PID 99"},
      {15, "", "", 99, 7, 0, 0, 0, {}, "ptrace(request=7) on PID 99"},
      {16, "/src", "/dst", 4096, 0, 0, 0, 0, {}, "Mounted /src on /dst"},
      {17, "/dst", "", 0, 0, 0, 0, 0, {}, "Unmounted /dst"},
      {18, "", "x=1", 0, 5, 0, 0, 0, {}, "Kernel module loaded (fd=5, params=x=1)"},
      {27, "", "", 0, 0, 0, 0, 0, {}, "Kernel module loaded (fd=0, params=)"},
      {19, "", "", 5, 0, 0, 0, 0, {}, "mprotect(RX) \u2014 memory made executable"},
      {19, "", "", 7, 0, 0, 0, 0, {}, "mprotect(RWX) \u2014 W^X VIOLATION (shellcode indicator)"},
      {19, "", "", 6, 0, 0, 0, 0, {}, "mprotect(WX) \u2014 W^X VIOLATION (shellcode indicator)"},
      {19, "", "", 0, 0, 0, 0, 0, {}, "mprotect() \u2014 memory made executable"},
      {20, "", "", 0, 3, 0, 8080, 2, {127, 0, 0, 1}, "Bound to 127.0.0.1:8080"},
      {20, "", "", 0, 3, 0, 8080, 10, {}, "Bound port 8080"},
      {20, "", "", 0, 3, 0, 0, 2, {0, 0, 0, 0}, "Bound port 0"},
      {21, "", "", 6, 0x80801, 0, 0, 2, {}, "Socket created (AF_INET, SOCK_STREAM)"},
      {21, "", "", 0, 2, 0, 0, 10, {}, "Socket created (AF_INET6, SOCK_DGRAM)"},
      {21, "", "", 0, 3, 0, 0, 16, {}, "Socket created (AF_NETLINK, SOCK_RAW)"},
      {21, "", "", 0, 5, 0, 0, 1, {}, "Socket created (AF_UNIX, type=5)"},
      {21, "", "", 0, 1, 0, 0, 17, {}, "Socket created (domain=17, SOCK_STREAM)"},
      {21,
       "",
       "",
       50,
       3,
       0,
       0,
       2,
       {},
       "Socket created (AF_INET, SOCK_RAW, IPPROTO_ESP=50) \u26a0\ufe0f Dirty Frag exploit vector"},
      {21,
       "",
       "",
       50,
       3,
       0,
       0,
       33,
       {},
       "Socket created (AF_RXRPC \u26a0\ufe0f EXPLOIT VECTOR, SOCK_RAW, IPPROTO_ESP=50) \u26a0\ufe0f Dirty Frag "
       "exploit "
       "vector"},
      {21,
       "",
       "",
       0,
       2,
       0,
       0,
       33,
       {},
       "Socket created (AF_RXRPC \u26a0\ufe0f EXPLOIT VECTOR) \u26a0\ufe0f xfrm/RxRPC LPE exploit vector (Dirty Frag)"},
      {22, "", "", 128, 3, 0, 0, 0, {}, "Listening on fd 3 (backlog=128)"},
      {23, "", "", 0, 4, 0, 0, 0, {}, "Duplicated fd 4 \u2192 stdin"},
      {23, "", "", 2, 4, 0, 0, 0, {}, "Duplicated fd 4 \u2192 stderr"},
      {23, "", "", 9, 4, 0, 0, 0, {}, "Duplicated fd 4 \u2192 fd 9"},
      {24, "", "", 0, 0, 0, 0, 0, {}, "Pipe created"},
      {25, "", "", 0, 15, 0, 0, 0, {}, "prctl(PR_SET_NAME)"},
      {25, "", "", 0, 47, 0, 0, 0, {}, "prctl(PR_CAP_AMBIENT)"},
      {25, "", "", 0, 1, 0, 0, 0, {}, "prctl(option=1)"},
      {26, "payload", "", 0, 0, 0, 0, 0, {}, "memfd_create(payload) \u2014 fileless execution indicator"},
  };
  // Every row starts from a fresh zeroed record, so a value from one row cannot leak into the
  // next. The address list may hold sixteen bytes at most, the size used for an IPv6 address.
  for (const auto& c : cases) {
    RawTraceEvent r = record(c.type);
    setText(r.Filename, sizeof r.Filename, c.filename);
    setText(r.Args, sizeof r.Args, c.args);
    r.Flags = c.flags;
    r.Detail = c.detail;
    r.RetVal = c.ret;
    r.Port = c.port;
    r.AddrFamily = c.family;
    std::memcpy(r.Addr, c.addr.data(), c.addr.size());
    EXPECT_EQ(ToTraceEvent(r, 0).Description, c.want) << "type " << c.type;
  }
  // the exact bytes of the three non-ASCII marks
  EXPECT_EQ(std::string("\u2192"), "\xE2\x86\x92");
  EXPECT_EQ(std::string("\u2014"), "\xE2\x80\x94");
  // This mark is two code points, the warning sign and a variation selector, of three bytes each.
  // Losing the second one would change the text without being obvious on screen.
  EXPECT_EQ(std::string("\u26a0\ufe0f"), "\xE2\x9A\xA0\xEF\xB8\x8F");
}

// A category is a set of bits: 1 process, 2 file, 4 network, 8 security, 16 container. Names are
// joined by commas from the lowest bit up, so 10 = 2 + 8 gives "file,security".
TEST(TraceCategories, NamesAndRouting) {
  EXPECT_EQ(categoryName(0), "unknown");
  // 32 lies just above the highest named bit, so it has no name to show and reads like an empty
  // set.
  EXPECT_EQ(categoryName(32), "unknown");
  EXPECT_EQ(categoryName(10), "file,security");
  EXPECT_EQ(categoryName(24), "security,container");
  EXPECT_EQ(categoryName(31), "process,file,network,security,container");

  struct Case {
    uint32_t type;
    const char* list;  // "" for none of the four
    // The category text can name two categories although the event is filed in one list only:
    // chmod reads "file,security" but is found under "file" and not under "security".
    const char* category;
  } cases[] = {
      {QUARN_EV_EXECVE, "process", "process"},
      {QUARN_EV_OPENAT, "file", "file"},
      {QUARN_EV_CONNECT, "network", "network"},
      {QUARN_EV_CHMOD, "file", "file,security"},
      {QUARN_EV_CHOWN, "file", "file,security"},
      {QUARN_EV_MOUNT, "security", "security,container"},
      {QUARN_EV_PTRACE, "security", "security"},
      {QUARN_EV_DUP3, "process", "process"},
      {0, "", "unknown"},
      {28, "", "unknown"},
  };
  for (const auto& c : cases) {
    // A new manager per case keeps the expected list sizes at exactly one or zero.
    TraceManager m = idleManager();
    m.HandleRecord(bytesOf(record(c.type)));
    auto all = m.DrainRecentTraceEvents(0);
    ASSERT_EQ(all.size(), 1u);
    EXPECT_EQ(all[0].Category, c.category) << c.type;
    // All four lists are asked, so an event filed in a second list fails just as one missing from
    // its own.
    for (const char* list : {"process", "file", "network", "security"}) {
      EXPECT_EQ(m.FilterRecentEvents(list, 0, 0).size(), std::string_view(list) == c.list ? 1u : 0u)
          << c.type << " in " << list;
    }
  }
}

TEST(TraceRecentEvents, BoundsAndOrder) {
  TraceManager m = idleManager();
  const uint32_t types[] = {QUARN_EV_EXECVE, QUARN_EV_OPENAT, QUARN_EV_CONNECT};
  // 5200 is 200 more than the general list holds. Type repeats every 3 records and severity every
  // 5, and the timestamp equals the index, so each held event can be traced back to its record.
  for (uint32_t i = 0; i < 5200; ++i) {
    RawTraceEvent r = record(types[i % 3], i % 5);
    r.TimestampNs = i;
    m.HandleRecord(bytesOf(r));
  }
  auto all = m.DrainRecentTraceEvents(0);
  ASSERT_EQ(all.size(), 5000u);
  EXPECT_EQ(all.front().TimestampNs, 200);  // the 200 oldest are gone
  EXPECT_EQ(all.back().TimestampNs, 5199);
  // Zero, a negative count and a count above what is held all return everything.
  EXPECT_EQ(m.DrainRecentTraceEvents(-1).size(), 5000u);
  EXPECT_EQ(m.DrainRecentTraceEvents(5001).size(), 5000u);
  // A smaller count takes the newest events but still returns them oldest first: 5197, 5198, 5199.
  auto three = m.DrainRecentTraceEvents(3);
  ASSERT_EQ(three.size(), 3u);
  EXPECT_EQ(three[0].TimestampNs, 5197);
  EXPECT_EQ(three[2].TimestampNs, 5199);
  // copies: the held events stay
  EXPECT_EQ(m.DrainRecentTraceEvents(0).size(), 5000u);

  // Each category list has its own limit of 1000. Every type occurs at least 1733 times in 5200
  // records, so all three lists have overflowed.
  for (const char* list : {"process", "file", "network"}) EXPECT_EQ(m.FilterRecentEvents(list, 0, 0).size(), 1000u);
  // An empty category reads the general list, so the ten results run through all three types
  // without a gap.
  auto ten = m.FilterRecentEvents("", 0, 10);
  ASSERT_EQ(ten.size(), 10u);
  EXPECT_EQ(ten.front().TimestampNs, 5190);
  EXPECT_EQ(ten.back().TimestampNs, 5199);
  EXPECT_EQ(m.FilterRecentEvents("Process", 0, 0).size(), 5000u);  // not one of the four: all events

  // The filter applies before the limit. Network records have i % 3 == 2 and severity 3 or more
  // needs i % 5 >= 3, so the newest four are 5174, 5183, 5189 and 5198, in that order.
  auto severe = m.FilterRecentEvents("network", 3, 4);
  ASSERT_EQ(severe.size(), 4u);
  for (const auto& e : severe) {
    EXPECT_EQ(e.EventName, "connect");
    EXPECT_GE(e.Severity, 3u);
  }
  EXPECT_LT(severe.front().TimestampNs, severe.back().TimestampNs);
  EXPECT_EQ(severe.back().TimestampNs, 5198);  // 5198 % 5 == 3, 5198 % 3 == 2

  auto stats = m.GetStats();
  ASSERT_TRUE(stats);
  EXPECT_EQ(stats->TotalEvents, 5200u);
  // 16 * 1024 * 1024 bytes, reported as the buffer's size even though this manager never created
  // one.
  EXPECT_EQ(stats->BufferTotal, 16777216u);
  // not running: only the counter
  EXPECT_TRUE(stats->EventCounts.empty());
  EXPECT_TRUE(stats->BySeverity.empty());
  EXPECT_TRUE(stats->ByCategory.empty());
  EXPECT_EQ(stats->BufferUsed, 0u);
  auto j = ToJSON(*stats);
  // An empty count table is written as an empty object and not as null, unlike the empty lists of
  // a configuration.
  EXPECT_TRUE(j["event_counts"].is_object());
  EXPECT_EQ(j["buffer_total"], 16777216);
}

TEST(TraceLifecycle, IdleStopAndStatus) {
  TraceManager m = idleManager();
  // Stopping a manager that never ran counts as success, so callers need not check the state
  // first.
  EXPECT_TRUE(m.Stop());
  auto st = m.Status();
  EXPECT_FALSE(st.Running);
  EXPECT_EQ(st.Probes, 0);
  EXPECT_EQ(st.UptimeMs, 0);
  EXPECT_EQ(st.RingbufSizeMB, 16);
  EXPECT_FALSE(st.Enforcement);
  // Reading and writing the configuration both need the kernel map, which a manager that was not
  // started lacks. Both report this as an error value and neither throws.
  auto cfg = m.GetConfig();
  ASSERT_FALSE(cfg);
  EXPECT_EQ(cfg.error().message, "trace config map not available");
  EXPECT_EQ(m.UpdateConfig({}).error().message, "trace config map not available");
  auto start = m.Start();
  ASSERT_FALSE(start);
  // rfind with position 0 tests for a prefix. Only the manager's own part of the message is fixed;
  // the cause after the colon comes from the failed load.
  EXPECT_EQ(start.error().message.rfind("load trace BPF object /nonexistent.o: ", 0), 0u) << start.error().message;
  // A failed start must leave the manager in the stopped state.
  EXPECT_FALSE(m.Status().Running);
}

TEST(TraceConfig, MaskRoundTrip) {
  struct Case {
    std::vector<std::string> types;
    // Event type n is bit n - 1: execve is type 1 and gives bit 0, openat is 3 and gives bit 2,
    // init_module is 27 and gives bit 26. An empty list sets all 32 bits, while unknown names add
    // none.
    uint32_t mask;
    size_t names;     // names read back
    // Only 27 bits have names, so the full mask comes back as 27 names and then as 0x7FFFFFF. The
    // two masks differ, yet both cover every named type.
    uint32_t reMask;  // the mask of the names read back, handed in again
  } cases[] = {
      {{}, 0xFFFFFFFFu, 27, 0x7FFFFFFu},
      {{"execve", "EXECVE", "nope"}, 1u, 1, 1u},
      {{"nope", "Execve"}, 0u, 0, 0xFFFFFFFFu},  // no names read back: every type
      {{"init_module", "openat"}, (1u << 26) | (1u << 2), 2, (1u << 26) | (1u << 2)},
  };
  for (const auto& c : cases) {
    TraceConfigAPI api{true, c.types, "high", false, {}};
    TraceConfigBPF b = ToBPF(api, 99);
    EXPECT_EQ(b.EventMaskLo, c.mask);
    TraceConfigAPI back = TraceConfigFromBPF(b);
    EXPECT_EQ(back.EventTypes.size(), c.names);
    EXPECT_EQ(ToBPF(back, 99).EventMaskLo, c.reMask);
  }
  TraceConfigAPI only{true, {"execve", "EXECVE", "nope"}, "", false, {}};
  // Reading back gives the one known name once: the unknown name is gone, and the upper-case
  // spelling added no second entry.
  EXPECT_EQ(TraceConfigFromBPF(ToBPF(only, 1)).EventTypes, std::vector<std::string>{"execve"});
  // Mask 0 reads back as an empty list, and the JSON shows empty lists as null.
  auto none = ToJSON(TraceConfigFromBPF(ToBPF({true, {"nope"}, "", false, {}}, 1)));
  EXPECT_TRUE(none["event_types"].is_null());
  EXPECT_TRUE(none["filtered_pids"].is_null());

  struct Severity {
    const char* given;
    uint32_t code;
    const char* back;
  } severities[] = {{"", 0, "info"},         {"Info", 0, "info"}, {"info", 0, "info"},         {"low", 1, "low"},
                    {"medium", 2, "medium"}, {"high", 3, "high"}, {"critical", 4, "critical"}, {"HIGH", 0, "info"},
                    {"severe", 0, "info"}};
  // Names are matched by exact case, so "HIGH" is not "high". Whatever is not recognised becomes 0
  // and reads back as "info", without an error.
  for (const auto& s : severities) {
    TraceConfigBPF b = ToBPF({true, {}, s.given, false, {}}, 1);
    EXPECT_EQ(b.MinSeverity, s.code) << s.given;
    EXPECT_EQ(TraceConfigFromBPF(b).MinSeverity, s.back) << s.given;
  }
  TraceConfigBPF odd{};
  // Set directly, because no name in the table above converts to 9. A code outside 0 to 4 reads
  // back as "unknown" and not as the default "info".
  odd.MinSeverity = 9;
  EXPECT_EQ(TraceConfigFromBPF(odd).MinSeverity, "unknown");

  // With self filtering on, the PID passed as second argument goes into AgentPid. The list {7, 8}
  // is not carried through: it is empty when read back below.
  TraceConfigBPF self = ToBPF({true, {}, "", true, {7, 8}}, 4321);
  EXPECT_EQ(self.FilterOwnPid, 1u);
  EXPECT_EQ(self.AgentPid, 4321u);
  EXPECT_EQ(self.Pad[0] | self.Pad[1] | self.Pad[2], 0u);
  TraceConfigBPF other = ToBPF({false, {}, "", false, {7}}, 4321);
  EXPECT_EQ(other.Enabled, 0u);
  EXPECT_EQ(other.FilterOwnPid, 0u);
  // The PID is stored only together with the filter flag, so it stays 0 here although 4321 was
  // passed.
  EXPECT_EQ(other.AgentPid, 0u);
  TraceConfigAPI back = TraceConfigFromBPF(self);
  EXPECT_TRUE(back.FilterSelf);
  EXPECT_TRUE(back.FilteredPIDs.empty());
}

TEST(TraceConfig, LenientJSON) {
  // Keys match whatever their case, and an unknown key is skipped along with its nested value.
  auto c = TraceConfigFromJSON(
      R"({"ENABLED": true, "Event_Types": ["execve"], "min_severity": "low", "filter_self": true,
          "filtered_pids": [3, 4], "extra": {"ignored": 1}})");
  ASSERT_TRUE(c) << c.error().message;
  EXPECT_EQ(*c, (TraceConfigAPI{true, {"execve"}, "low", true, {3, 4}}));
  auto nulls = TraceConfigFromJSON(R"({"enabled": true, "event_types": null})");
  ASSERT_TRUE(nulls);
  // A null list is accepted like an empty one and therefore selects every event type.
  EXPECT_EQ(ToBPF(*nulls, 1).EventMaskLo, 0xFFFFFFFFu);
  EXPECT_EQ(TraceConfigFromJSON(R"({"enabled": "yes"})").error().message,
            "enabled: cannot use string as a boolean");
  // A wrong value is refused with its place in the input, including the list index. The range is
  // checked too: -1 is a number but does not fit an unsigned PID.
  EXPECT_EQ(TraceConfigFromJSON(R"({"filtered_pids": [-1]})").error().message,
            "filtered_pids[0]: cannot use number -1 as an unsigned 32-bit integer");
  EXPECT_FALSE(TraceConfigFromJSON(R"({"enabled": true)"));  // cut short
}

}  // namespace
}  // namespace quarn::ebpf
