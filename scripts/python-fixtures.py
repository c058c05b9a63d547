#!/usr/bin/env python3
"""Regenerates tests/fixtures/python/: real pickle streams and PyYAML tags made by this
interpreter, and python3's own tokenize output for a sample of standard-library code.

usage: scripts/python-fixtures.py [OUTPUT_DIR]   (needs Debian python3-yaml)
"""
import ast
import base64
import io
import json
import os
import pickle
import sys
import tokenize
import urllib.parse

import yaml

OUT = sys.argv[1] if len(sys.argv) > 1 else os.path.join(os.path.dirname(__file__), "..", "tests", "fixtures", "python")


class RunId:
    def __reduce__(self):
        return (os.system, ("id",))


class Plain:
    def __init__(self):
        self.name = "widget"


def write(name, data):
    mode = "wb" if isinstance(data, bytes) else "w"
    with open(os.path.join(OUT, name), mode) as f:
        f.write(data)


def pickles():
    for proto in range(6):
        raw = pickle.dumps(RunId(), protocol=proto)
        write("pickle_p%d.bin" % proto, raw)
        # The forms a pickle takes inside a request: bytes read as Latin-1 text (what a JSON
        # string carrying the stream decodes to), the JSON body itself, a percent-encoded field.
        write("pickle_p%d.utf8.bin" % proto, raw.decode("latin-1").encode("utf-8"))
        write("pickle_p%d.json.txt" % proto, json.dumps(raw.decode("latin-1")))
        write("pickle_p%d.pct.txt" % proto, urllib.parse.quote_from_bytes(raw))
        # A cookie or field holding the stream as base64 (the URL-safe alphabet for protocol 5).
        b64 = base64.urlsafe_b64encode(raw) if proto == 5 else base64.b64encode(raw)
        write("pickle_p%d.b64.txt" % proto, b64.decode("ascii"))
        benign = pickle.dumps({"id": 7, "tags": ["a", "b"]}, protocol=proto)
        write("pickle_benign_p%d.bin" % proto, benign)
        write("pickle_benign_p%d.b64.txt" % proto, base64.b64encode(benign).decode("ascii"))


def yamls():
    write("yaml_apply.yaml", yaml.dump(RunId()))
    write("yaml_name.yaml", yaml.dump(os.system))
    write("yaml_module.yaml", yaml.dump(os))
    write("yaml_object.yaml", yaml.dump(Plain()))
    write("yaml_safe.yaml", yaml.safe_dump({"name": "widget", "sizes": [1, 2, 3], "ok": True}))


# Known, intended differences from the language's own tokenizer, applied to its output:
# three-character operators and "..." are read as shorter pieces, a sign after an exponent
# letter is its own token, a leading "." is a dot, a line continuation is a backslash and a line feed, and string
# tokens carry their content without prefix and quotes.
def split_op(v):
    if v in ("**=", "//=", ">>=", "<<="):
        return [v[:2], "="]
    if v == "...":
        return [".", ".", "."]
    if v in ("&=", "|=", "^=", "%=", "@="):
        return [v[0], "="]
    return [v]


def string_content(v):
    i = 0
    while v[i] not in "'\"":
        i += 1
    prefix, body = v[:i], v[i:]
    q = 3 if body[:3] in ("'''", '"""') else 1
    kind = "f" if "f" in prefix.lower() else "s"
    return kind, body[q:-q]


def split_number(v):
    if v.startswith("."):  # a number begins with a digit here
        return [("o", ".")] + split_number(v[1:])
    low = v.lower()
    if not low.startswith("0x"):
        for sign in "+-":
            at = low.find("e" + sign)
            if at > 0:
                return [("d", v[:at + 1]), ("o", sign), ("d", v[at + 2:])]
    return [("d", v)]


def expected_tokens(src):
    out = []
    prev_end_line = 1
    for tok in tokenize.generate_tokens(io.StringIO(src).readline):
        # A backslash continuation leaves no token of its own.
        if tok.start[0] > prev_end_line and out and out[-1] != ("l", "\n"):
            line = src.split("\n")[prev_end_line - 1]
            if line.rstrip().endswith("\\"):
                out += [("o", "\\"), ("l", "\n")]
        prev_end_line = tok.end[0]
        if tok.type == tokenize.NAME:
            out.append(("n", tok.string))
        elif tok.type == tokenize.NUMBER:
            out += split_number(tok.string)
        elif tok.type == tokenize.STRING:
            out.append(string_content(tok.string))
        elif tok.type == tokenize.OP:
            out += [("o", p) for p in split_op(tok.string)]
        elif tok.type in (tokenize.NEWLINE, tokenize.NL):
            if tok.string:
                out.append(("l", "\n"))
    return out


# Constructs the library files above use rarely: prefixes, f-strings, numbers, operators.
MIXED = r'''
@decorator.attr(1, key=-2)
async def handler(req: "Request", *args, **kw) -> dict[str, int]:
    if (n := len(args)) >= 3 and kw != {} or not ...:
        total = 1_000.5e3j + 0x1F + 0o17 + 0b101 + 1e-5 + 2E+10 + .5
        total **= 2; total //= 3; total >>= 1; total <<= 2; total %= 7; total @= m
    name = rb'raw\d' + Br"x" + u'uni' + b"""bytes
more""" + f"{name!r:>10}" + FR'{x}' + rf"""{y}""" + 'it\'s'
    return {f'k{i}': i ** 2 for i in range(10) if i % 2 == 0 or i <= -1}  # trailing comment
x = [a for a in b] ; y = (c, d) ; z = ~e & f | g ^ h
lam = lambda p, q=3: p * q - 1 / 2
assert x is not None, f'missing {x!r}'
value = obj.method().attr[1:2:3]
long_line = a + \
    b
'''


def tokenize_samples():
    files = ["base64.py", "shlex.py", "textwrap.py", "fractions.py", "string.py"]
    samples = [{"file": "mixed", "line": 1, "source": MIXED,
                "tokens": [[k, v] for k, v in expected_tokens(MIXED)]}]
    for rel in files:
        path = os.path.join(os.path.dirname(os.__file__), rel)
        src = open(path, encoding="utf-8").read()
        lines = src.split("\n")
        body = ast.parse(src).body
        starts = []
        for node in body:
            first = min([node.lineno] + [d.lineno for d in getattr(node, "decorator_list", [])])
            starts.append((first, node.end_lineno))
        chunk_start = None
        chunk_end = None
        for first, last in starts:
            if chunk_start is None:
                chunk_start = first
            chunk_end = last
            text = "\n".join(lines[chunk_start - 1:chunk_end]) + "\n"
            toks = expected_tokens(text)
            if len(toks) >= 150:
                if len(toks) <= 512:
                    samples.append({"file": rel, "line": chunk_start, "source": text,
                                    "tokens": [[k, v] for k, v in toks]})
                chunk_start = None
    write("tokenize_samples.json", json.dumps(samples, indent=1) + "\n")
    return len(samples)


def main():
    os.makedirs(OUT, exist_ok=True)
    pickles()
    yamls()
    n = tokenize_samples()
    print("python fixtures written to %s (%d tokenize samples)" % (OUT, n))


main()
