#!/usr/bin/env python3
"""Finishes a linked driver image as the platform's linker does for drivers
(link /DRIVER /RELEASE), where the cross linkers fall short:

- a base relocation table: the miniport's code holds no absolute address
  (every reference is RIP- or PC-relative, every table entry an RVA), so
  neither lld-link nor GNU ld writes one; a loader that finds no relocation
  directory may take the image as fixed at its preferred base, which is no
  address in system space. The table written is one block of padding
  entries, which relocates nothing;
- sections marked discardable (--discard INIT): GNU ld has no way to set
  IMAGE_SCN_MEM_DISCARDABLE on a section of its own name;
- the image checksum, which the kernel's loader verifies for drivers:
  lld-link leaves it zero, and what this step changes would void GNU ld's.

Usage: finish_image.py LINKED OUTPUT [--discard SECTION]..."""

import argparse
import struct
import sys

import peimage

PADDING_BLOCK = struct.pack("<IIHH", 0, 12, 0, 0)  # page, size, two ABSOLUTE entries


def add_padding_relocation_table(image):
    """Appends a .reloc section holding one block of padding entries."""
    first_raw = min(s.raw_offset for s in image.sections if s.raw_size)
    table_end = image.section_table + (len(image.sections) + 1) * peimage.SECTION_HEADER_SIZE
    if table_end > min(image.size_of_headers, first_raw):
        raise SystemExit("finish_image: no room in the headers for a .reloc section; link with a larger /filealign")
    image_end = max(s.raw_offset + s.raw_size for s in image.sections)
    if len(image.data) > image_end:
        raise SystemExit("finish_image: the image has data after its last section (a symbol table?); strip it")
    raw_offset = peimage.align_up(len(image.data), image.file_alignment)
    raw_size = peimage.align_up(len(PADDING_BLOCK), image.file_alignment)
    rva = peimage.align_up(max(s.virtual_address + s.virtual_size for s in image.sections), image.section_alignment)
    block = bytearray(PADDING_BLOCK)
    struct.pack_into("<I", block, 0, image.sections[0].virtual_address)

    header = struct.pack("<8sIIIIIIHHI", b".reloc", len(block), rva, raw_size, raw_offset, 0, 0, 0, 0,
                         peimage.SCN_CNT_INITIALIZED_DATA | peimage.SCN_MEM_DISCARDABLE | peimage.SCN_MEM_READ)
    offset = image.section_table + len(image.sections) * peimage.SECTION_HEADER_SIZE
    image.data[offset:offset + peimage.SECTION_HEADER_SIZE] = header
    image.data.extend(b"\0" * (raw_offset - len(image.data)))
    image.data.extend(block + b"\0" * (raw_size - len(block)))
    struct.pack_into("<H", image.data, image.file_header + 2, len(image.sections) + 1)
    struct.pack_into("<I", image.data, image.size_of_image_offset,
                     peimage.align_up(rva + len(block), image.section_alignment))
    initialized_data_offset = image.optional_header + 8
    initialized = struct.unpack_from("<I", image.data, initialized_data_offset)[0]
    struct.pack_into("<I", image.data, initialized_data_offset, initialized + raw_size)
    image.set_directory(peimage.DIR_BASERELOC, rva, len(block))
    return peimage.PeImage(image.data)


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("linked")
    parser.add_argument("output")
    parser.add_argument("--discard", action="append", default=[], metavar="SECTION")
    args = parser.parse_args()

    with open(args.linked, "rb") as f:
        image = peimage.PeImage(f.read())
    if image.directory(peimage.DIR_BASERELOC)[1] == 0:
        image = add_padding_relocation_table(image)
    for name in args.discard:
        section = image.section_named(name)
        if section is None:
            sys.exit(f"finish_image: the image has no section {name} to mark discardable")
        image.set_section_characteristics(section, section.characteristics | peimage.SCN_MEM_DISCARDABLE)
    struct.pack_into("<I", image.data, image.checksum_offset, peimage.pe_checksum(image.data, image.checksum_offset))
    with open(args.output, "wb") as f:
        f.write(image.data)


if __name__ == "__main__":
    main()
