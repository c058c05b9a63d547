#!/usr/bin/env python3
"""A control-stream agent for the tests, on Debian's python3-grpcio with stubs made from our
.proto. Sends the given messages, prints every server message, and reports how the call ended.

argv: stubs-dir target ca.pem [cert.pem key.pem | - -] messages.json expect hold
  messages.json: a list of AgentMessage objects in protobuf JSON form, or {"calls": [list, ...]}
  for several calls one after another (no expect, no hold); a heartbeat may carry
  "host_info_text" (plain text) and "pad_bytes" (a host_info_json of that many bytes).
  expect: after that many server messages, print {"ready": [...]}.
  hold: 1 keeps the sending side open until standard input closes.
Output: one JSON line per event on standard output, the last {"code", "details", "received"};
a bundle's payload also appears decoded as "bundle_text".
"""
import base64
import json
import sys

stubs, target, ca, cert, key, messages, expect, hold = sys.argv[1:9]
sys.path.insert(0, stubs)

import grpc  # noqa: E402
from google.protobuf import json_format  # noqa: E402
from agent.v1 import agent_control_pb2 as pb  # noqa: E402
from agent.v1 import agent_control_pb2_grpc as rpc  # noqa: E402


def out(obj):
    sys.stdout.write(json.dumps(obj) + "\n")
    sys.stdout.flush()


def build(m):
    hb = m.get("heartbeat")
    if hb is not None:
        text = hb.pop("host_info_text", None)
        pad = hb.pop("pad_bytes", None)
        if text is not None:
            hb["host_info_json"] = base64.b64encode(text.encode()).decode()
        if pad is not None:
            hb["host_info_json"] = base64.b64encode(b"x" * int(pad)).decode()
    return json_format.ParseDict(m, pb.AgentMessage())


def read(path):
    with open(path, "rb") as f:
        return f.read()


script = json.loads(read(messages))
calls = script["calls"] if isinstance(script, dict) else [script]
creds = grpc.ssl_channel_credentials(
    root_certificates=read(ca),
    private_key=None if key == "-" else read(key),
    certificate_chain=None if cert == "-" else read(cert))
channel = grpc.secure_channel(target, creds, options=[
    ("grpc.ssl_target_name_override", "localhost"),
    ("grpc.max_send_message_length", 64 << 20)])
stub = rpc.AgentControlStub(channel)


def run(msgs, hold):
    def requests():
        for m in msgs:
            yield m
        if hold:
            sys.stdin.read()

    received = []
    code, details = "OK", ""
    try:
        for resp in stub.Stream(requests(), timeout=30):
            d = json_format.MessageToDict(resp, preserving_proto_field_name=True)
            if resp.HasField("bundle"):
                d["bundle"]["bundle_text"] = resp.bundle.bundle_json.decode()
            received.append(d)
            out({"message": received[-1]})
            if len(received) == int(expect):
                out({"ready": received})
    except grpc.RpcError as e:
        code, details = e.code().name, e.details() or ""
    out({"code": code, "details": details, "received": received})


for call in calls:
    run([build(m) for m in call], hold == "1" and len(calls) == 1)
