"""The PE32+ image format as far as the driver image's finishing step and its
checks read and write it (Microsoft's PE/COFF format: the optional
header, the section table, the data directories and the image checksum)."""

import struct

IMAGE_FILE_MACHINE_AMD64 = 0x8664
IMAGE_FILE_MACHINE_ARM64 = 0xAA64
IMAGE_FILE_RELOCS_STRIPPED = 0x0001
IMAGE_FILE_EXECUTABLE_IMAGE = 0x0002
IMAGE_FILE_DLL = 0x2000
PE32_PLUS_MAGIC = 0x20B
IMAGE_SUBSYSTEM_NATIVE = 1

DLLCHAR_DYNAMIC_BASE = 0x0040
DLLCHAR_NX_COMPAT = 0x0100
DLLCHAR_WDM_DRIVER = 0x2000

SCN_CNT_CODE = 0x00000020
SCN_CNT_INITIALIZED_DATA = 0x00000040
SCN_CNT_UNINITIALIZED_DATA = 0x00000080
SCN_MEM_DISCARDABLE = 0x02000000
SCN_MEM_NOT_PAGED = 0x08000000
SCN_MEM_EXECUTE = 0x20000000
SCN_MEM_READ = 0x40000000
SCN_MEM_WRITE = 0x80000000

DIR_EXPORT = 0
DIR_IMPORT = 1
DIR_EXCEPTION = 3
DIR_BASERELOC = 5

REL_BASED_ABSOLUTE = 0
REL_BASED_DIR64 = 10

SECTION_HEADER_SIZE = 40


def characteristics_text(flags):
    """The section flags a driver engineer reads, in link /dump's order."""
    names = [(SCN_CNT_CODE, "code"), (SCN_CNT_INITIALIZED_DATA, "initialized data"),
             (SCN_CNT_UNINITIALIZED_DATA, "uninitialized data"), (SCN_MEM_DISCARDABLE, "discardable"),
             (SCN_MEM_NOT_PAGED, "not paged"), (SCN_MEM_EXECUTE, "execute"), (SCN_MEM_READ, "read"),
             (SCN_MEM_WRITE, "write")]
    return ", ".join(name for bit, name in names if flags & bit)


class Section:
    def __init__(self, image, header_offset):
        self.header_offset = header_offset
        raw = image.data[header_offset:header_offset + SECTION_HEADER_SIZE]
        name, self.virtual_size, self.virtual_address, self.raw_size, self.raw_offset = struct.unpack_from(
            "<8sIIII", raw)
        self.name = name.rstrip(b"\0").decode("ascii", "replace")
        self.characteristics = struct.unpack_from("<I", raw, 36)[0]

    def contains_rva(self, rva):
        return self.virtual_address <= rva < self.virtual_address + max(self.virtual_size, self.raw_size)

    def is_pageable(self):
        # The kernel's loader pages a driver's sections whose names begin with PAGE.
        return self.name.startswith("PAGE")


class PeImage:
    """A PE32+ image held in memory; the finishing step edits it in place."""

    def __init__(self, data):
        self.data = bytearray(data)
        if self.data[:2] != b"MZ":
            raise ValueError("no MZ header: not a PE image")
        self.pe_offset = struct.unpack_from("<I", self.data, 0x3C)[0]
        if self.data[self.pe_offset:self.pe_offset + 4] != b"PE\0\0":
            raise ValueError("no PE signature at the offset the MZ header gives")
        self.file_header = self.pe_offset + 4
        (self.machine, self.number_of_sections, self.timestamp, self.symbol_table, self.symbol_count,
         self.optional_header_size, self.characteristics) = struct.unpack_from("<HHIIIHH", self.data,
                                                                               self.file_header)
        self.optional_header = self.file_header + 20
        if struct.unpack_from("<H", self.data, self.optional_header)[0] != PE32_PLUS_MAGIC:
            raise ValueError("not PE32+ (a 64-bit image)")
        o = self.optional_header
        self.entry_rva = struct.unpack_from("<I", self.data, o + 16)[0]
        self.image_base = struct.unpack_from("<Q", self.data, o + 24)[0]
        self.section_alignment, self.file_alignment = struct.unpack_from("<II", self.data, o + 32)
        self.size_of_image_offset = o + 56
        self.size_of_headers = struct.unpack_from("<I", self.data, o + 60)[0]
        self.checksum_offset = o + 64
        self.subsystem, self.dll_characteristics = struct.unpack_from("<HH", self.data, o + 68)
        self.number_of_directories = struct.unpack_from("<I", self.data, o + 108)[0]
        self.directories_offset = o + 112
        self.section_table = self.optional_header + self.optional_header_size
        self.sections = [Section(self, self.section_table + i * SECTION_HEADER_SIZE)
                         for i in range(self.number_of_sections)]

    @property
    def checksum(self):
        return struct.unpack_from("<I", self.data, self.checksum_offset)[0]

    def directory(self, index):
        if index >= self.number_of_directories:
            return 0, 0
        return struct.unpack_from("<II", self.data, self.directories_offset + 8 * index)

    def set_directory(self, index, rva, size):
        struct.pack_into("<II", self.data, self.directories_offset + 8 * index, rva, size)

    def section_named(self, name):
        return next((s for s in self.sections if s.name == name), None)

    def section_at(self, rva):
        return next((s for s in self.sections if s.contains_rva(rva)), None)

    def read(self, rva, length):
        section = self.section_at(rva)
        if section is None:
            raise ValueError(f"RVA {rva:#x} lies in no section")
        start = section.raw_offset + rva - section.virtual_address
        return bytes(self.data[start:start + length])

    def read_string(self, rva):
        section = self.section_at(rva)
        start = section.raw_offset + rva - section.virtual_address
        end = self.data.index(b"\0", start)
        return self.data[start:end].decode("ascii", "replace")

    def set_section_characteristics(self, section, flags):
        struct.pack_into("<I", self.data, section.header_offset + 36, flags)
        section.characteristics = flags

    def base_relocations(self):
        """(rva, type) of every entry of the base relocation table."""
        rva, size = self.directory(DIR_BASERELOC)
        entries = []
        if size == 0:
            return entries
        table = self.read(rva, size)
        offset = 0
        while offset + 8 <= size:
            page, block_size = struct.unpack_from("<II", table, offset)
            if block_size < 8 or offset + block_size > size:
                raise ValueError(f"base relocation block at {rva + offset:#x} has size {block_size}")
            for (entry,) in struct.iter_unpack("<H", table[offset + 8:offset + block_size]):
                entries.append((page + (entry & 0xFFF), entry >> 12))
            offset += block_size
        return entries

    def imports(self):
        """{module: [name, ...]} from the import directory."""
        rva, size = self.directory(DIR_IMPORT)
        modules = {}
        if size == 0:
            return modules
        offset = rva
        while True:
            lookup, _, _, name_rva, address_table = struct.unpack("<IIIII", self.read(offset, 20))
            if name_rva == 0:
                break
            names = []
            entry_rva = lookup or address_table
            while True:
                (entry,) = struct.unpack("<Q", self.read(entry_rva, 8))
                if entry == 0:
                    break
                if entry >> 63:
                    names.append(f"#{entry & 0xFFFF}")
                else:
                    names.append(self.read_string((entry & 0x7FFFFFFF) + 2))
                entry_rva += 8
            modules[self.read_string(name_rva)] = names
            offset += 20
        return modules

    def exports(self):
        """The names the export directory gives, empty when there is none."""
        rva, size = self.directory(DIR_EXPORT)
        if size == 0:
            return []
        number_of_functions, number_of_names, _, names_rva = struct.unpack("<IIII", self.read(rva + 20, 16))
        names = [self.read_string(struct.unpack("<I", self.read(names_rva + 4 * i, 4))[0])
                 for i in range(number_of_names)]
        return names or [f"{number_of_functions} routine(s) by ordinal"]

    def function_table(self):
        """(begin, end, unwind) RVAs of every x64 .pdata entry."""
        rva, size = self.directory(DIR_EXCEPTION)
        if size == 0:
            return []
        return list(struct.iter_unpack("<III", self.read(rva, size - size % 12)))


def align_up(value, alignment):
    return (value + alignment - 1) // alignment * alignment


def pe_checksum(data, checksum_offset):
    """The image checksum as the platform's linker writes it and the kernel's
    loader verifies it for drivers: the file's 16-bit little-endian words
    summed with end-around carry, the checksum field counted as zero, plus
    the file's length."""
    words = bytearray(data)
    words[checksum_offset:checksum_offset + 4] = b"\0\0\0\0"
    if len(words) % 2:
        words.append(0)
    total = sum(struct.unpack(f"<{len(words) // 2}H", words))
    while total >> 16:
        total = (total & 0xFFFF) + (total >> 16)
    return (total + len(data)) & 0xFFFFFFFF
