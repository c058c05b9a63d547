#!/usr/bin/env python3
"""Builds the parser cross-check corpus: the SQL injection payload templates shipped with
Debian's sqlmap package, filled in and set into a few query contexts, plus benign sentences.
One text per line. Sleep times and loop counts are made tiny: the server folds constant
expressions while preparing, so they would run.

usage: sql-corpus.py [PAYLOAD_DIR] > tests/fixtures/sql/crosscheck_corpus.txt
"""
import glob
import os
import sys
import xml.etree.ElementTree as ET

FILL = {
    "[RANDNUM]": "4821", "[RANDNUM1]": "7390", "[RANDNUM2]": "1177", "[RANDNUM3]": "2604",
    "[RANDNUM4]": "9931", "[RANDNUM5]": "3318", "[RANDSTR]": "kqzv", "[SLEEPTIME]": "0",
    "[DELIMITER_START]": "qvbzq", "[DELIMITER_STOP]": "qkvqq", "[INFERENCE]": "4821=4821",
    "[QUERY]": "SELECT 5", "[ORIGVALUE]": "1", "[GENERIC_SQL_COMMENT]": "-- -", "[DELAYED]": "5",
    "[UNION]": "UNION ALL SELECT NULL", "[CHAR]": "NULL", "[COLSTART]": "", "[COLSTOP]": "",
    "[SPACE_REPLACE]": " ", "[DOLLAR_REPLACE]": "$", "[AT_REPLACE]": "@", "[HASH_REPLACE]": "#",
}

BENIGN = [
    "hello world", "John Smith", "O'Brien", "rock & roll", "1+1=2", "what's new?", "fish and chips",
    "select your plan below", "drop me a line", "update: shipping delayed", "from here to there",
    "where is my order", "insert coin", "union station", "delete my account please", "or else",
    "SELECT name FROM products WHERE id = 5", "select id, title from posts order by created desc limit 20",
    "SELECT COUNT(*) FROM orders WHERE status = 'paid'", "UPDATE carts SET qty = 2 WHERE id = 9",
    "INSERT INTO notes (body) VALUES ('remember the milk')", "DELETE FROM sessions WHERE expires < NOW()",
    "price >= 10 and price <= 20", "a=1&b=2", "user@example.com", "/api/v1/items?id=3",
    "SELECT", "select * from", "It's 5 o'clock", "C:\\Windows\\System32", "2026-12-17",
    "3.14159", "-42", "+1 (555) 010-0199", "#hashtag", "-- dashes --", "/* not a comment",
    "I'd like to select a new phone; thanks", "Tom & Jerry; Bugs Bunny", "SELECT 1", "SELECT 'a' 'b'",
    "SHOW TABLES", "set the table", "begin again", "commit to it", "DESC", "EXPLAIN this to me",
    "CALL me maybe", "DO it now", "USE the force", "values matter", "(1, 2, 3)", "x IN (1,2)",
    "SELECT * FROM t WHERE a LIKE '%shoes%'", "select 1 from dual where 1", "WITH a AS (SELECT 1) SELECT * FROM a",
]


def texts_of(test):
    dbms = test.findtext("details/dbms") or ""
    payload = test.findtext("request/payload") or ""
    comment = test.findtext("request/comment") or ""
    vector = test.findtext("vector") or ""
    return dbms, [p for p in (payload, vector) if p.strip()], comment


def fill(text):
    for k, v in FILL.items():
        text = text.replace(k, v)
    # MariaDB folds constant expressions while preparing, so heavy loops would really run
    text = text.replace("5000000", "5")
    return " ".join(text.split())


def main():
    folder = sys.argv[1] if len(sys.argv) > 1 else "/usr/share/sqlmap/data/xml/payloads"
    out = []
    seen = set()

    def add(t):
        t = t.strip()
        if t and t not in seen:
            seen.add(t)
            out.append(t)

    for path in sorted(glob.glob(os.path.join(folder, "*.xml"))):
        root = ET.parse(path).getroot()
        for test in root.iter("test"):
            dbms, parts, comment = texts_of(test)
            for p in parts:
                p = fill(p)
                c = fill(comment)
                add(p + c)
                if p.startswith(","):
                    add("SELECT * FROM t ORDER BY 1" + p)
                elif p.startswith(";"):
                    add("SELECT * FROM t WHERE id=1" + p + c)
                elif p.startswith("("):
                    add("SELECT " + p)
                    add("SELECT * FROM t WHERE id=" + p)
                else:
                    add("SELECT * FROM t WHERE id=1 " + p + " " + c)
                    add("SELECT * FROM t WHERE id='1' " + p + " " + c)
    for b in BENIGN:
        add(b)
    sys.stdout.write("\n".join(out) + "\n")


if __name__ == "__main__":
    main()
