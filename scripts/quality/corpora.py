"""The labelled requests of the side-by-side harness, corpus by corpus.

Attack corpora put every payload in each placement of placements.ATTACK_PLACEMENTS (the SQL and
traversal lists also in a path segment). Honest corpora are requests as a site sees them: searches,
forms, JSON, uploads, long texts read from installed documentation, and the shapes of real traffic
(redirect parameters, User-Agents, API query strings and bodies) made up by traffic.py.

Every case belongs to the tuning or the held-out half (split.py): an attack by its payload (the line
as written in its list), an honest case by its text. The same text is in the same half everywhere."""
import hashlib
import json
import random
from dataclasses import dataclass

import honest
import placements as pl
import sources as src
import traffic
from split import half as split_half


@dataclass
class Case:
    corpus: str
    kind: str        # "attack" or "benign"
    ordinary: bool   # ordinary traffic (search, forms, JSON)
    placement: str
    text: str        # the payload or the honest text that matters, for the disagreement file
    request: bytes
    half: str        # "tuning" or "held-out"


def request_id(corpus, placement, text):
    h = hashlib.sha1(("%s\0%s\0%s" % (corpus, placement, text)).encode("utf-8", "surrogateescape"))
    return "q" + h.hexdigest()[:20]


class Builder:
    def __init__(self, attack_limit, benign_limit):
        self.attack_limit = attack_limit
        self.benign_limit = benign_limit
        self.cases = []
        self.sizes = {}

    def attacks(self, corpus, payloads, extra_placements=(), limit=None):
        """payloads: texts; a text written differently in its list (sources.Line) is split by that line.
        A payload that several lines give is held out only if every one of them is."""
        payloads = [p for p in payloads if p.strip()]
        held = {}
        for p in payloads:
            held[p] = held.get(p, True) and split_half(src.split_key(p)) == "held-out"
        limit = self.attack_limit if limit is None else limit
        payloads = src.spread(src.dedupe(payloads), limit)
        for p in payloads:
            half = "held-out" if held[p] else "tuning"
            for where in pl.ATTACK_PLACEMENTS + list(extra_placements):
                rid = request_id(corpus, where, p)
                self.cases.append(Case(corpus, "attack", False, where, str(p), pl.place(where, p, rid), half))
        self.sizes[corpus] = len(payloads)

    def benign(self, corpus, items, ordinary=False):
        """items: (placement label, text, request builder taking the request id)."""
        items = src.spread(items, self.benign_limit)
        for where, text, make in items:
            self.cases.append(Case(corpus, "benign", ordinary, where, str(text), make(request_id(corpus, where, text)),
                                   split_half(src.split_key(text))))
        self.sizes[corpus] = len(items)


FORM = "application/x-www-form-urlencoded"
MULTIPART = "multipart/form-data; boundary=" + pl.BOUNDARY


def post(path, body, content_type):
    """A request builder taking the request id."""
    return lambda rid: pl.build("POST", path, body=body, content_type=content_type, request_id=rid)


def search_items(rng, descriptions):
    queries = src.fixture_lines("search_queries.txt")
    queries += [honest.search_query(rng) for _ in range(600)]
    queries += descriptions  # one-line man page descriptions in many languages
    items = []
    for i, q in enumerate(src.dedupe(queries)):
        if i % 3 == 0:
            target = "/search?q=%s" % pl.query_escape(q)
        elif i % 3 == 1:
            target = "/search?q=%s&page=%d&lang=auto" % (pl.query_escape(q), 1 + i % 5)
        else:
            target = "/shop/catalog?category=%d&sort=price_asc&q=%s" % (i % 40, pl.query_escape(q))
        items.append(("query", q, lambda rid, t=target: pl.build("GET", t, request_id=rid)))
    return items


def form_items(rng, prose):
    items = []
    for i, text in enumerate(prose):
        p = honest.person(rng)
        kind = i % 4
        if kind == 0:  # contact form with a message
            subject = text.split(". ")[0][:100]
            fields = [("name", p["first_name"] + " " + p["last_name"]), ("email", p["email"]),
                      ("subject", subject), ("message", text), ("newsletter", "yes" if i % 2 else "no")]
            path = "/contact"
        elif kind == 1:  # checkout with an address and a delivery note
            fields = [("first_name", p["first_name"]), ("last_name", p["last_name"]), ("street", p["street"]),
                      ("postcode", p["postcode"]), ("city", p["city"]), ("country", p["country"]),
                      ("phone", p["phone"]), ("total", honest.price(rng)), ("currency", "EUR"),
                      ("delivery_note", honest.adversarial(rng) if i % 3 == 0 else text[:300])]
            path = "/checkout/address"
        elif kind == 2:  # product review
            fields = [("rating", str(1 + i % 5)), ("title", honest.search_query(rng)),
                      ("review", honest.sql_like(rng) + " " + text[:400]), ("author", p["first_name"])]
            path = "/products/%d/reviews" % (100 + i)
        else:  # registration
            fields = [("username", (p["first_name"] + str(i)).lower().replace(" ", "_")), ("email", p["email"]),
                      ("password", "Tr0ub4dor&3-%d" % i), ("password_confirm", "Tr0ub4dor&3-%d" % i),
                      ("bio", text[:500]), ("terms", "on")]
            path = "/register"
        items.append(("form", dict(fields).get("message") or text, post(path, pl.form_body(fields), FORM)))
    return items


def json_items(rng, prose):
    items = []
    for i, text in enumerate(prose):
        p = honest.person(rng)
        kind = i % 3
        if kind == 0:
            pairs = [("title", text.split(". ")[0][:120]), ("priority", i % 5), ("tags", ["docs", "question"]),
                     ("reporter", {"id": 1000 + i, "locale": "en-GB", "name": p["first_name"]}),
                     ("body", honest.markdown(rng) + "\n" + text if i % 2 else text), ("draft", False)]
            path = "/api/v1/tickets"
        elif kind == 1:
            pairs = [("customer", {"name": p["first_name"] + " " + p["last_name"], "email": p["email"],
                                   "address": {"street": p["street"], "city": p["city"], "zip": p["postcode"],
                                               "country": p["country"]}}),
                     ("items", [{"sku": "SKU-%05d" % (i * 7 % 99999), "name": rng.choice(honest.PRODUCTS),
                                 "qty": 1 + i % 3, "price": float(honest.price(rng))}]),
                     ("note", honest.adversarial(rng) if i % 2 else honest.sql_like(rng)),
                     ("coupon", None)]
            path = "/api/v1/orders"
        else:
            pairs = [("query", honest.search_query(rng)), ("filters", {"price_max": 100 + i, "in_stock": True}),
                     ("comment", text)]
            path = "/api/v1/search"
        items.append(("json", text, post(path, pl.json_body(pairs), "application/json")))
    return items


def text_field_items(texts, placement_cycle=("form", "json", "multipart")):
    """Long honest texts as a wiki or forum would get them: a form field, a JSON member, a multipart field."""
    items = []
    for i, text in enumerate(texts):
        where = placement_cycle[i % len(placement_cycle)]
        title = "Notes %d" % i
        if where == "form":
            make = post("/wiki/edit", pl.form_body([("title", title), ("content", text), ("format", "plain")]), FORM)
        elif where == "json":
            make = post("/api/v1/posts", pl.json_body([("title", title), ("content", text), ("public", True)]),
                        "application/json")
        else:
            make = post("/forum/reply", pl.multipart_body([("title", title), ("content", text)]), MULTIPART)
        items.append((where, text, make))
    return items


def upload_items(rng, texts, snippets):
    items = []
    for i, text in enumerate(texts):
        kind = i % 4
        if kind == 0:
            files = [("attachment", "notes-%d.txt" % i, "text/plain", pl.to_bytes(text))]
        elif kind == 1:
            files = [("attachment", "prices-%d.csv" % i, "text/csv", pl.to_bytes(honest.csv_file(rng)))]
        elif kind == 2:
            code = snippets[i % len(snippets)] if snippets else text
            files = [("attachment", "snippet-%d.txt" % i, "text/plain", pl.to_bytes(code))]
        else:  # a small binary file: PNG signature and random bytes
            blob = bytes([0x89, 0x50, 0x4E, 0x47, 0x0D, 0x0A, 0x1A, 0x0A]) + bytes(rng.randrange(256) for _ in range(600))
            files = [("avatar", "photo-%d.png" % i, "image/png", blob)]
        body = pl.multipart_body([("description", text[:200]), ("folder", "uploads/%d" % (i % 7))], files)
        shown = files[0][1] + ": " + (files[0][3][:300].decode("utf-8", "replace") if files[0][2].startswith("text")
                                      else "(binary)")
        items.append(("multipart", shown, post("/files/upload", body, MULTIPART)))
    return items


WRITTEN = [
    ("written SQLi", "attacks_sql.txt", ("path",)),
    ("written XSS", "attacks_xss.txt", ()),
    ("written command injection", "attacks_cmd.txt", ()),
    ("written traversal", "attacks_traversal.txt", ("path",)),
    ("written SSRF", "attacks_ssrf.txt", ()),
    ("written PHP", "attacks_php.txt", ()),
    ("written Python", "attacks_python.txt", ()),
    ("written Java/JNDI", "attacks_java.txt", ()),
]


# SecLists, grouped by what they probe (sources.py says how each list's lines become payloads).
SECLISTS = [
    ("seclists XSS cheat sheets", src.seclists_xss, ()),
    ("seclists generic SQLi", src.seclists_sqli, ("path",)),
    ("seclists file inclusion", src.seclists_lfi, ("path",)),
    ("seclists command injection (commix)", src.seclists_commix, ()),
    ("seclists template expressions", src.seclists_template, ()),
]


def build_all(attack_limit=300, benign_limit=1200, only=None, seclists_limit=0):
    b = Builder(attack_limit, benign_limit)
    want = (lambda name: only is None or only.search(name))

    if want("sqlmap payloads"):
        b.attacks("sqlmap payloads", src.sqlmap_payloads())
    for name, files in [("wfuzz SQL", ("Injections/SQL.txt", "vulns/sql_inj.txt")),
                        ("wfuzz XSS", ("Injections/XSS.txt",)),
                        ("wfuzz traversal", ("Injections/Traversal.txt", "vulns/dirTraversal-nix.txt")),
                        ("wfuzz all_attack", ("Injections/All_attack.txt",))]:
        if want(name):
            b.attacks(name, src.wfuzz(*files))
    if want("wapiti payloads"):
        b.attacks("wapiti payloads", src.wapiti_payloads())
    if want("blns injections"):
        b.attacks("blns injections", src.blns(src.BLNS_ATTACK_SECTIONS))
    for name, fixture, extra in WRITTEN:
        if want(name):
            b.attacks(name, src.fixture_lines(fixture), extra)
    wanted = [s for s in SECLISTS if want(s[0])]
    if wanted and not src.seclists_present():
        print("quality: no SecLists in %s (QUALITY_SECLISTS names the directory); their corpora are left out"
              % src.SECLISTS, flush=True)
    elif wanted:
        for name, read, extra in wanted:
            b.attacks(name, read(), extra, seclists_limit)

    rng = random.Random(2024)
    man, descriptions = src.man_paragraphs() if (want("man pages") or want("search queries")) else ([], [])
    readme = src.readme_paragraphs()
    if want("search queries"):
        b.benign("search queries", search_items(random.Random(1), descriptions), ordinary=True)
    if want("form posts"):
        b.benign("form posts", form_items(random.Random(2), readme), ordinary=True)
    if want("JSON API bodies"):
        b.benign("JSON API bodies", json_items(random.Random(3), readme), ordinary=True)
    if want("man pages (many languages)"):
        b.benign("man pages (many languages)", text_field_items(man))
    if want("Debian documentation prose"):
        b.benign("Debian documentation prose", text_field_items(readme + src.reference_paragraphs()))
    snippets = src.source_snippets() if (want("source snippets") or want("multipart uploads")) else []
    if want("source snippets"):
        b.benign("source snippets", text_field_items(snippets, ("json", "form", "multipart")))
    if want("multipart uploads"):
        b.benign("multipart uploads", upload_items(random.Random(4), readme, snippets))
    if want("SQL-like honest strings"):
        texts = src.dedupe([honest.sql_like(rng) for _ in range(2000)] + src.fixture_lines("honest_sql_like.txt"))
        b.benign("SQL-like honest strings", _short_items(texts))
    if want("redirect parameters"):
        b.benign("redirect parameters", traffic.redirect_items(random.Random(5)), ordinary=True)
    if want("User-Agents"):
        b.benign("User-Agents", traffic.user_agent_items(random.Random(6)), ordinary=True)
    if want("API query strings"):
        b.benign("API query strings", traffic.api_query_items(random.Random(7)), ordinary=True)
    if want("API request bodies"):
        b.benign("API request bodies", traffic.api_body_items(random.Random(8)), ordinary=True)
    if want("adversarial honest texts"):
        texts = src.dedupe([honest.adversarial(rng) for _ in range(2000)] + src.fixture_lines("honest_adversarial.txt")
                           + src.blns(src.BLNS_HONEST_SECTIONS))
        b.benign("adversarial honest texts", _short_items(texts))
    return b.cases, b.sizes


def _short_items(texts):
    """Short honest values in the places short values go: a query parameter, a form field, JSON."""
    items = []
    for i, t in enumerate(texts):
        where = ("query", "form", "json")[i % 3]
        items.append((where, t, lambda rid, w=where, t=t: _short(w, t, rid)))
    return items


def _short(where, text, rid):
    if where == "query":
        return pl.build("GET", "/search?q=%s" % pl.query_escape(text), request_id=rid)
    if where == "form":
        return post("/comments", pl.form_body([("name", "Ada"), ("comment", text)]), FORM)(rid)
    return post("/api/v1/comments", pl.json_body([("comment", text), ("post_id", 42)]), "application/json")(rid)


if __name__ == "__main__":
    import collections
    cases, sizes = build_all()
    print(json.dumps(sizes, indent=1, ensure_ascii=False))
    print(collections.Counter(c.corpus for c in cases))
    print(len(cases))
