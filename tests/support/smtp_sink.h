/*
 * Runs a Python script as a child process and shares two files with it in a temporary directory.
 * The port file tells the constructor that the server is up and where, and the log holds one JSON
 * object per line. A suite first uses the macro to skip or fail, then builds the sink, sends mail
 * to port() and calls records(), which reads the whole log afresh.
 */
#pragma once
// A loopback SMTP server (python3-aiosmtpd) that records every delivered message, for the suites
// that send mail.
#include <signal.h>
#include <sys/wait.h>

#include <filesystem>
#include <nlohmann/json.hpp>
#include <sstream>
#include <string>
#include <vector>

#include "common/encoding.h"
#include "support/test_support.h"

namespace quarn::testing {

inline constexpr const char* kPython = "/usr/bin/python3";

inline bool HaveSMTPSink() { return RunCommand(std::string(kPython) + " -c 'import aiosmtpd' 2>&1").status == 0; }

// FAIL and GTEST_SKIP return from the enclosing function, so this belongs directly in a test body
// or SetUp, not in a helper that returns a value.
#define QUARN_REQUIRE_SMTP_SINK()                                                              \
  do {                                                                                          \
    if (!::quarn::testing::HaveSMTPSink()) {                                                    \
      if (::quarn::testing::InCI()) FAIL() << "python3-aiosmtpd is missing (scripts/bootstrap installs it)"; \
      GTEST_SKIP() << "python3-aiosmtpd is not installed";                                      \
    }                                                                                           \
  } while (0)

struct Record {
  std::string mailFrom;
  std::vector<std::string> rcpt;
  std::string data;
  bool tls = false;
  std::string login;
};

class Sink {
 public:
  explicit Sink(std::vector<std::string> opts) : dir_("email-sink") {
    std::vector<std::string> args{kPython, std::string(QUARN_SOURCE_DIR) + "/tests/support/smtp_sink.py",
                                  dir_.str() + "/port", dir_.str() + "/log"};
    args.insert(args.end(), opts.begin(), opts.end());
    pid_ = quarn::testing::Spawn(args);
    // If the port file does not show up in about five seconds, port_ stays 0.
    if (WaitUntil([&] { return std::filesystem::exists(dir_.path() / "port"); }))
      port_ = std::stoi(ReadFile(dir_.path() / "port"));
  }
  // Members go after this body, so the directory is removed only once the child has been reaped.
  ~Sink() {
    if (pid_ > 0) {
      kill(pid_, SIGTERM);
      waitpid(pid_, nullptr, 0);
    }
  }
  int port() const { return port_; }
  std::vector<Record> records() const {
    std::vector<Record> out;
    if (!std::filesystem::exists(dir_.path() / "log")) return out;
    std::istringstream in(ReadFile(dir_.path() / "log"));
    for (std::string line; std::getline(in, line);) {
      auto j = nlohmann::json::parse(line);
      Record r;
      r.mailFrom = j["mail_from"];
      r.rcpt = j["rcpt_tos"].get<std::vector<std::string>>();
      // The log carries the message as Base64, which keeps line breaks and non-text bytes inside
      // one JSON line.
      r.data = *common::Base64Decode(j["data"].get<std::string>());
      r.tls = j["tls"];
      if (!j["login"].is_null()) r.login = j["login"];
      out.push_back(std::move(r));
    }
    return out;
  }

 private:
  TempDir dir_;
  pid_t pid_ = -1;
  int port_ = 0;
};

}  // namespace quarn::testing
