/*
 * Keeps the process's exit status, 0 until a command's callback changes it, for main to return
 * after parsing.
 */
#include "cmd/quarn/commands.h"

#include <CLI/CLI.hpp>

#include <cstdio>

namespace quarn::cmd {
namespace {
int exitCode = 0;
}

void ReportFailure(const CLI::App& cmd, const Error& err) {
  std::fputs(("Error: " + err.message + "\n").c_str(), stderr);
  std::fputs(cmd.help().c_str(), stderr);
  exitCode = 1;
}

int ExitCode() { return exitCode; }
void SetExitCode(int code) { exitCode = code; }

}  // namespace quarn::cmd
