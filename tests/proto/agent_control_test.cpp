/*
 * Exercises the agent control protocol at three levels: populated messages are serialised and
 * parsed back, hand-written bytes are decoded, and a real gRPC server is called over loopback. The
 * round-trip test sends its messages through one shared template that compares the copy with the
 * original field by field. The server test registers the generated stub service without overriding
 * a method, so it sees what a client gets from a call nobody has implemented.
 */
#include <google/protobuf/util/message_differencer.h>
#include <grpcpp/create_channel.h>
#include <grpcpp/security/credentials.h>
#include <grpcpp/security/server_credentials.h>
#include <grpcpp/server_builder.h>
#include <gtest/gtest.h>

#include "agent/v1/agent_control.pb.h"
#include "agent_control_service.h"

namespace quarn::agent::v1 {
namespace {

using google::protobuf::Message;
using google::protobuf::util::MessageDifferencer;

// Returns the parsed copy, not the input, so that callers check what survived the wire. The checks
// are non-fatal: after a failure the caller still gets a message to inspect.
template <class M>
M roundTrip(const M& in) {
  std::string wire;
  EXPECT_TRUE(in.SerializeToString(&wire));
  M out;
  EXPECT_TRUE(out.ParseFromString(wire));
  EXPECT_TRUE(MessageDifferencer::Equals(in, out)) << in.DebugString() << " vs " << out.DebugString();
  return out;
}

TEST(AgentControlSchema, EveryMessageRoundTrips) {
  AgentMessage hello;
  auto* h = hello.mutable_hello();
  h->set_agent_name("edge-1");
  h->set_agent_version("quarn-host-agent/0.1.0");
  h->set_hostname("host");
  h->set_bundle_generation(7);
  h->set_host_key("vuvo_abcdefghijklmnopqrstuvwx");
  h->set_agent_kind("waf");
  EXPECT_EQ(roundTrip(hello).kind_case(), AgentMessage::kHello);

  AgentMessage hb;
  hb.mutable_heartbeat()->set_unix_time(1'700'000'000);
  hb.mutable_heartbeat()->set_decisions_total(5);
  hb.mutable_heartbeat()->set_blocks_total(2);
  // The bytes are {"a":"..."} with a lone 0xff as the value, nine in all. That is not valid UTF-8,
  // which a proto3 string field would refuse when parsing.
  hb.mutable_heartbeat()->set_host_info_json(std::string("{\"a\":\"\xff\"}", 9));  // bytes, not text
  EXPECT_EQ(roundTrip(hb).heartbeat().host_info_json().size(), 9u);

  AgentMessage dec;
  auto* d = dec.mutable_decision();
  d->set_ts_unix(1);
  d->set_method("POST");
  d->set_host("h");
  d->set_uri("/x?y");
  d->set_remote_ip("192.0.2.1");
  d->set_status(403);
  d->set_score(42);
  d->set_action("block");
  d->add_categories("SQLi");
  d->add_categories("XSS");
  d->set_match_detail("sql_union");
  d->set_analyze_method("semantic");
  d->set_app_id("00000000-0000-0000-0000-000000000000");
  d->set_user_agent("ua");
  d->set_content_type("application/json");
  d->set_body_size(10);
  d->set_body_preview("{}");
  d->set_cwe("CWE-89");
  d->set_latency_us(120);
  EXPECT_EQ(roundTrip(dec).decision().categories_size(), 2);

  AgentMessage ack;
  ack.mutable_ack()->set_command_id("ebpf:telemetry");
  ack.mutable_ack()->set_ok(true);
  ack.mutable_ack()->set_error("{}");
  roundTrip(ack);

  // One slot for each kind of server message. The kinds belong to a oneof, so setting a second
  // kind on the same slot would clear the first.
  ServerMessage msgs[6];
  msgs[0].mutable_welcome()->set_agent_id("id");
  msgs[0].mutable_welcome()->set_server_time_unix(9);
  msgs[0].mutable_welcome()->set_heartbeat_seconds(30);
  msgs[1].mutable_bundle()->set_command_id("push-1");
  msgs[1].mutable_bundle()->set_generation(3);
  msgs[1].mutable_bundle()->set_bundle_json(R"({"trace_policies":[],"ebpf_state":{}})");
  msgs[2].mutable_key_rotation()->set_command_id("k-1");
  msgs[2].mutable_key_rotation()->set_new_host_key("vuvo_x");
  msgs[3].mutable_ping()->set_nonce(-5);
  msgs[4].mutable_fetch_security_data()->set_command_id("fsd-1");
  msgs[4].mutable_fetch_security_data()->set_components("geoip,crs");
  msgs[4].mutable_fetch_security_data()->set_force(true);
  msgs[5].mutable_self_update()->set_command_id("upd-1");
  msgs[5].mutable_self_update()->set_version("1.2.3");
  msgs[5].mutable_self_update()->set_download_url("https://updates.invalid/q");
  msgs[5].mutable_self_update()->set_sha256(std::string(64, 'a'));
  // Same order as the slots above; the loop pairs them by index.
  ServerMessage::KindCase want[] = {ServerMessage::kWelcome, ServerMessage::kBundle, ServerMessage::kKeyRotation,
                                    ServerMessage::kPing, ServerMessage::kFetchSecurityData, ServerMessage::kSelfUpdate};
  for (int i = 0; i < 6; ++i) EXPECT_EQ(roundTrip(msgs[i]).kind_case(), want[i]);
}

TEST(AgentControlSchema, WireEdgeCases) {
  CommandAck failedEmpty;
  failedEmpty.set_ok(false);
  // A proto3 scalar at its default is not serialised, so a receiver cannot tell a failed ack
  // without text from an empty message.
  EXPECT_EQ(failedEmpty.ByteSizeLong(), 0u);  // nothing on the wire: same as an empty ack

  // An old sender's Hello with field 5 ("waf_key") still decodes; the value is ignored.
  std::string wire = "\x0a\x02n1";      // agent_name = "n1"
  // 0x2a is the tag (5 << 3) | 2, then comes the length 3 and the three characters.
  wire += "\x2a\x03old";                // field 5, length-delimited
  Hello h;
  ASSERT_TRUE(h.ParseFromString(wire));
  EXPECT_EQ(h.agent_name(), "n1");

  // getters on absent sub-messages return defaults
  AgentMessage empty;
  EXPECT_EQ(empty.kind_case(), AgentMessage::KIND_NOT_SET);
  EXPECT_EQ(empty.hello().agent_name(), "");
  // Checked after the getter on purpose: reading an absent sub-message must not create it.
  EXPECT_FALSE(empty.has_hello());
}

TEST(AgentControlSchema, ServiceNameAndUnimplementedAnswer) {
  EXPECT_EQ(AgentControl::service_full_name(), std::string("quarn.agent.v1.AgentControl"));
  EXPECT_EQ(AgentMessage::descriptor()->file()->name(), "agent/v1/agent_control.proto");

  // Declared before the server so that it is destroyed after it; the server holds only a pointer.
  UnimplementedAgentControlServer service;
  grpc::ServerBuilder builder;
  int port = 0;
  // Port 0 lets the system choose a free port. The number is written to the variable when the
  // server starts, so the channel must be created after BuildAndStart.
  builder.AddListeningPort("127.0.0.1:0", grpc::InsecureServerCredentials(), &port);
  RegisterAgentControlServer(builder, &service);
  auto server = builder.BuildAndStart();
  ASSERT_TRUE(server);
  auto channel = grpc::CreateChannel("127.0.0.1:" + std::to_string(port), grpc::InsecureChannelCredentials());
  auto stub = AgentControl::NewStub(channel);
  grpc::ClientContext ctx;
  auto stream = stub->Stream(&ctx);
  AgentMessage hello;
  hello.mutable_hello()->set_agent_name("a");
  // The result is not checked, because the server may end the call before the message is sent. The
  // verdict comes from Finish.
  stream->Write(hello);
  stream->WritesDone();
  ServerMessage in;
  // A false Read means that no message will follow, and only then does Finish give the final
  // status.
  EXPECT_FALSE(stream->Read(&in));
  auto status = stream->Finish();
  EXPECT_EQ(status.error_code(), grpc::StatusCode::UNIMPLEMENTED);
  EXPECT_EQ(status.error_message(), "method Stream not implemented");
  server->Shutdown();
}

}  // namespace
}  // namespace quarn::agent::v1
