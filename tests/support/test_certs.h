#pragma once
// A throw-away certificate authority for TLS tests, made with the openssl tool.
#include <string>

#include "support/test_support.h"

namespace quarn::testing {

// CA, server certificate (for 127.0.0.1 unless other subject names are given) and a client
// certificate, made with the openssl tool.
class Certs {
 public:
  explicit Certs(const std::string& serverNames = "IP:127.0.0.1") : dir_("tls-stand-in-certs") {
    std::string d = dir_.str();
    std::string script =
        "set -e; cd " + d + "\n"
        "openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes -keyout ca.key -out ca.pem -days 2 -subj /CN=test-ca 2>/dev/null\n"
        "openssl req -newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes -keyout srv.key -out srv.csr -subj /CN=127.0.0.1 2>/dev/null\n"
        "printf 'subjectAltName=" + serverNames + "\\n' > srv.ext\n"
        "openssl x509 -req -in srv.csr -CA ca.pem -CAkey ca.key -CAcreateserial -out srv.pem -days 2 -extfile srv.ext 2>/dev/null\n"
        "openssl req -newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes -keyout cli.key -out cli.csr -subj /CN=agent 2>/dev/null\n"
        "printf 'extendedKeyUsage=clientAuth\\n' > cli.ext\n"
        "openssl x509 -req -in cli.csr -CA ca.pem -CAkey ca.key -CAcreateserial -out cli.pem -days 2 -extfile cli.ext 2>/dev/null\n"
        "openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes -keyout other.key -out other.pem -days 2 -subj /CN=other 2>/dev/null\n";
    WriteFile(dir_.path() / "make.sh", script);
    ok_ = RunCommand("bash " + d + "/make.sh 2>&1").status == 0;
  }
  bool ok() const { return ok_; }
  std::string path(const std::string& name) const { return dir_.str() + "/" + name; }

 private:
  TempDir dir_;
  bool ok_ = false;
};

}  // namespace quarn::testing
