#!/usr/bin/env python3
"""The image checksum the finishing step writes and the checks verify,
against one computed elsewhere: GNU ld writes its own into the images it
links, so our algorithm must give the same for each of them.

Usage: checksum_test.py TOOLS_FOLDER LINKED_IMAGE..."""

import sys

sys.path.insert(0, sys.argv[1])
import peimage  # noqa: E402

failures = 0
for path in sys.argv[2:]:
    with open(path, "rb") as f:
        image = peimage.PeImage(f.read())
    ours = peimage.pe_checksum(image.data, image.checksum_offset)
    if image.checksum == 0 or ours != image.checksum:
        print(f"checksum: {path}: GNU ld wrote {image.checksum:#010x}, ours is {ours:#010x}", file=sys.stderr)
        failures += 1
    else:
        print(f"checksum: {path}: {ours:#010x}, as GNU ld wrote it")
sys.exit(1 if failures or len(sys.argv) < 3 else 0)
