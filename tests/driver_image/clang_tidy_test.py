#!/usr/bin/env python3
"""clang's static analyzer and the bugprone checks (clang-tidy) over the
miniport's sources, compiled as for one Windows target: no finding may
remain. A false positive is suppressed at its line, with its reason.

Usage: clang_tidy_test.py CLANG_TIDY SOURCE... -- COMPILE COMMAND..."""

import subprocess
import sys

CHECKS = "-*,clang-analyzer-*,bugprone-*"
# What matters to code generation only, or to the build's own files.
NOT_FOR_ANALYSIS = {"-fstack-usage", "-Werror"}


def main():
    if "--" not in sys.argv:
        sys.exit(__doc__)
    split = sys.argv.index("--")
    clang_tidy, *sources = sys.argv[1:split]
    flags = [f for f in sys.argv[split + 2:] if f not in NOT_FOR_ANALYSIS]  # the compiler itself left out
    findings = 0
    for source in sources:
        result = subprocess.run([clang_tidy, "--quiet", f"-checks={CHECKS}", source, "--", *flags],
                                capture_output=True, text=True)
        lines = [line for line in result.stdout.splitlines() if ": warning: " in line or ": error: " in line]
        for line in lines:
            print(line, file=sys.stderr)
        findings += len(lines)
        if result.returncode != 0 and not lines:
            print(f"clang-tidy: {source}: exit {result.returncode}: {result.stderr.strip()[:400]}", file=sys.stderr)
            findings += 1
    target = next((f for f in flags if f.startswith("--target=")), "the host")
    print(f"clang-tidy ({CHECKS}) on {len(sources)} sources for {target}: {findings} finding(s)")
    sys.exit(1 if findings else 0)


if __name__ == "__main__":
    main()
