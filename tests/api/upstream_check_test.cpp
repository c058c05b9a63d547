/*
 * Checks the rules for where a site's traffic may be forwarded, using tables of inputs with the
 * expected message. The validators return an optional string: nothing when the value is accepted,
 * otherwise the text of the error. Socket paths are judged against a list of allowed directories
 * that the caller passes in, and the last test derives that list from the configuration and feeds
 * it to the same check.
 */
#include "api/upstream_check.h"

#include <gtest/gtest.h>

#include "config/config.h"

namespace quarn::api {
namespace {

// The refusal for a path outside these directories lists them in this order, so kOutside below has
// to change with them.
const std::vector<std::string> kDirs = {"/run", "/var/run"};

// An empty host is accepted. Names, brackets, ports, zone suffixes, leading zeros and short forms
// are refused.
TEST(UpstreamCheckTest, ListenHostsAreAddressesOnly) {
  for (const char* ok : {"", "0.0.0.0", "127.0.0.1", "::1", "2001:db8::5"}) {
    EXPECT_EQ(validateListenHost(ok), std::nullopt) << ok;
  }
  for (const char* bad : {"localhost", "[::1]", "10.0.0.1:80", "fe80::1%eth0", "01.2.3.4", "1.2.3"}) {
    EXPECT_EQ(validateListenHost(bad), "listen_host must be a valid IP address (e.g. 0.0.0.0, 127.0.0.1)") << bad;
  }
}

TEST(UpstreamCheckTest, UpstreamTable) {
  // The limit counts the path without its prefix: "/run/" is 5 bytes, so 102 more make 107 and
  // pass, while 103 make 108 and fail.
  const std::string kSocketShape = "upstream_url socket path must be an absolute, clean path of at most 107 bytes";
  const std::string kOutside = "upstream_url socket path must lie under /run, /var/run";
  // These sockets lie inside the allowed directories, so the directory check alone would let them
  // through.
  const std::string kControl = "upstream_url must not name a system control socket";
  const std::string kFCGIForm = "upstream_url must be fcgi://host[:port] or fcgi:unix:/path";
  const std::string kRoot = "fcgi_doc_root must be an absolute, clean path";
  const std::string kIndex = "fcgi_index must be a plain file name";
  struct Case {
    std::string upstream;
    std::string want;  // empty: accepted
  } cases[] = {
      {"", ""},
      {"http://10.0.0.5:8080", ""},
      {"HTTPS://app.internal/base?x=1", ""},
      {"http://[::1]:9000", ""},
      {"ftp://files.example", "upstream_url must use http, https, unix:, or fcgi:"},
      {"https:///path-only", "upstream_url must include a host"},
      {"https:", "upstream_url must include a host"},
      {"10.0.0.5:8080", "upstream_url is not a valid URL"},
      {"app.internal:8080", "upstream_url must use http, https, unix:, or fcgi:"},
      {"http://a b", "upstream_url is not a valid URL"},
      // unix sockets, in the three forms the agent reads
      {"unix:/run/app.sock", ""},
      {"unix:/var/run/php/app.sock:", ""},
      {"http://unix:/run/app.sock:/", ""},
      {"https://unix:/run/sub/app.sock", ""},
      {"unix:", kSocketShape},
      {"unix:relative.sock", kSocketShape},
      {"unix:/run/../etc/shadow", kSocketShape},
      {"unix:/run/./app.sock", kSocketShape},
      {"unix:/run//app.sock", kSocketShape},
      {"unix:/run/app\n.sock", kSocketShape},
      {"unix:/run/" + std::string(103, 'a'), kSocketShape},
      {"unix:/run/" + std::string(102, 'a'), ""},
      {"unix:/tmp/app.sock", kOutside},
      {"unix:/run", kOutside},
      {"unix:/runaway/app.sock", kOutside},
      {"unix:/var/run/docker.sock", kControl},
      {"http://unix:/run/docker.sock:/", kControl},
      {"unix:/run/containerd/containerd.sock", kControl},
      {"unix:/var/run/dbus/system_bus_socket", kControl},
      {"unix:/run/systemd/private", kControl},
      // FastCGI
      {"fcgi://10.0.0.5", ""},
      {"fcgi://10.0.0.5:9000/?root=/srv/www&index=app.php", ""},
      {"fcgi:unix:/run/app.sock", ""},
      {"fcgi:unix:/run/php/fpm.sock?root=/srv/www&index=index.php", ""},
      {"fcgi:unix:/run/app.sock?root=srv", kRoot},
      {"fcgi:unix:/run/app.sock?root=/srv/../etc", kRoot},
      {"fcgi:unix:/run/app.sock?root=%2Fsrv%2F..%2Fetc", kRoot},
      {"fcgi://10.0.0.5?index=../x.php", kIndex},
      {"fcgi://10.0.0.5?index=a/b.php", kIndex},
      {"fcgi:unix:/var/run/docker.sock", kControl},
      {"fcgi:unix:/etc/app.sock", kOutside},
      {"fcgi:unix:", kSocketShape},
      {"fcgi:10.0.0.5:9000", kFCGIForm},
      {"fcgi://", "upstream_url must include a host"},
      {"fcgi:///path", "upstream_url must include a host"},
  };
  for (const auto& c : cases) {
    auto got = validateUpstreamURL(c.upstream, kDirs);
    // Acceptance becomes an empty string here, to match the table.
    EXPECT_EQ(got.value_or(""), c.want) << c.upstream;
  }
}

TEST(UpstreamCheckTest, FastCGIRootAndIndex) {
  for (const char* ok : {"", "/", "/srv/www", "/var/www/html"}) EXPECT_EQ(validateFCGIDocRoot(ok), std::nullopt) << ok;
  // A trailing slash is refused, although "/" alone is accepted.
  for (const char* bad : {"srv", "/srv/../etc", "/srv/", "/srv/./x", "/srv\x01"}) {
    EXPECT_NE(validateFCGIDocRoot(bad), std::nullopt) << bad;
  }
  for (const char* ok : {"", "index.php", "app.v2.php"}) EXPECT_EQ(validateFCGIIndex(ok), std::nullopt) << ok;
  // "." and ".." contain no separator but still name directories, so they need a rule of their
  // own.
  for (const char* bad : {".", "..", "a/b.php", "/index.php", "a\\b", "x\ty"}) {
    EXPECT_NE(validateFCGIIndex(bad), std::nullopt) << bad;
  }
}

TEST(UpstreamCheckTest, SocketDirectoriesComeFromTheSetting) {
  config::Config cfg;
  // Entries are trimmed and lose a trailing slash. The relative one and the one with ".." are
  // dropped, which leaves two of four.
  cfg.Server.UpstreamSocketDirs = " /srv/sockets/ , relative, /run/../etc ,/opt/app";
  auto dirs = UpstreamSocketDirs(cfg);
  EXPECT_EQ(dirs, (std::vector<std::string>{"/srv/sockets", "/opt/app"})) << "unclean entries are dropped";
  EXPECT_EQ(validateUpstreamURL("unix:/srv/sockets/app.sock", dirs), std::nullopt);
  EXPECT_NE(validateUpstreamURL("unix:/run/app.sock", dirs), std::nullopt);
  EXPECT_NE(validateUpstreamURL("unix:/run/app.sock", {}), std::nullopt) << "no directory: no socket";
}

}  // namespace
}  // namespace quarn::api
