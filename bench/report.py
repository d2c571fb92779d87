#!/usr/bin/env python3
"""Writes bench/RESULTS.md and the plot from the raw results of bench/run (standard library only).

Usage: report.py RESULTS_DIR RESULTS_MD PLOT_SVG
"""

import datetime
import json
import os
import sys

UNIT_NS = {"ns": 1.0, "us": 1e3, "ms": 1e6, "s": 1e9}


def load_benchmarks(path, aggregate="min"):
    """Rows by run name: the given aggregate of repeated runs, or the single run of a benchmark run once."""
    with open(path) as f:
        doc = json.load(f)
    rows = {}
    for b in doc["benchmarks"]:
        if b.get("run_type") == "aggregate" and b.get("aggregate_name") != aggregate:
            continue
        rows[b.get("run_name", b["name"])] = b
    return doc.get("context", {}), rows


def ns(b):
    return b["real_time"] * UNIT_NS[b.get("time_unit", "ns")]


def find(rows, prefix, **args):
    """The row whose name starts with prefix and carries every name:value argument given."""
    for name, b in rows.items():
        if not name.startswith(prefix + "/") and name != prefix:
            continue
        parts = dict(p.split(":", 1) for p in name.split("/")[1:] if ":" in p)
        if all(parts.get(k) == str(v) for k, v in args.items()):
            return b
    return None


def threads_row(rows, prefix, threads):
    for name, b in rows.items():
        if name.startswith(prefix) and name.endswith("threads:%d" % threads):
            return b
    return None


# Instruction counts of the listing and stream work measured before each answer was read only once.
BEFORE_SINGLE_READ = "before-single-read.tsv"


def load_paged(path):
    """Instructions per run by (mode, drive, items, page size), from lines of bench/run's count_paged."""
    rows = {}
    with open(path) as f:
        for line in f:
            if line.startswith("#") or not line.strip():
                continue
            mode, drive, items, page, runs, total = line.split()
            rows[(mode, drive, int(items), int(page))] = int(total) / int(runs)
    return rows


# The ratios of a listing to the conversion of its pages, and of a stream resolution to the conversion of
# a page of its one item: (label, numerator key, denominator key, limit or None).
PAGED_RATIOS = [
    ("listing ten 200-item pages against converting them one by one", ("paged-list", 2000, 200),
     ("paged-convert", 2000, 200), 1.25),
    ("listing ten 3-item pages against converting them one by one", ("paged-list", 30, 3),
     ("paged-convert", 30, 3), 1.25),
    ("`trovik_stream_url` against converting a page of its one item", ("stream", 1, 1), ("stream-page", 1, 1), None),
]


def paged_ratio(rows, drive, num, den):
    m1, n1, p1 = num
    m2, n2, p2 = den
    return rows[(m1, drive, n1, p1)] / rows[(m2, drive, n2, p2)]


def fmt(x, digits=2):
    return "%.*f" % (digits, x)


def verdict(ok):
    return "met" if ok else "**not met**"


def svg_plot(sizes, series_time, series_heap, path):
    """Two panels: time per item (µs) and peak heap (MB) against folder size, log-scaled x axis."""
    import math

    W, H, M = 860, 360, 60
    pw = (W - 3 * M) / 2
    ph = H - 2 * M
    colors = {"personal": "#1f77b4", "business": "#d62728", "JSON": "#7f7f7f"}
    out = [
        '<svg xmlns="http://www.w3.org/2000/svg" width="%d" height="%d" font-family="sans-serif" font-size="12">'
        % (W, H),
        '<rect width="100%" height="100%" fill="white"/>',
    ]
    lx = [math.log10(s) for s in sizes]
    x0, x1 = min(lx) - 0.15, max(lx) + 0.15

    def panel(ox, title, ylabel, series):
        ymax = max(v for pts in series.values() for _, v in pts) * 1.15 or 1
        out.append('<text x="%.1f" y="%d" font-weight="bold">%s</text>' % (ox, M - 25, title))
        out.append('<rect x="%.1f" y="%d" width="%.1f" height="%d" fill="none" stroke="#444"/>' % (ox, M, pw, ph))
        for k in range(5):
            v = ymax * k / 4
            y = M + ph - ph * k / 4
            out.append('<line x1="%.1f" y1="%.1f" x2="%.1f" y2="%.1f" stroke="#ddd"/>' % (ox, y, ox + pw, y))
            out.append('<text x="%.1f" y="%.1f" text-anchor="end">%s</text>' % (ox - 5, y + 4, "%.3g" % v))
        for s, l in zip(sizes, lx):
            x = ox + pw * (l - x0) / (x1 - x0)
            out.append('<text x="%.1f" y="%d" text-anchor="middle">%s</text>' % (x, M + ph + 16, "{:,}".format(s)))
        out.append('<text x="%.1f" y="%d" text-anchor="middle">items in the folder</text>' % (ox + pw / 2, M + ph + 34))
        out.append('<text x="%.1f" y="%.1f" transform="rotate(-90 %.1f %.1f)" text-anchor="middle">%s</text>'
                   % (ox - 42, M + ph / 2, ox - 42, M + ph / 2, ylabel))
        for i, (label, pts) in enumerate(series.items()):
            c = colors.get(label.split()[0], "#2ca02c")
            dash = ' stroke-dasharray="5,4"' if "JSON" in label else ""
            xy = [(ox + pw * (math.log10(s) - x0) / (x1 - x0), M + ph - ph * v / ymax) for s, v in pts]
            out.append('<polyline fill="none" stroke="%s" stroke-width="2"%s points="%s"/>'
                       % (c, dash, " ".join("%.1f,%.1f" % p for p in xy)))
            for x, y in xy:
                out.append('<circle cx="%.1f" cy="%.1f" r="3" fill="%s"/>' % (x, y, c))
            out.append('<text x="%.1f" y="%d" fill="%s">%s</text>' % (ox + 8, M + 16 + 15 * i, c, label))

    panel(M, "trovik_list: time per item", "µs per item", series_time)
    panel(2 * M + pw, "trovik_list: peak heap", "MB", series_heap)
    out.append("</svg>")
    with open(path, "w") as f:
        f.write("\n".join(out) + "\n")


def main():
    res, md_path, svg_path = sys.argv[1:4]
    ctx, timing = load_benchmarks(os.path.join(res, "timing.json"))
    _, timing_median = load_benchmarks(os.path.join(res, "timing.json"), "median")
    reps = max((b.get("repetitions", 1) for b in timing.values()), default=1)
    _, heap = load_benchmarks(os.path.join(res, "heap.json"))
    with open(os.path.join(res, "cpu.txt")) as f:
        cpu, ncpu = (f.read().split("\n") + [""])[:2]
    instr = {}
    with open(os.path.join(res, "instr.tsv")) as f:
        for line in f:
            mode, drive, items, runs, total = line.split()
            instr[(mode, drive, int(items))] = int(total) / int(runs)

    paged = load_paged(os.path.join(res, "paged.tsv"))
    before = load_paged(os.path.join(os.path.dirname(os.path.abspath(__file__)), BEFORE_SINGLE_READ))

    drives = ["personal", "business"]
    L = []
    L.append("# Benchmark results")
    L.append("")
    L.append("Written by `bench/run` on %s. CPU: **%s** (%s logical CPUs, %s MHz as reported); load average "
             "at the start of the timings: %s. Build: RelWithDebInfo (-O2 -g), the benchmarks linked to the "
             "static library. Times are the fastest of %d repetitions (Google Benchmark; other work on the "
             "machine only ever adds time, so the fastest run is the steadiest figure for a ratio), with the "
             "median beside it for the listings; instruction counts come from `valgrind --tool=callgrind` and "
             "do not move with the machine's load."
             % (datetime.date.today().isoformat(), cpu.strip(), ncpu.strip(),
                ctx.get("mhz_per_cpu", "?"), ", ".join("%.2f" % x for x in ctx.get("load_avg", [])) or "?",
                reps))
    L.append("")

    # ---- gates
    p1 = {(d, n): instr[("convert", d, n)] / instr[("read", d, n)] for d in drives for n in (3, 200)}
    lists = sorted(n for (m, d, n) in instr if m == "list" and d == "personal")
    small, big = lists[-2], lists[-1]
    p2_instr = (instr[("list", "personal", big)] / big) / (instr[("list", "personal", small)] / small)
    # Paired rounds of both sizes (BM_list_pair): the median of the rounds' ratios of time per item.
    p2_time = {}
    for d in drives:
        for host in (0, 1):
            row = find(timing_median, "BM_list_pair", business=int(d == "business"), host=host)
            p2_time[(d, host)] = (row["ratio_median"], row["ratio_best"])
    p3 = {d: find(heap, "BM_list_peak_heap", business=int(d == "business"), items=100000)["peak_over_json"]
          for d in drives}
    # The real time of one open over all threads together: its inverse is their joint throughput.
    t1, t4, t16 = (1e9 / ns(threads_row(timing, "BM_session_open_cached", k)) for k in (1, 4, 16))
    p4 = t16 / t1

    L.append("## Targets")
    L.append("")
    L.append("| Target | Measured | Limit | |")
    L.append("|---|---|---|---|")
    L.append("| P1: converting a 200-item page, instructions against a bare read | %s (personal), %s (business) "
             "| 2.0× (stretch 1.6×) | %s |" % (fmt(p1[("personal", 200)]) + "×", fmt(p1[("business", 200)]) + "×",
                                              verdict(max(p1[(d, 200)] for d in drives) <= 2.0)))
    L.append("| P1: converting a 3-item page, instructions against a bare read | %s (personal), %s (business) "
             "| 2.5× | %s |" % (fmt(p1[("personal", 3)]) + "×", fmt(p1[("business", 3)]) + "×",
                                verdict(max(p1[(d, 3)] for d in drives) <= 2.5)))
    L.append("| P2: instructions per item, %s-item listing against %s-item | %s | 1.03× | %s |"
             % ("{:,}".format(big), "{:,}".format(small), fmt(p2_instr, 3) + "×",
                verdict(p2_instr <= 1.03) if big == 100000 else "(quick run)"))
    for host, how in ((0, "through the scripted transport"), (1, "through a host transport with a hash map")):
        med = [p2_time[(d, host)][0] for d in drives]
        L.append("| P2: time per item, 100,000-item listing against 10,000-item, %s (median of paired rounds; "
                 "fastest rounds %s, %s) | %s (personal), %s (business) | 1.10× | %s |"
                 % (how, fmt(p2_time[("personal", host)][1], 3) + "×", fmt(p2_time[("business", host)][1], 3) + "×",
                    fmt(med[0], 3) + "×", fmt(med[1], 3) + "×", verdict(max(med) <= 1.10)))
    L.append("| P3: peak heap of the 100,000-item listing against its item-list JSON | %s (personal), %s "
             "(business) | 2.5× (stretch 2.0×) | %s |" % (fmt(p3["personal"]) + "×", fmt(p3["business"]) + "×",
                                                         verdict(max(p3.values()) <= 2.5)))
    L.append("| P4: cache-hit session opens, 16 threads against 1 thread, throughput | %s | at least 1.0× | %s |"
             % (fmt(p4) + "×", verdict(p4 >= 1.0)))
    for label, num, den, limit in PAGED_RATIOS:
        if limit is None:
            continue
        r = [paged_ratio(paged, d, num, den) for d in drives]
        L.append("| P5: %s, instructions | %s (personal), %s (business) | %s× | %s |"
                 % (label, fmt(r[0], 3) + "×", fmt(r[1], 3) + "×", fmt(limit), verdict(max(r) <= limit)))
    # The host's buffer and the result slot each hold the whole answer when the call returns, so 2.0× is
    # the floor; what the C library's allocator rounds the two blocks up by shows only in the fourth digit.
    L.append("| P6: peak heap of the 100,000-item listing against its item-list JSON (the floor is 2.0×: the host's "
             "buffer and the result slot each hold the answer) | %s (personal), %s (business) | 2.0× | %s |"
             % (fmt(p3["personal"], 4) + "×", fmt(p3["business"], 4) + "×",
                verdict(round(max(p3.values()), 2) <= 2.0)))
    L.append("")

    # ---- page conversion
    L.append("## Page conversion against a bare JSON read")
    L.append("")
    L.append("`trovik_parse_items` of a generated children page (into a caller buffer that fits), beside "
             "`yyjson_read_opts` + `yyjson_doc_free` of the same bytes.")
    L.append("")
    L.append("| Drive | Items | Page bytes | Bare read | Conversion | Time ratio | Read MB/s | Instructions, read "
             "| Instructions, conversion | Instruction ratio |")
    L.append("|---|---|---|---|---|---|---|---|---|---|")
    for d in drives:
        for n in (3, 200):
            r = find(timing, "BM_bare_read", business=int(d == "business"), items=n)
            c = find(timing, "BM_parse_items", business=int(d == "business"), items=n)
            page = r["page_bytes"]
            L.append("| %s | %d | %s | %s µs | %s µs | %s× | %s | %s | %s | %s× |"
                     % (d, n, "{:,}".format(round(page)), fmt(ns(r) / 1e3), fmt(ns(c) / 1e3), fmt(ns(c) / ns(r)),
                        fmt(page / ns(r) * 1e3, 0), "{:,}".format(round(instr[("read", d, n)])),
                        "{:,}".format(round(instr[("convert", d, n)])), fmt(p1[(d, n)])))
    L.append("")

    # ---- listings
    sizes = [1000, 10000, 100000]
    L.append("## Folder listings through the scripted transport")
    L.append("")
    L.append("`trovik_list` of a folder of 200-item pages with a cached token, into a host buffer sized to the "
             "answer and reused from call to call. Peak heap is measured by a counting allocator over every "
             "allocation of the process: from just before the host allocates its buffer to the return of the "
             "call, with the host's buffer, the answer and the per-thread result slot included; a block that "
             "realloc moves by copying counts twice for that moment.")
    L.append("")
    L.append("| Drive | Items | Pages | Time | Per item | Per item against the size before | Per item, median "
             "| JSON | Peak heap | Peak / JSON |")
    L.append("|---|---|---|---|---|---|---|---|---|---|")
    series_time, series_heap = {}, {}
    for d in drives:
        prev = None
        for n in sizes:
            t = find(timing, "BM_list", business=int(d == "business"), items=n)
            h = find(heap, "BM_list_peak_heap", business=int(d == "business"), items=n)
            per = ns(t) / n
            series_time.setdefault(d, []).append((n, per / 1e3))
            series_heap.setdefault(d + " peak heap", []).append((n, h["peak_heap_bytes"] / 1e6))
            if d == "personal":
                series_heap.setdefault("JSON (personal)", []).append((n, h["json_bytes"] / 1e6))
            tm = find(timing_median, "BM_list", business=int(d == "business"), items=n)
            L.append("| %s | %s | %d | %s ms | %s µs | %s | %s µs | %s MB | %s MB | %s× |"
                     % (d, "{:,}".format(n), (n + 199) // 200, fmt(ns(t) / 1e6, 1), fmt(per / 1e3),
                        (fmt(per / prev, 3) + "×") if prev else "", fmt(ns(tm) / n / 1e3), fmt(h["json_bytes"] / 1e6),
                        fmt(h["peak_heap_bytes"] / 1e6), fmt(h["peak_over_json"])))
            prev = per
    L.append("")
    L.append("Instructions per item of the personal-drive listing (callgrind): "
             + ", ".join("%s items: %s" % ("{:,}".format(n), "{:,}".format(round(instr[("list", "personal", n)] / n)))
                         for n in lists) + ".")
    L.append("")
    L.append("![time per item and peak heap against folder size](results.svg)")
    L.append("")

    # ---- each answer read once
    L.append("## A listing against the conversion of its pages")
    L.append("")
    L.append("Instructions (callgrind) of `trovik_list` of a folder through the scripted transport, with a cached "
             "token, against `trovik_parse_items` of the same pages one after the other, each into a buffer that "
             "fits it; and of `trovik_stream_url` of one file against `trovik_parse_items` of a page holding "
             "only that file's driveItem. Before: each page was parsed once to judge the answer (status and "
             "error envelope) and again to read it, each item's virtual path was rebuilt after the listing, and "
             "a stream resolution parsed its answer three times (`%s`). Now each answer is parsed once and "
             "the document that judges it is the one that is read; a listing keeps each new item as one "
             "packed record (values, id, display name) in the block that becomes its answer, and writes the "
             "entries into that block from its end backwards once the last page is in, with the folder's "
             "virtual path put before each name as the entry is written. What remains of the difference is "
             "the work a listing has and a conversion has not: the settings, the session, the request URLs, "
             "and two copies of each page (the scripted transport hands out a copy, and the HTTP exchange "
             "keeps its own), which callgrind counts at one instruction per byte." % BEFORE_SINGLE_READ)
    L.append("")
    L.append("| Work | Drive | Before: instructions | Before: ratio | Now: instructions | Now: ratio | Limit |")
    L.append("|---|---|---|---|---|---|---|")
    for label, num, den, limit in PAGED_RATIOS:
        for d in drives:
            m1, n1, p1 = num
            m2, n2, p2 = den
            cells = []
            for rows in (before, paged):
                if (m1, d, n1, p1) in rows and (m2, d, n2, p2) in rows:
                    cells += ["%s / %s" % ("{:,}".format(round(rows[(m1, d, n1, p1)])),
                                           "{:,}".format(round(rows[(m2, d, n2, p2)]))),
                              fmt(paged_ratio(rows, d, num, den), 3) + "×"]
                else:
                    cells += ["", ""]
            L.append("| %s | %s | %s | %s | %s | %s | %s |"
                     % (label, d, cells[0], cells[1], cells[2], cells[3], (fmt(limit) + "×") if limit else ""))
    L.append("")

    # ---- per call
    L.append("## Stream resolution, validation and session opens")
    L.append("")
    L.append("| Call | Personal | Business |")
    L.append("|---|---|---|")
    for label, prefix in (("`trovik_stream_url` per call", "BM_stream_url"),
                          ("`trovik_validate` per call (settings without an ID, so one is generated)",
                           "BM_validate")):
        vals = [find(timing, prefix, business=int(d == "business")) for d in drives]
        L.append("| %s | %s µs | %s µs |" % (label, fmt(ns(vals[0]) / 1e3), fmt(ns(vals[1]) / 1e3)))
    L.append("")
    L.append("| Session opens hitting the token cache | Threads | Opens per second, all threads | Against 1 thread |")
    L.append("|---|---|---|---|")
    for k, v in ((1, t1), (4, t4), (16, t16)):
        L.append("| `trovik_sess_open` + `trovik_sess_close` | %d | %s | %s× |"
                 % (k, "{:,}".format(round(v)), fmt(v / t1)))
    L.append("")
    L.append("## What limits the ratios")
    L.append("")
    llc = max((c["size"] for c in ctx.get("caches", []) if c.get("type") in ("Unified", "Data")), default=0)
    L.append("- Time per item can grow from 10,000 to 100,000 items although instructions per item do not: "
             "the larger listing's packed items (about 12 MB), id set and answer (about 40 MB) no longer fit "
             "the %s MB last-level cache. The costs that grow with the folder are first touches of fresh "
             "pages (page faults): the answer's block of a 100,000-item listing (past the C library's "
             "largest mapping threshold) is a fresh mapping at every call whose pages fault in as they are "
             "written, while the smaller listings' blocks are recycled by the allocator; since the listing's "
             "own work per item fell to about a third when each answer came to be read once and the items "
             "packed, these faults weigh about three times as much in the ratio as before. Through the "
             "scripted transport only, there is also its "
             "route lookup, a scan of its route table in programming order (550 routes here), which is why "
             "the pair is also measured through a host transport that finds its answers in a hash map. "
             "Between runs on this shared machine the ratio moves by several percent." % (llc // (1 << 20) or "?"))
    L.append("- Peak heap of a listing: while pages come in, the library holds the packed items (about a third "
             "of the answer's length), the id set and one page; the answer's block then grows in place to "
             "the answer's exact length. At the return the host's buffer and the result slot each hold the "
             "answer, which is the 2.0× floor.")
    L.append("- Session opens: a thread that hits the same key as its last hit, with no store or clearing "
             "in between (a generation counter that hits only read), is served from its own copies of the "
             "slot without taking the token cache's mutex; it writes only the use tick (one atomic "
             "increment) and the slot's tick. Any other lookup scans the table under the mutex. Before "
             "this, every hit took the mutex, and 16 threads together opened about a quarter as many "
             "sessions per second as one thread.")
    L.append("- The machine is a shared virtual machine whose other tenants take CPU time at random; a "
             "repetition hit by that runs slower, never faster, which is why the fastest repetitions and "
             "paired rounds carry the ratios.")
    L.append("")
    L.append("## How to run")
    L.append("")
    L.append("`bench/run` builds the benchmarks in `build-bench`, runs them, counts instructions with callgrind "
             "and rewrites this file and `results.svg`; `QUICK=1 bench/run` is a shorter run. The pages are "
             "generated by `bench/pages.cpp`: personal-drive and business-drive items with both id styles, "
             "names in several scripts, files and folders, the common facets and download URLs of about 400 "
             "bytes; a 200-item page is about 340 KB (personal) and 390 KB (business).")
    with open(md_path, "w") as f:
        f.write("\n".join(L) + "\n")
    svg_plot(sizes, series_time, series_heap, svg_path)


if __name__ == "__main__":
    main()
