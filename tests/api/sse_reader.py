#!/usr/bin/env python3
"""Reads a server-sent event stream and prints what it saw as one JSON document: the status,
the headers and every frame in order. The framing is checked on the way: a data frame is the
lines event, id and data in that order, its data one line of JSON; a comment is ": hb N".

usage: sse_reader.py URL TOKEN HEARTBEATS TIMEOUT_SECONDS
Stops after that many heartbeats, at the end of the stream, or at the time-out."""
import http.client
import json
import socket
import sys
import urllib.parse


def main():
    url, token, heartbeats, timeout = sys.argv[1], sys.argv[2], int(sys.argv[3]), float(sys.argv[4])
    u = urllib.parse.urlsplit(url)
    conn = http.client.HTTPConnection(u.hostname, u.port, timeout=timeout)
    target = u.path + ("?" + u.query if u.query else "")
    conn.request("GET", target, headers={"Authorization": "Bearer " + token, "Accept": "text/event-stream"})
    resp = conn.getresponse()
    out = {"status": resp.status, "headers": {k.lower(): v for k, v in resp.getheaders()}, "frames": [],
           "errors": []}
    lines, seen = [], 0
    try:
        while seen < heartbeats:
            raw = resp.readline()
            if not raw:
                break
            if not raw.endswith(b"\n"):
                out["errors"].append("line without newline: %r" % raw)
                break
            line = raw[:-1].decode("utf-8")
            if line:
                lines.append(line)
                continue
            if not lines:
                out["errors"].append("empty frame")
                continue
            if lines[0].startswith(":"):
                if len(lines) != 1 or not lines[0].startswith(": hb "):
                    out["errors"].append("bad comment: %r" % lines)
                else:
                    out["frames"].append({"hb": int(lines[0][5:])})
                    seen += 1
            elif (len(lines) == 3 and lines[0].startswith("event: ") and lines[1].startswith("id: ")
                  and lines[2].startswith("data: ")):
                try:
                    data = json.loads(lines[2][6:])
                except ValueError as e:
                    out["errors"].append("data is not JSON: %s" % e)
                    data = None
                out["frames"].append({"event": lines[0][7:], "id": int(lines[1][4:]), "data": data})
            else:
                out["errors"].append("bad frame: %r" % lines)
            lines = []
    except (socket.timeout, TimeoutError):
        out["errors"].append("timeout")
    print(json.dumps(out))


main()
