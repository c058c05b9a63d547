#!/usr/bin/env python3
"""Side-by-side detection quality: the same request bytes to quarn's inline proxy and to nginx with
ModSecurity and the Core Rule Set (403 = blocked). Writes a markdown table of block rates per
corpus (and per placement for the attack corpora) and the cases where the two disagree.

Started by scripts/quality/run, which brings both up; see that script for the knobs."""
import argparse
import concurrent.futures
import hashlib
import html
import json
import os
import re
import socket
import sys
import time

import corpora


def exchange(port, data, timeout=30.0):
    """Sends one request on its own connection and reads the answer to the end."""
    try:
        with socket.create_connection(("127.0.0.1", port), timeout=timeout) as s:
            try:
                s.sendall(data)
            except (BrokenPipeError, ConnectionResetError):
                pass  # the server may answer (413, 400) before the body is read
            chunks = []
            while True:
                try:
                    b = s.recv(65536)
                except ConnectionResetError:
                    break
                if not b:
                    break
                chunks.append(b)
    except OSError as e:
        return 0, str(e).encode()
    resp = b"".join(chunks)
    m = re.match(rb"HTTP/1\.[01] (\d{3})", resp)
    return (int(m.group(1)) if m else 0), resp


def quarn_reason(resp):
    """What quarn's block page says about the verdict: detection method and match detail."""
    body = resp.decode("utf-8", "replace")
    method = re.search(r"Detection Method</th><td>(.*?)</td>", body)
    detail = re.search(r"Match Detail</th><td><code>(.*?)</code>", body)
    parts = [html.unescape(m.group(1)) for m in (method, detail) if m and m.group(1)]
    return " ".join(parts)


def audit_rules(path):
    """Rule ids per request id from ModSecurity's JSON audit log (one entry a line)."""
    rules = {}
    if not path or not os.path.exists(path):
        return rules
    with open(path, "rb") as f:
        for line in f:
            try:
                entry = json.loads(line)
            except ValueError:
                continue
            tx = entry.get("transaction", {})
            headers = tx.get("request", {}).get("headers", {})
            rid = next((v for k, v in headers.items() if k.lower() == "x-request-id"), None)
            if not rid:
                continue
            ids = sorted({m.get("details", {}).get("ruleId", "") for m in tx.get("messages", [])} - {""})
            rules[rid] = " ".join(i for i in ids if not i.startswith("949") and not i.startswith("980"))
    return rules


class Cache:
    """The incumbent's answers keyed by the request bytes, for one CRS and set-up fingerprint."""

    def __init__(self, path, fingerprint, fresh):
        self.path, self.fingerprint, self.entries = path, fingerprint, {}
        if path and not fresh and os.path.exists(path):
            try:
                with open(path) as f:
                    data = json.load(f)
                if data.get("fingerprint") == fingerprint:
                    self.entries = data.get("entries", {})
            except ValueError:
                pass

    @staticmethod
    def key(request):
        return hashlib.sha256(request).hexdigest()

    def save(self):
        if not self.path:
            return
        tmp = self.path + ".tmp"
        with open(tmp, "w") as f:
            json.dump({"fingerprint": self.fingerprint, "entries": self.entries}, f)
        os.replace(tmp, self.path)


def pct(n, d):
    return 100.0 * n / d if d else 0.0


def fmt(x):
    return "%.2f %%" % x if x < 10 else "%.1f %%" % x


def escape_cell(s, limit=400):
    s = s.encode("unicode_escape", "backslashreplace").decode("ascii") if any(
        ord(c) < 0x20 or 0xDC80 <= ord(c) <= 0xDCFF for c in s) else s
    s = s.replace("\t", "\\t")
    return s if len(s) <= limit else s[:limit] + "..."


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--quarn-port", type=int, required=True)
    ap.add_argument("--nginx-port", type=int, required=True)
    ap.add_argument("--audit-log", default="")
    ap.add_argument("--out", required=True)
    ap.add_argument("--fingerprint", default="")
    ap.add_argument("--conns", type=int, default=int(os.environ.get("QUALITY_CONNS", "12")))
    ap.add_argument("--attack-limit", type=int, default=int(os.environ.get("QUALITY_ATTACK_LIMIT", "300")))
    ap.add_argument("--benign-limit", type=int, default=int(os.environ.get("QUALITY_BENIGN_LIMIT", "1200")))
    ap.add_argument("--seclists-limit", type=int, default=int(os.environ.get("QUALITY_SECLISTS_LIMIT", "0")))
    ap.add_argument("--only", default=os.environ.get("QUALITY_ONLY", ""))
    ap.add_argument("--fresh", action="store_true", default=os.environ.get("QUALITY_FRESH", "") == "1")
    args = ap.parse_args()

    os.makedirs(args.out, exist_ok=True)
    only = re.compile(args.only, re.I) if args.only else None
    t0 = time.time()
    cases, sizes = corpora.build_all(args.attack_limit, args.benign_limit, only, args.seclists_limit)
    print("quality: %d requests in %d corpora (built in %.1f s)" % (len(cases), len(sizes), time.time() - t0),
          flush=True)

    cache = Cache(os.path.join(args.out, "incumbent-cache.json"), args.fingerprint, args.fresh)
    results = [None] * len(cases)

    def judge(i):
        c = cases[i]
        q_status, q_resp = exchange(args.quarn_port, c.request)
        key = Cache.key(c.request)
        cached = cache.entries.get(key)
        if cached is None:
            n_status, _ = exchange(args.nginx_port, c.request)
            cached = [n_status, ""]
        return i, q_status, quarn_reason(q_resp) if q_status == 403 else "", key, cached

    t0 = time.time()
    done = 0
    with concurrent.futures.ThreadPoolExecutor(max_workers=args.conns) as pool:
        for i, q_status, q_reason, key, n in pool.map(judge, range(len(cases))):
            results[i] = (q_status, q_reason, n[0], n[1])
            cache.entries.setdefault(key, n)
            done += 1
            if done % 2000 == 0:
                print("quality: %d/%d (%.0f req/s)" % (done, len(cases), done / (time.time() - t0)), flush=True)
    print("quality: judged in %.1f s" % (time.time() - t0), flush=True)

    # The incumbent's rule ids, for the cases it blocked on this run (cached ones keep theirs).
    time.sleep(0.5)
    rules = audit_rules(args.audit_log)
    for i, c in enumerate(cases):
        q_status, q_reason, n_status, n_rules = results[i]
        if n_status == 403 and not n_rules:
            rid = corpora.request_id(c.corpus, c.placement, c.text)
            n_rules = rules.get(rid, "")
            results[i] = (q_status, q_reason, n_status, n_rules)
            cache.entries[Cache.key(c.request)] = [n_status, n_rules]
    cache.save()
    write_reports(args.out, cases, results, sizes)


HALVES = ("tuning", "held-out")
ORDINARY_LIMIT = 0.3  # per cent of ordinary requests quarn may block


def goal(kind, ordinary, q, n):
    """Judged on the held-out half: attacks at or above the incumbent; honest traffic at or below half
    the incumbent's rate, and ordinary traffic also at most ORDINARY_LIMIT. Says which part fails."""
    if kind == "attack":
        return "yes" if q >= n else "no"
    missed = [why for why, bad in (("above ½ incumbent", q > n / 2),
                                   ("above %.1f %%" % ORDINARY_LIMIT, ordinary and q > ORDINARY_LIMIT)) if bad]
    return "no (%s)" % ", ".join(missed) if missed else "yes"


def write_reports(out, cases, results, sizes):
    # tally[corpus][half] = [payloads or texts, requests, quarn blocks, incumbent blocks]
    order, kinds, tally, by_place, other, texts = [], {}, {}, {}, {}, {}
    for c, (q, _, n, _) in zip(cases, results):
        if c.corpus not in tally:
            order.append(c.corpus)
            kinds[c.corpus] = (c.kind, c.ordinary)
            tally[c.corpus] = {h: [0, 0, 0, 0] for h in HALVES}
        t = tally[c.corpus][c.half]
        texts.setdefault((c.corpus, c.half), set()).add(c.text)
        t[1] += 1
        t[2] += q == 403
        t[3] += n == 403
        if c.kind == "attack":
            p = by_place.setdefault((c.corpus, c.half, c.placement), [0, 0, 0])
            p[0] += 1
            p[1] += q == 403
            p[2] += n == 403
        for who, status in (("quarn", q), ("incumbent", n)):
            if status not in (200, 403):
                other.setdefault((c.corpus, who, status), 0)
                other[(c.corpus, who, status)] += 1
    for (name, h), s in texts.items():
        tally[name][h][0] = len(s)

    lines = [
        "Every corpus is split by a fixed hash of each payload or honest text (scripts/quality/split.py) into a",
        "tuning half, to study, and a held-out half, to judge by. The goal is judged on the held-out half:",
        "attacks at or above the incumbent; honest corpora at or below half the incumbent's rate; ordinary",
        "traffic also at most %.1f %%. Cases are distinct payloads or texts; an attack is sent in every placement." % ORDINARY_LIMIT,
        "",
        "| corpus | kind | cases tuning / held-out | requests tuning / held-out | incumbent tuning | quarn tuning "
        "| incumbent held-out | quarn held-out | goal met (held-out) |",
        "|---|---|---|---|---|---|---|---|---|"]

    def row(name, label, halves):
        cells = []
        for h in HALVES:
            _, total, qb, nb = halves[h]
            cells.append((pct(nb, total), pct(qb, total)))
        return cells

    ordinary_sum = {h: [0, 0, 0, 0] for h in HALVES}
    for name in order:
        kind, ordinary = kinds[name]
        halves = tally[name]
        (nt, qt), (nh, qh) = row(name, kind, halves)
        met = goal(kind, ordinary, qh, nh) if halves["held-out"][1] else "-"
        label = "benign (ordinary)" if ordinary else kind
        lines.append("| %s | %s | %d / %d | %d / %d | %s | %s | %s | %s | %s |" % (
            name, label, halves["tuning"][0], halves["held-out"][0], halves["tuning"][1], halves["held-out"][1],
            fmt(nt), fmt(qt), fmt(nh), fmt(qh), met))
        if ordinary:
            for h in HALVES:
                ordinary_sum[h] = [a + b for a, b in zip(ordinary_sum[h], halves[h])]
    if ordinary_sum["held-out"][1]:
        (nt, qt), (nh, qh) = row("", "", ordinary_sum)
        lines.append("| **all ordinary traffic** | benign (ordinary) | %d / %d | %d / %d | %s | %s | %s | %s | %s |" % (
            ordinary_sum["tuning"][0], ordinary_sum["held-out"][0], ordinary_sum["tuning"][1],
            ordinary_sum["held-out"][1], fmt(nt), fmt(qt), fmt(nh), fmt(qh),
            goal("benign", True, qh, nh)))

    places = sorted({p for (_, _, p) in by_place}, key=lambda p: corpora.pl.ATTACK_PLACEMENTS.index(p)
                    if p in corpora.pl.ATTACK_PLACEMENTS else 99)
    lines += ["", "Attacks by placement, per half (incumbent / quarn, per cent):", "",
              "| corpus | half | " + " | ".join(places) + " |", "|---|---|" + "---|" * len(places)]
    for name in order:
        if kinds[name][0] != "attack":
            continue
        for h in HALVES:
            cells = []
            for p in places:
                v = by_place.get((name, h, p))
                cells.append("%.0f / %.0f" % (pct(v[2], v[0]), pct(v[1], v[0])) if v else "")
            lines.append("| %s | %s | %s |" % (name, h, " | ".join(cells)))
    if other:
        lines += ["", "Answers other than 200 and 403 (not counted as blocks):", ""]
        for (name, who, status), n in sorted(other.items()):
            lines.append("- %s, %s: HTTP %s x %d" % (name, who, status or "none (connection failed)", n))
    table = "\n".join(lines) + "\n"
    with open(os.path.join(out, "quality.md"), "w") as f:
        f.write(table)
    print()
    print(table)

    header = "corpus\tkind\thalf\tplacement\tquarn\tincumbent\ttext\n"
    rows, verdicts = [], []
    for c, (q, q_reason, n, n_rules) in zip(cases, results):
        row_ = (c.corpus, c.kind, c.half, c.placement, "block " + q_reason if q == 403 else "pass (%d)" % q,
                "block " + n_rules if n == 403 else "pass (%d)" % n, escape_cell(c.text))
        verdicts.append(row_)
        if (q == 403) != (n == 403):
            rows.append(row_)
    rows.sort()
    # Every verdict, in corpus order, so a false block both sides share can be looked up too.
    for name, table_rows in (("verdicts.tsv", verdicts), ("disagreements.tsv", rows)):
        with open(os.path.join(out, name), "w") as f:
            f.write(header)
            for r in table_rows:
                f.write("\t".join(r) + "\n")
    print("quality: %d disagreements (%d in the tuning half) in %s" % (
        len(rows), sum(r[2] == "tuning" for r in rows), os.path.join(out, "disagreements.tsv")))


if __name__ == "__main__":
    sys.exit(main())
