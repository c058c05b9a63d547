#!/usr/bin/env python3
"""The tuning / held-out split of make quality. A text (an attack list's line as written, a generated
payload, an honest text) is held out iff the first byte of a fixed hash of it is odd, so the same
text falls in the same half in every corpus, placement and run.

   split.py tuning FILE...     the tuning half of the lines (study these)
   split.py held-out FILE...   the held-out half (judge a change by its rates, never read these)"""
import hashlib
import sys

SALT = b"quarn-quality-split\0"


def held_out(text):
    return hashlib.sha256(SALT + text.encode("utf-8", "surrogateescape")).digest()[0] & 1 == 1


def half(text):
    return "held-out" if held_out(text) else "tuning"


if __name__ == "__main__":
    if len(sys.argv) < 3 or sys.argv[1] not in ("tuning", "held-out"):
        sys.exit(__doc__)
    want_held = sys.argv[1] == "held-out"
    sys.stdout.reconfigure(errors="surrogateescape")
    for path in sys.argv[2:]:
        with open(path, encoding="utf-8", errors="surrogateescape") as f:
            for line in f:
                line = line.rstrip("\n")
                if line.strip() and held_out(line) == want_held:
                    print(line)
