#!/usr/bin/python3
"""Reads a JSON list of markup texts on stdin; prints, as a JSON list, each one's fragment tree
(context element div) as html5lib builds it, in the dump format of html_fragment_test.cpp."""
import json
import sys

import html5lib

NS = {
    "http://www.w3.org/1999/xlink": "xlink",
    "http://www.w3.org/XML/1998/namespace": "xml",
    "http://www.w3.org/2000/xmlns/": "xmlns",
}


def local(tag):
    return tag.split("}", 1)[1] if tag.startswith("{") else tag


def attr_name(key):
    if key.startswith("{"):
        uri, name = key[1:].split("}", 1)
        prefix = NS.get(uri, "")
        if prefix == "xmlns" and name == "xmlns":
            return name
        return prefix + ":" + name if prefix else name
    return key


def dump(markup):
    frag = html5lib.parseFragment(markup, container="div", treebuilder="etree", namespaceHTMLElements=True)
    lines = []

    def text(depth, s):
        if not s:
            return
        if lines and lines[-1][0] == depth and lines[-1][1].startswith('"'):
            prev = lines.pop()
            lines.append((depth, prev[1][:-1] + s + '"'))
        else:
            lines.append((depth, '"' + s + '"'))

    def walk(el, depth):
        if not isinstance(el.tag, str):  # comment or processing instruction
            text(depth, el.tail)
            return
        lines.append((depth, "<" + local(el.tag).lower() + ">"))
        for k, v in sorted((attr_name(k).lower(), v) for k, v in el.attrib.items()):
            lines.append((depth + 1, "@" + k + "=" + v))
        text(depth + 1, el.text)
        for child in el:
            walk(child, depth + 1)
        text(depth, el.tail)

    text(0, frag.text)
    for child in frag:
        walk(child, 0)
    return "\n".join("  " * d + s for d, s in lines)


print(json.dumps([dump(m) for m in json.load(sys.stdin)]))
