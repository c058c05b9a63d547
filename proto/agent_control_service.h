#pragma once
// Server-side base of the control call. An implementation that does not override Stream
// answers every call with Unimplemented and "method Stream not implemented".
#include "agent/v1/agent_control.grpc.pb.h"

namespace quarn::agent::v1 {

class UnimplementedAgentControlServer : public AgentControl::Service {
 public:
  ::grpc::Status Stream(::grpc::ServerContext* context,
                        ::grpc::ServerReaderWriter<ServerMessage, AgentMessage>* stream) override;
};

// Registers an implementation with a server builder.
void RegisterAgentControlServer(::grpc::ServerBuilder& builder, AgentControl::Service* implementation);

}  // namespace quarn::agent::v1
