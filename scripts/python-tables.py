#!/usr/bin/env python3
"""Writes src/analyzers/python/py_tables.cpp: the Python analyzer's name tables, fixed
patterns and match-detail map, transcribed from the design document's markdown.

usage: scripts/python-tables.py DOCUMENT.md > src/analyzers/python/py_tables.cpp
"""
import re
import sys


def die(msg):
    sys.exit("python-tables: " + msg)


def quoted(s):
    return re.findall(r'"([^"]*)"', s)


def section(lines, start_marker, end_marker):
    """Lines after the first line holding start_marker, up to one holding end_marker."""
    for i, line in enumerate(lines):
        if start_marker in line:
            out = []
            for rest in lines[i + 1:]:
                if end_marker in rest:
                    return out
                out.append(rest)
            return out
    die("marker not found: " + start_marker)


def table_rows(lines):
    rows = []
    for line in lines:
        if not line.startswith("|") or line.startswith("|---"):
            continue
        cells = [c.strip() for c in line.strip().strip("|").split("|")]
        rows.append(cells)
    return rows[1:]  # drop the header


def cpp_str(s):
    return '"' + s.replace("\\", "\\\\").replace('"', '\\"') + '"'


def cpp_raw(s):
    if ')"' in s:
        die("pattern needs another raw delimiter: " + s)
    return 'R"(' + s + ')"'


def main():
    if len(sys.argv) != 2:
        die("usage: python-tables.py DOCUMENT.md")
    text = open(sys.argv[1], encoding="utf-8").read()
    lines = text.split("\n")
    start = next(i for i, l in enumerate(lines) if "`tokenizePython` turns the normalised text" in l)
    lines = lines[start - 6:]

    danger_line = next(l for l in lines if l.startswith("Danger-name set `pyDangerNames`"))
    danger = quoted(danger_line.split(":", 1)[1])

    norm = {}
    for l in lines:
        m = re.match(r"- (octal escape|unicode escape|chr chain|chr call|base64 decode call): `(.*)`$", l)
        if m and m.group(1) not in norm:
            norm[m.group(1)] = m.group(2)
    if len(norm) != 5:
        die("normaliser patterns: %d" % len(norm))
    # The binascii decoder's name is garbled in the source text; a2b_base64 is the one meant.
    norm["base64 decode call"] = norm["base64 decode call"].replace("a]toB", "a2b_base64")

    builtin_rows = table_rows(section(lines, "Builtin call table `pyBuiltinFuncs`", "The analyzer also looks up"))
    builtins = [(quoted(r[0])[0], quoted(r[1])[0], r[2], r[3]) for r in builtin_rows]

    dotted = []
    for r in table_rows(section(lines, "Dotted call table `pyDottedFuncs`", "Dunder table")):
        sig, w, c, names = quoted(r[0])[0], r[1], r[2], quoted(r[3])
        dotted += [(n, sig, w, c) for n in names]

    dunders = [(quoted(r[0])[0], quoted(r[1])[0], r[2], r[3])
               for r in table_rows(section(lines, "Dunder table `pyDunderAttrs`", "Imported module table"))]
    imports = [(quoted(r[0])[0], quoted(r[1])[0], r[2], r[3])
               for r in table_rows(section(lines, "Imported module table `pyImportModules`", "Fixed evidence"))]

    tok = lines[next(i for i, l in enumerate(lines) if "`collectPyTokenEvidence` is the structural heart" in l):]
    prose_line = next(l for l in tok if l.startswith("Prose words ("))
    prose = quoted(prose_line.split(":", 1)[1])
    obf_line = next(l for l in tok if l.startswith("Obfuscation names ("))
    obf = quoted(obf_line.split(":", 1)[1])

    # Pattern evidence: numbered list items "N. "signal", conf, weight: `pattern`".
    def numbered(marker, end):
        out = []
        for l in section(lines, marker, end):
            m = re.match(r'\d+\. "([a-z_0-9]+)", (\d), ([0-9.]+): `([^`]*)`', l)
            if m:
                out.append(m.groups())
        return out

    pickle = numbered("Serialized payloads (`collectPyPickleEvidence`)", "Templates (")
    sandbox = numbered("Sandbox escapes (`collectPySandboxEvidence`)", "Fallback (")
    fallback_sec = section(lines, "Fallback (`collectPyRegexFallback`)", "**Interfaces**")
    fallback = []
    for l in fallback_sec:
        m = re.match(r'\d+\. "([a-z_0-9]+)", (\d), ([0-9.]+): (?:the leftmost non-overlapping matches of )?`([^`]*)`', l)
        if m:
            fallback.append(m.groups())
    ssti_sec = "\n".join(section(lines, "Templates (`collectPySSTIEvidence`)", "Sandbox escapes ("))
    ssti = re.findall(r"`([^`]*[\\{][^`]*)`", ssti_sec)
    ssti = [p for p in ssti if p not in ("pySSTIExprHasDangerous",)]
    if len(ssti) != 5:
        die("template patterns: %d" % len(ssti))
    jinja = re.search(r'"jinja_block_tag", 4, 2.0: `(.*)`', ssti_sec).group(1)

    gate_line = next(i for i, l in enumerate(lines) if l.startswith("Gate pattern (`pyPreFilter`"))
    gate = next(l for l in lines[gate_line + 1:] if l.startswith("`")).strip().strip("`")
    if len(gate) != 1220:
        die("gate pattern length %d" % len(gate))

    details = []
    for r in table_rows(section(lines, "Match detail (`pySignalToMatchDetail`)", "2. A signal that begins")):
        d = quoted(r[0])[0]
        details += [(s, d) for s in quoted(r[1])]

    o = []
    w = o.append
    w("// Generated by scripts/python-tables.py; edit the generator's source, not this file.")
    w('#include "analyzers/python/py_tables.h"')
    w("")
    w("namespace quarn::analyzers {")
    w("")
    w("const std::array<std::string_view, %d> pyDangerNameList = {" % len(danger))
    w("    " + ", ".join(cpp_str(n) for n in danger) + ",")
    w("};")
    w("")

    def rows(name, items):
        w("const std::array<pyNamedFuncClass, %d> %s = {{" % (len(items), name))
        for key, sig, weight, conf in items:
            w("    {%s, {%s, %s, %s}}," % (cpp_str(key), cpp_str(sig), weight, conf))
        w("}};")
        w("")

    rows("pyBuiltinFuncList", builtins)
    rows("pyDottedFuncList", dotted)
    rows("pyDunderAttrList", dunders)
    rows("pyImportModuleList", imports)

    def words(name, items):
        w("const std::array<std::string_view, %d> %s = {" % (len(items), name))
        for i in range(0, len(items), 8):
            w("    " + ", ".join(cpp_str(x) for x in items[i:i + 8]) + ",")
        w("};")
        w("")

    words("pyProseWordList", prose)
    words("pyObfuscationNameList", obf)

    w("const std::array<std::pair<std::string_view, std::string_view>, %d> pyMatchDetailList = {{" % len(details))
    for s, d in details:
        w("    {%s, %s}," % (cpp_str(s), cpp_str(d)))
    w("}};")
    w("")

    w("// Fixed patterns, compiled at start.")
    w("const StartupPattern pyPreFilter(\"py_prefilter\",")
    for i in range(0, len(gate), 100):
        w("    " + cpp_raw(gate[i:i + 100]))
    w(");")
    names = [("pyOctalEscapeRE", "octal escape"), ("pyUnicodeEscapeRE", "unicode escape"),
             ("pyChrChainRE", "chr chain"), ("pyChrCallRE", "chr call"), ("pyBase64CallRE", "base64 decode call")]
    for ident, key in names:
        w("const StartupPattern %s(\"py_%s\", %s);" % (ident, key.replace(" ", "_"), cpp_raw(norm[key])))
    w("")

    def pattern_rows(name, items):
        w("const std::array<pyPatternRule, %d> %s = {{" % (len(items), name))
        for sig, conf, weight, pat in items:
            w("    {%s, %s, %s, {\"py_%s\", %s}}," % (cpp_str(sig), conf, weight, sig, cpp_raw(pat)))
        w("}};")
        w("")

    pattern_rows("pyPicklePatterns", pickle)
    w("const StartupPattern pySSTIPayloadRE(\"py_ssti_payload\", %s);" % cpp_raw(ssti[0]))
    w("const StartupPattern pySSTIExpressionRE(\"py_ssti_expression\", %s);" % cpp_raw(ssti[1]))
    w("const StartupPattern pyJinjaBlockRE(\"py_jinja_block_tag\", %s);" % cpp_raw(jinja))
    w("const StartupPattern pyMakoRE(\"py_mako\", %s);" % cpp_raw(ssti[3]))
    w("const StartupPattern pyFormatFieldDunderRE(\"py_format_field_dunder\", %s);" % cpp_raw(ssti[4]))
    w("")
    pattern_rows("pySandboxPatterns", sandbox)
    concat = fallback[0]
    w("const StartupPattern pyConcatRE(\"py_concat_evasion_function\", %s);" % cpp_raw(concat[3]))
    pattern_rows("pyFallbackPatterns", fallback[1:])
    w("}  // namespace quarn::analyzers")
    print("\n".join(o))


main()
