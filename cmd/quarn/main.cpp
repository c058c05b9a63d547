// quarn: one executable, several commands.
#include <CLI/CLI.hpp>

#include <csignal>
#include <cstdio>

#include "cmd/quarn/commands.h"

int main(int argc, char** argv) {
  // A peer that closed its end must be a write error (EPIPE) where the write happens, never a
  // signal that ends the process: TLS, plain sockets, FastCGI, webhooks and pipes alike.
  std::signal(SIGPIPE, SIG_IGN);
  CLI::App app{"Quarn WAF-as-a-Service: API, TCP mTLS, per-project config", "quarn"};
  app.require_subcommand(0, 1);

  quarn::cmd::AddServe(app);
  quarn::cmd::AddMigrate(app);
  quarn::cmd::AddAgent(app);
  quarn::cmd::AddFetchData(app);

  try {
    app.parse(argc, argv);
  } catch (const CLI::CallForHelp&) {
    std::fputs(app.help().c_str(), stdout);
    return 0;
  } catch (const CLI::CallForAllHelp&) {
    std::fputs(app.help("", CLI::AppFormatMode::All).c_str(), stdout);
    return 0;
  } catch (const CLI::ParseError& e) {
    // help() gives the usage of the sub-command the parse reached, the root's when none.
    std::fputs(("Error: " + std::string(e.what()) + "\n").c_str(), stderr);
    std::fputs(app.help().c_str(), stderr);
    return 1;
  }
  if (app.get_subcommands().empty()) {
    std::fputs(app.help().c_str(), stdout);
    return 0;
  }
  return quarn::cmd::ExitCode();
}
