#!/usr/bin/env python3
"""The fetch a user would write by hand: Python's sqlite3 runs a statement over the database
file and fetchall()s its rows, nothing more (no JSON). The list benchmarks run it in turns with
the program's routes.

    python3 bench/bare_fetch.py tarvik.db

reads one request per line on stdin, {"sql": "...", "params": [...]}, and answers each with one
line on stdout, {"seconds": <execute and fetchall>, "rows": <count>}. An empty line ends it.
"""
import calendar
import json
import sqlite3
import sys
import time


def local_day(stamp):
    # As the program's SQL function: the local calendar day of "YYYY-MM-DD[( |T)HH:MM[:SS[.f]]]
    # [Z|(+|-)HH:MM]" (no offset: UTC), the fraction cut; None for any other text.
    if not isinstance(stamp, str) or len(stamp) < 10:
        return None
    try:
        y, mo, d = int(stamp[0:4]), int(stamp[5:7]), int(stamp[8:10])
        h = mi = s = 0
        rest = stamp[10:]
        if rest[:1] in (" ", "T"):
            h, mi = int(rest[1:3]), int(rest[4:6])
            rest = rest[6:]
            if rest[:1] == ":":
                s = int(rest[1:3])
                rest = rest[3:]
            if rest[:1] == ".":
                i = 1
                while i < len(rest) and rest[i].isdigit():
                    i += 1
                rest = rest[i:]
        offset = 0
        if rest in ("", "Z"):
            pass
        elif rest[:1] in ("+", "-") and len(rest) == 6:
            offset = (int(rest[1:3]) * 60 + int(rest[4:6])) * 60 * (1 if rest[0] == "+" else -1)
        else:
            return None
        t = time.localtime(calendar.timegm((y, mo, d, h, mi, s, 0, 0, 0)) - offset)
        return "%04d-%02d-%02d" % (t.tm_year, t.tm_mon, t.tm_mday)
    except ValueError:
        return None


def main():
    con = sqlite3.connect(sys.argv[1])
    con.create_function("local_day", 1, local_day, deterministic=True)
    for line in sys.stdin:
        line = line.strip()
        if not line:
            break
        req = json.loads(line)
        t0 = time.perf_counter()
        rows = con.execute(req["sql"], req.get("params", [])).fetchall()
        seconds = time.perf_counter() - t0
        sys.stdout.write(json.dumps({"seconds": seconds, "rows": len(rows)}) + "\n")
        sys.stdout.flush()
        del rows


if __name__ == "__main__":
    main()
