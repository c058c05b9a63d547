// quarn: one executable, several commands. Each command registers itself on the root.
#include <CLI/CLI.hpp>

#include <cstdio>

#include "analyzers/scheme/patterns.h"
#include "analyzers/sql/sql_parser_pool.h"
#include "cmd/quarn/commands.h"
#include "common/log.h"

int main(int argc, char** argv) {
  // The fixed patterns of every analyzer compiled at start; a broken one is a defect.
  if (auto st = quarn::analyzers::CheckStartupPatterns(); !st) {
    quarn::log::Line(st.error().message);
    return 1;
  }
  // After the patterns: decides once whether SQL texts can be parsed at all.
  quarn::analyzers::ProbeSQLParser();

  CLI::App app{"quarn: web application firewall, kernel firewall and runtime tracing for Linux hosts", "quarn"};
  app.require_subcommand(0, 1);
  app.set_version_flag("--version", QUARN_VERSION);

  for (const auto& reg : quarn::cmd::Registry()) reg(app);

  try {
    app.parse(argc, argv);
  } catch (const CLI::ParseError& e) {
    return app.exit(e);
  }
  if (app.get_subcommands().empty()) {
    std::fputs(app.help().c_str(), stdout);
    return 0;
  }
  return quarn::cmd::ExitCode();
}
