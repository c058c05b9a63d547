#pragma once
// The sub-commands of the root command. main() adds them explicitly, in a fixed order: the order
// of static initialisation across files is unspecified, and the help lists them as added.
#include "common/error.h"

namespace CLI {
class App;
}

namespace quarn::cmd {

void AddServe(CLI::App& root);
void AddMigrate(CLI::App& root);
void AddAgent(CLI::App& root);
void AddFetchData(CLI::App& root);

// Applies every pending schema migration (also run by `serve --migrate`).
Status RunMigrateUp(const std::string& migrationsFlag = "");

// A command's failure: "Error:", the message and the command's usage on stderr; exit status 1.
void ReportFailure(const CLI::App& cmd, const Error& err);

// The exit code a command's callback left.
int ExitCode();
void SetExitCode(int code);

}  // namespace quarn::cmd
