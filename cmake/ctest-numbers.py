#!/usr/bin/env python3
"""Prints, comma-separated, the CTest numbers of the tests of a build folder that run one of the
given executables (by file name, under an emulator too) or whose names match a regular expression:
    ctest-numbers.py BUILD_DIR --exe trovik_unit --match '^trovik_install_hosts$'
for ctest -I 0,0,0,<numbers>, so that a stage runs those tests and no others."""
import argparse
import json
import os
import re
import subprocess
import sys

ap = argparse.ArgumentParser()
ap.add_argument("build_dir")
ap.add_argument("--exe", action="append", default=[])
ap.add_argument("--match", action="append", default=[])
args = ap.parse_args()
listing = subprocess.run(["ctest", "--test-dir", args.build_dir, "--show-only=json-v1"],
                         check=True, capture_output=True, text=True).stdout
tests = json.loads(listing)["tests"]
picked = [str(i + 1) for i, t in enumerate(tests)
          if any(re.search(m, t["name"]) for m in args.match)
          or any(os.path.basename(a) in args.exe for a in t.get("command", []))]
if not picked:
    sys.exit(f"ctest-numbers.py: no test in {args.build_dir} runs {args.exe} or matches {args.match}")
print(",".join(picked))
