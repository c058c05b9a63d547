/*
 * Ends an unimplemented control stream at once, without reading or writing a message, and adds
 * implementations to a builder.
 */
#include "agent_control_service.h"

#include <grpcpp/server_builder.h>

namespace quarn::agent::v1 {

::grpc::Status UnimplementedAgentControlServer::Stream(::grpc::ServerContext*,
                                                       ::grpc::ServerReaderWriter<ServerMessage, AgentMessage>*) {
  return ::grpc::Status(::grpc::StatusCode::UNIMPLEMENTED, "method Stream not implemented");
}

// The builder does not take ownership: implementation must outlive the server built.
void RegisterAgentControlServer(::grpc::ServerBuilder& builder, AgentControl::Service* implementation) {
  builder.RegisterService(implementation);
}

}  // namespace quarn::agent::v1
