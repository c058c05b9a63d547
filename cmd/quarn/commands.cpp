#include "cmd/quarn/commands.h"

namespace quarn::cmd {
namespace {
int exitCode = 0;
}

std::vector<Registration>& Registry() {
  static std::vector<Registration> r;
  return r;
}

int ExitCode() { return exitCode; }
void SetExitCode(int code) { exitCode = code; }

}  // namespace quarn::cmd
