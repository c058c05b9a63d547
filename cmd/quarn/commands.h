#pragma once
// Sub-commands add themselves to the root command through this registry, so a new command is
// one new file.
#include <functional>
#include <vector>

namespace CLI {
class App;
}

namespace quarn::cmd {

using Registration = std::function<void(CLI::App& root)>;

std::vector<Registration>& Registry();

// Adds a command at static-initialisation time: `static Register r([](CLI::App& root) {...});`
struct Register {
  explicit Register(Registration r) { Registry().push_back(std::move(r)); }
};

// The exit code a command's callback left.
int ExitCode();
void SetExitCode(int code);

}  // namespace quarn::cmd
