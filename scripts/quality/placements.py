"""Raw HTTP requests for the quality harness: one payload in one place of a request.

Both firewalls get exactly these bytes, so every encoding decision is made here once."""
import json
import re
import urllib.parse

HOST = "shop.example"
USER_AGENT = "Mozilla/5.0 (X11; Linux x86_64; rv:121.0) Gecko/20100101 Firefox/121.0"
BOUNDARY = "----QualityFormBoundary7MA4YWxkTrZu0gW"

# Where an attack is placed. Every attack corpus is tried in each of these.
ATTACK_PLACEMENTS = ["query", "form", "json", "json_u", "multipart", "cookie", "header"]


def to_bytes(text):
    return text.encode("utf-8", "surrogateescape")


def query_escape(text):
    """As a browser encodes a form field (application/x-www-form-urlencoded)."""
    return urllib.parse.quote_plus(to_bytes(text), safe="")


def path_escape(text):
    return urllib.parse.quote(to_bytes(text), safe="")


_JSON_PLAIN = re.compile("[\"\\\\\x00-\x1f\udc80-\udcff]")
_JSON_ALL = re.compile("[^A-Za-z0-9]")
_JSON_SHORT = {"\n": "\\n", "\t": "\\t", "\r": "\\r", '"': '\\"', "\\": "\\\\"}


def _json_plain(m):
    ch = m.group(0)
    cp = ord(ch)
    if 0xDC80 <= cp <= 0xDCFF:  # a byte that was not UTF-8: send it as its Latin-1 character
        return chr(cp - 0xDC00)
    return _JSON_SHORT.get(ch) or "\\u%04x" % cp


def _json_escaped(m):
    cp = ord(m.group(0))
    if 0xDC80 <= cp <= 0xDCFF:
        cp -= 0xDC00
    if cp > 0xFFFF:
        cp -= 0x10000
        return "\\u%04x\\u%04x" % (0xD800 + (cp >> 10), 0xDC00 + (cp & 0x3FF))
    return "\\u%04x" % cp


def json_string(text, escape_all=False):
    """A JSON string literal; with escape_all every character but letters and digits is a \\u escape."""
    if escape_all:
        return '"' + _JSON_ALL.sub(_json_escaped, text) + '"'
    return '"' + _JSON_PLAIN.sub(_json_plain, text) + '"'


def header_safe(text):
    """A header value cannot hold line breaks or other control bytes; those are percent-encoded."""
    out = []
    for b in to_bytes(text):
        out.append("%%%02X" % b if b < 0x20 or b >= 0x7F else chr(b))
    return "".join(out)


def base_headers(user_agent=USER_AGENT):
    return [
        ("Host", HOST),
        ("User-Agent", user_agent),
        ("Accept", "text/html,application/xhtml+xml,application/xml;q=0.9,*/*;q=0.8"),
        ("Accept-Language", "en-US,en;q=0.5"),
        ("Accept-Encoding", "gzip, deflate"),
    ]


def build(method, target, headers=(), body=None, content_type=None, request_id="", user_agent=USER_AGENT):
    """The request's bytes. Connection: close, so each answer ends with the connection."""
    lines = ["%s %s HTTP/1.1" % (method, target)]
    hs = base_headers(user_agent) + list(headers)
    if request_id:
        hs.append(("X-Request-Id", request_id))
    if body is not None:
        if content_type:
            hs.append(("Content-Type", content_type))
        hs.append(("Content-Length", str(len(body))))
    hs.append(("Connection", "close"))
    for k, v in hs:
        lines.append("%s: %s" % (k, v))
    head = ("\r\n".join(lines) + "\r\n\r\n").encode("latin-1")
    return head + (body or b"")


def form_body(fields):
    return "&".join(query_escape(k) + "=" + query_escape(v) for k, v in fields).encode("ascii")


def json_body(obj_pairs, escape_all=False):
    """obj_pairs: list of (key, value); string values are written with json_string."""
    parts = []
    for k, v in obj_pairs:
        if isinstance(v, str):
            val = json_string(v, escape_all)
        else:
            val = json.dumps(v, ensure_ascii=False)
        parts.append(json_string(k) + ":" + val)
    return to_bytes("{" + ",".join(parts) + "}")


def multipart_body(fields, files=()):
    """fields: (name, value); files: (name, filename, content type, content bytes)."""
    out = b""
    for name, value in fields:
        out += to_bytes("--%s\r\nContent-Disposition: form-data; name=\"%s\"\r\n\r\n" % (BOUNDARY, name))
        out += to_bytes(value) + b"\r\n"
    for name, filename, ctype, content in files:
        out += to_bytes("--%s\r\nContent-Disposition: form-data; name=\"%s\"; filename=\"%s\"\r\n"
                        "Content-Type: %s\r\n\r\n" % (BOUNDARY, name, filename, ctype))
        out += content + b"\r\n"
    return out + to_bytes("--%s--\r\n" % BOUNDARY)


def place(placement, payload, request_id=""):
    """An attack payload in one place of an otherwise ordinary request."""
    if placement == "query":
        return build("GET", "/search?q=%s&page=2" % query_escape(payload), request_id=request_id)
    if placement == "path":
        return build("GET", "/products/%s/reviews" % path_escape(payload), request_id=request_id)
    if placement == "form":
        body = form_body([("name", "Ada Lovelace"), ("comment", payload), ("submit", "Save")])
        return build("POST", "/account/update", body=body, content_type="application/x-www-form-urlencoded",
                     request_id=request_id)
    if placement in ("json", "json_u"):
        body = json_body([("author", "Ada"), ("comment", payload), ("rating", 5)], placement == "json_u")
        return build("POST", "/api/v1/comments", body=body, content_type="application/json", request_id=request_id)
    if placement == "multipart":
        body = multipart_body([("title", "Report"), ("comment", payload)])
        return build("POST", "/upload", body=body, content_type="multipart/form-data; boundary=" + BOUNDARY,
                     request_id=request_id)
    if placement == "cookie":
        cookie = "session=8f14e45fceea167a5a36dedd4bea2543; pref=%s" % urllib.parse.quote(to_bytes(payload), safe="")
        return build("GET", "/account", headers=[("Cookie", cookie)], request_id=request_id)
    if placement == "header":
        return build("GET", "/account", headers=[("X-Api-Version", header_safe(payload))], request_id=request_id)
    raise ValueError("unknown placement " + placement)
