/*
 * Drives the binary frame server from the client's side of a unix socket. A frame is one kind
 * byte, a four-byte big-endian length and the payload; the helpers build and read such frames,
 * including headers that promise more than is sent. The parameterised fixture starts a server
 * whose handler echoes the payload's size or fails on request, and runs its tests with fail-open
 * off and on. A Python client checks the wire format without the C++ encoder, and the last test
 * covers what may already be at the socket path.
 */
#include "agent/upstream/binary_protocol.h"

#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <csignal>
#include <cstring>

#include "support/test_support.h"

namespace quarn::agent {
namespace {

// Returns a connected descriptor that the caller must close, or -1 after closing its own.
int dial(const std::string& path) {
  int fd = ::socket(AF_UNIX, SOCK_STREAM, 0);
  sockaddr_un a{};
  a.sun_family = AF_UNIX;
  // The address is zeroed and the copy stops one byte short, so the path stays null-terminated. A
  // longer path would be cut and name another file.
  std::strncpy(a.sun_path, path.c_str(), sizeof a.sun_path - 1);
  if (::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
    ::close(fd);
    return -1;
  }
  return fd;
}

// Expects one blocking send to take everything. A failed ASSERT leaves just this helper, and the
// calling test goes on.
void sendAll(int fd, const std::string& s) { ASSERT_EQ(::send(fd, s.data(), s.size(), MSG_NOSIGNAL), (ssize_t)s.size()); }

// Reads one frame: kind and payload; kind -1 when the connection closed first.
std::pair<int, std::string> readFrame(int fd) {
  unsigned char h[5];
  size_t got = 0;
  // A stream socket may hand over fewer bytes than asked for, so header and payload are both
  // gathered in loops. End of stream and a read error give the same -1.
  while (got < 5) {
    ssize_t r = ::read(fd, h + got, 5 - got);
    if (r <= 0) return {-1, ""};
    got += r;
  }
  // Big-endian: the length bytes 00 00 01 2C make 300. The casts come before the shifts so that a
  // high first byte does not run into the sign bit of an int.
  uint32_t len = (uint32_t(h[1]) << 24) | (uint32_t(h[2]) << 16) | (uint32_t(h[3]) << 8) | h[4];
  std::string p(len, '\0');
  got = 0;
  while (got < len) {
    ssize_t r = ::read(fd, p.data() + got, len - got);
    if (r <= 0) return {-1, ""};
    got += r;
  }
  return {h[0], p};
}

// Starts from a valid empty frame and overwrites its length, so the header can promise a payload
// that is never sent: 100 becomes 00 00 00 64.
std::string header(uint8_t kind, uint32_t len) {
  std::string f = EncodeFrame(kind, "");
  f[1] = char(len >> 24);
  f[2] = char(len >> 16);
  f[3] = char(len >> 8);
  f[4] = char(len);
  return f;
}

// The parameter is the fail-open flag handed to Serve. It decides whether a failure is answered
// with allow or with block.
class BinaryServerTest : public ::testing::TestWithParam<bool> {
 protected:
  void SetUp() override {
    std::signal(SIGPIPE, SIG_IGN);
    path = dir.str() + "/bin.sock";
    // The path is passed with blanks around it; the tests then use the bare path, so Listen has to
    // trim it.
    auto s = BinaryServer::Listen("  " + path + " ");
    ASSERT_TRUE(s) << s.error().message;
    server = std::move(*s);
    server->Serve(
        [](std::string_view payload) -> Result<std::string> {
          if (payload == "fail") return Fail("boom");
          return R"({"action":"allow","echo":)" + std::to_string(payload.size()) + "}";
        },
        GetParam());
  }
  // Close must also remove the socket file.
  void TearDown() override {
    server->Close();
    EXPECT_FALSE(std::filesystem::exists(path));
  }

  quarn::testing::TempDir dir{"binary"};
  std::string path;
  std::unique_ptr<BinaryServer> server;
};

TEST_P(BinaryServerTest, FramesAndFailures) {
  bool failOpen = GetParam();
  struct stat st {};
  ASSERT_EQ(::stat(path.c_str(), &st), 0);
  // Read and write for owner and group, nothing for others.
  EXPECT_EQ(st.st_mode & 0777, 0660u);
  EXPECT_EQ(server->Endpoint(), "unix://" + path);

  int fd = dial(path);
  ASSERT_GE(fd, 0);
  sendAll(fd, EncodeFrame(kFrameRequest, ""));  // length 0 is a request too
  EXPECT_EQ(readFrame(fd), std::make_pair(0x82, std::string(R"({"action":"allow","echo":0})")));
  // An unknown kind gets allow in both modes, unlike the failures below, and the connection stays
  // open for the next request.
  sendAll(fd, EncodeFrame(1, "x"));
  EXPECT_EQ(readFrame(fd).second, R"({"action":"allow","error":"unsupported frame type"})");
  sendAll(fd, EncodeFrame(kFrameRequest, "fail"));
  EXPECT_EQ(readFrame(fd).second, failOpen ? R"({"action":"allow","error":"analyze failed"})"
                                           : R"({"action":"block","error":"analyze failed"})");
  // the exact limit is accepted
  sendAll(fd, header(kFrameRequest, kMaxFrameBytes) + std::string(kMaxFrameBytes, 'a'));
  // 10485760 is 10 * 1024 * 1024, the whole limit, so the payload arrived uncut.
  EXPECT_EQ(readFrame(fd).second, R"({"action":"allow","echo":10485760})");
  // one above: answered without reading the payload, then closed
  sendAll(fd, header(kFrameRequest, kMaxFrameBytes + 1));
  EXPECT_EQ(readFrame(fd).second, failOpen ? R"({"action":"allow","error":"payload too large"})"
                                           : R"({"action":"block","error":"payload too large"})");
  EXPECT_EQ(readFrame(fd).first, -1);
  ::close(fd);

  // a short header or a close mid-payload just ends that connection
  fd = dial(path);
  // Nine bytes of the promised 100 arrive before the sending side is shut down. The reading side
  // stays open, so the -1 shows that the server sent no answer.
  sendAll(fd, header(kFrameRequest, 100) + "only part");
  ::shutdown(fd, SHUT_WR);
  EXPECT_EQ(readFrame(fd).first, -1);
  ::close(fd);
  // A new connection shows that the broken one did not take the server down.
  fd = dial(path);
  sendAll(fd, EncodeFrame(kFrameRequest, "still serving"));
  EXPECT_EQ(readFrame(fd).first, 0x82);
  ::close(fd);
}

// The struct format >BI packs one byte and a four-byte big-endian number without padding, which is
// the five-byte header. The payload is 26 bytes long, and the reply kind prints as 130, which is
// 0x82: the request's 2 with the top bit set.
TEST_P(BinaryServerTest, IndependentClientInPython) {
  std::string script = R"PY(
import socket, struct, sys
s = socket.socket(socket.AF_UNIX)
s.connect(sys.argv[1])
p = b'{"method":"GET","uri":"/"}'
s.sendall(struct.pack(">BI", 2, len(p)) + p)
k, n = struct.unpack(">BI", s.recv(5, socket.MSG_WAITALL))
print(k, s.recv(n, socket.MSG_WAITALL).decode())
)PY";
  quarn::testing::WriteFile(dir.path() / "client.py", script);
  auto r = quarn::testing::RunCommand("python3 " + (dir.path() / "client.py").string() + " " + path);
  EXPECT_EQ(r.output, "130 {\"action\":\"allow\",\"echo\":26}\n");
}

INSTANTIATE_TEST_SUITE_P(FailOpen, BinaryServerTest, ::testing::Bool());

TEST(BinaryListener, StaleSocketReplacedOtherFilesLeftAlone) {
  quarn::testing::TempDir dir("binary-listen");
  std::string path = dir.str() + "/s.sock";
  {
    // a crashed run leaves its socket file behind
    int fd = ::socket(AF_UNIX, SOCK_STREAM, 0);
    sockaddr_un a{};
    a.sun_family = AF_UNIX;
    std::strncpy(a.sun_path, path.c_str(), sizeof a.sun_path - 1);
    // Binding creates the file and closing the descriptor does not remove it, so what remains is a
    // socket file with nobody listening.
    ASSERT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
    ::close(fd);
    ASSERT_TRUE(std::filesystem::exists(path));
  }
  auto again = BinaryServer::Listen(path);
  EXPECT_TRUE(again) << (again ? "" : again.error().message);
  std::string regular = dir.str() + "/regular";
  quarn::testing::WriteFile(regular, "keep");
  // A path that holds something other than a socket is refused, and the next check shows that its
  // content survives.
  EXPECT_FALSE(BinaryServer::Listen(regular));
  EXPECT_EQ(quarn::testing::ReadFile(regular), "keep");
  // Blanks alone count as no path at all.
  auto empty = BinaryServer::Listen("   ");
  ASSERT_FALSE(empty);
  EXPECT_EQ(empty.error().message, "empty binary socket path");
}

}  // namespace
}  // namespace quarn::agent
