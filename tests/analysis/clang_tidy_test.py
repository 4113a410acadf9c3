#!/usr/bin/env python3
"""clang's static analyzer and the bugprone checks (clang-tidy) over the
user-mode code (host, devices, tool and what they share), each source
compiled as the build compiles it (compile_commands.json): no finding may
remain. A false positive is suppressed at its line, with its reason.

Usage: clang_tidy_test.py CLANG_TIDY BUILD_DIR SOURCE_ROOT FOLDER..."""

import concurrent.futures
import json
import os
import re
import subprocess
import sys

CHECKS = "-*,clang-analyzer-*,bugprone-*"
# gcc's own options, which clang does not know, and what only steers code
# generation or the build's own warnings.
EXTRA = ["--extra-arg=-Wno-unknown-warning-option", "--extra-arg=-Wno-ignored-optimization-argument"]


def sources(build_dir, root, folders):
    with open(os.path.join(build_dir, "compile_commands.json")) as f:
        entries = json.load(f)
    wanted = [os.path.join(root, folder) + os.sep for folder in folders]
    return sorted({e["file"] for e in entries
                   if any(e["file"].startswith(w) for w in wanted) and not e["file"].startswith(build_dir)})


def tidy(clang_tidy, build_dir, headers, source):
    result = subprocess.run([clang_tidy, "--quiet", f"-checks={CHECKS}", f"-header-filter={headers}", "-p",
                             build_dir, *EXTRA, source],
                            capture_output=True, text=True)
    lines = [line for line in result.stdout.splitlines() if ": warning: " in line or ": error: " in line]
    if result.returncode != 0 and not lines:
        lines = [f"clang-tidy: {source}: exit {result.returncode}: {result.stderr.strip()[:400]}"]
    return lines


def main():
    if len(sys.argv) < 5:
        sys.exit(__doc__)
    clang_tidy, build_dir, root, *folders = sys.argv[1:]
    build_dir, root = os.path.realpath(build_dir), os.path.realpath(root)
    files = sources(build_dir, root, folders)
    if not files:
        sys.exit(f"clang-tidy: no source of {', '.join(folders)} in {build_dir}/compile_commands.json")
    # Our own headers too; a header's finding shows once, however many
    # sources include it.
    headers = "^" + re.escape(root) + "/(" + "|".join(re.escape(f) for f in folders) + ")/"
    workers = len(os.sched_getaffinity(0))
    findings = []
    with concurrent.futures.ThreadPoolExecutor(max_workers=workers) as pool:
        for lines in pool.map(lambda source: tidy(clang_tidy, build_dir, headers, source), files):
            findings += [line for line in lines if line not in findings]
    for line in findings:
        print(line, file=sys.stderr)
    print(f"clang-tidy ({CHECKS}) on {len(files)} sources of {', '.join(folders)}: {len(findings)} finding(s)")
    sys.exit(1 if findings else 0)


if __name__ == "__main__":
    main()
