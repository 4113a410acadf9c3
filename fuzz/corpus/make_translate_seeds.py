#!/usr/bin/env python3
"""Writes the seed inputs of fuzz_translate into this folder.

Each seed is the harness's parameter block (map, count, label flag, output
room, report size) followed by an element status report built here."""
import os
import struct

HERE = os.path.dirname(os.path.abspath(__file__))
TRANSLATE = os.path.join(HERE, "translate")

# Transport 0 (1), slots 0x1000 (40), import/export 0x10 (5), drives 0x100 (2).
MAP_FIRST = [0, 0, 0x1000, 0x10, 0x100, 0, 0]
MAP_COUNT = [0, 1, 40, 5, 2, 0, 0]


def params(elements, voltag, room, report_size, first=MAP_FIRST, count=MAP_COUNT):
    return struct.pack("<7H7HIBII", *first, *count, elements, voltag, room, report_size)


def descriptor(length, address, status=0, asc=0, ascq=0, source=None, tag=b"", ident=b""):
    d = bytearray(max(length, 88))
    struct.pack_into(">H", d, 0, address)
    d[2], d[4], d[5] = status, asc, ascq
    if source is not None:
        d[9] = 0x80
        struct.pack_into(">H", d, 10, source)
    d[12:12 + len(tag)] = tag
    if ident:
        d[51] = len(ident)
        d[52:52 + len(ident)] = ident
    return bytes(d[:length])


def page(type_code, length, descriptors, pvoltag=False, byte_count=None):
    data = b"".join(descriptors)
    count = len(data) if byte_count is None else byte_count
    return struct.pack(">BBHB", type_code, 0x80 if pvoltag else 0, length, 0) + count.to_bytes(3, "big") + data


def report(available, pages):
    body = b"".join(pages)
    return struct.pack(">HHB", 0, available, 0) + len(body).to_bytes(3, "big") + body


SERIAL = b"VENDOR01PRODUCT-MODEL-01SERIAL0123"

seeds = {}
r = report(2, [page(4, 88, [descriptor(88, 0x100, 1, ident=SERIAL, tag=b"TAPE01"),
                            descriptor(88, 0x101, 4, 0x83, 3, ident=SERIAL + b"45")], pvoltag=True)])
seeds["drives_with_identifiers"] = params(2, 1, 2 * 156, len(r)) + r

r = report(3, [page(2, 52, [descriptor(52, 0x1000 + i, 1, source=0x10, tag=b"LABEL%02d" % i) for i in range(3)],
                    pvoltag=True)])
seeds["slots_with_labels_short_entries"] = params(3, 1, 3 * 100, len(r)) + r

r = report(4, [page(1, 52, [descriptor(52, 0)]), page(2, 52, [descriptor(52, 0x1003, 1)]),
               page(3, 52, [descriptor(52, 0x11)]), page(4, 88, [descriptor(88, 0x101, ident=SERIAL)])])
seeds["all_types"] = params(4, 0, 4 * 156, len(r)) + r

r = report(5, [])
seeds["fallback_header_only"] = params(5, 1, 5 * 156, 8) + r

r = report(3, [page(9, 52, [descriptor(52, 0x1000), descriptor(52, 0x1001)]),
               page(2, 52, [descriptor(52, 0x0FFF)], byte_count=150)])
seeds["unknown_type_page"] = params(3, 0, 3 * 156, len(r)) + r

r = report(10, [page(2, 52, [descriptor(52, 0x1000 + i, 1) for i in range(6)])])
seeds["more_descriptors_than_room"] = params(2, 0, 250, len(r) - 30) + r

os.makedirs(TRANSLATE, exist_ok=True)
for name, data in seeds.items():
    with open(os.path.join(TRANSLATE, name), "wb") as f:
        f.write(data)
