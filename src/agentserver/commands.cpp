/*
 * Supplies the command object for a server that has no agents to command. Each method ignores its
 * arguments and returns at once with nothing, zero, false or an empty value, so callers can use
 * the interface without testing for null.
 */
#include "agentserver/commands.h"

namespace quarn::agentserver {
namespace {

// A new pure virtual method in one of the interfaces needs an answer here too, or make_shared
// below will not compile.
class noCommands final : public AgentCommands {
 public:
  void PushBundleToProject(const std::string&) override {}
  void PushUnblockToAgent(const std::string&, const std::string&, const std::vector<UnblockEntry>&) override {}
  int BroadcastFetchSecurityData(const std::vector<std::string>&, bool) override { return 0; }
  ComponentReport GetAgentComponentStatus() const override { return {}; }
  std::vector<AgentComponentReport> GetAgentComponentStatusPerAgent() const override { return {}; }
  int BroadcastSelfUpdate(const std::string&, const std::string&, const std::string&, const std::string&) override {
    return 0;
  }
  std::vector<ConnectedAgentInfo> GetConnectedAgentsByKind(const std::string&) const override { return {}; }
  std::string GetConnectedVersionByKind(const std::string&) const override { return ""; }
  bool PushSelfUpdateToAgent(const std::string&, const std::string&, const std::string&, const std::string&) override {
    return false;
  }
  size_t EndCredentialStreams(const std::string&) override { return 0; }
};

}  // namespace

std::shared_ptr<AgentCommands> NoAgentCommands() {
  // Created on the first call and shared by later callers, which works because the object has no
  // state.
  static auto none = std::make_shared<noCommands>();
  return none;
}

}  // namespace quarn::agentserver
