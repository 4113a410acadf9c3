"""COFF objects (Microsoft's PE/COFF format, object files) as the image
checks read them: sections, symbols and relocations, and the routine and
its section that each relocation comes from and goes to."""

import bisect
import re
import struct

MACHINE_AMD64 = 0x8664
MACHINE_ARM64 = 0xAA64
SYMBOL_FUNCTION = 0x20
CLASS_EXTERNAL = 2
CLASS_STATIC = 3
SCN_CNT_CODE = 0x20
SCN_LNK_REMOVE = 0x800

# Relocations that hold an absolute address, and so need a base relocation
# in a relocatable image.
ABSOLUTE_RELOCATIONS = {MACHINE_AMD64: {1: "ADDR64", 2: "ADDR32"}, MACHINE_ARM64: {1: "ADDR32", 0xE: "ADDR64"}}


class Symbol:
    def __init__(self, name, value, section_number, type_, storage_class):
        self.name = name
        self.value = value
        self.section_number = section_number
        self.type = type_
        self.storage_class = storage_class

    @property
    def is_function(self):
        return self.type & 0xF0 == SYMBOL_FUNCTION

    @property
    def defined(self):
        return self.section_number > 0


class ObjectSection:
    def __init__(self, number, name, size, characteristics, contents):
        self.number = number
        self.name = name
        self.size = size
        self.characteristics = characteristics
        self.contents = contents
        self.relocations = []  # (offset, symbol, type)
        self.functions = []  # symbols, by address
        self.items = []  # every named symbol defined here, by address


class CoffObject:
    def __init__(self, path):
        self.path = path
        with open(path, "rb") as f:
            data = f.read()
        (self.machine, count, _, symbol_table, symbol_count, optional_size, _) = struct.unpack_from("<HHIIIHH", data)
        if self.machine not in (MACHINE_AMD64, MACHINE_ARM64):
            raise ValueError(f"{path}: machine {self.machine:#x} is neither x64 nor ARM64")
        strings_at = symbol_table + 18 * symbol_count

        def long_name(offset):
            end = data.index(b"\0", strings_at + offset)
            return data[strings_at + offset:end].decode("ascii", "replace")

        self.symbols = []
        index = 0
        by_index = {}
        while index < symbol_count:
            at = symbol_table + 18 * index
            raw_name, value, section_number, type_, storage_class, aux = struct.unpack_from("<8sIhHBB", data, at)
            if raw_name[:4] == b"\0\0\0\0":
                name = long_name(struct.unpack_from("<I", raw_name, 4)[0])
            else:
                name = raw_name.rstrip(b"\0").decode("ascii", "replace")
            symbol = Symbol(name, value, section_number, type_, storage_class)
            by_index[index] = symbol
            self.symbols.append(symbol)
            index += 1 + aux

        self.sections = {}
        for number in range(1, count + 1):
            at = 20 + optional_size + 40 * (number - 1)
            raw_name, _, _, size, raw_at, relocations_at, _, relocation_count, _, characteristics = struct.unpack_from(
                "<8sIIIIIIHHI", data, at)
            name = raw_name.rstrip(b"\0").decode("ascii", "replace")
            if name.startswith("/"):
                name = long_name(int(name[1:]))
            section = ObjectSection(number, name, size, characteristics, data[raw_at:raw_at + size] if raw_at else b"")
            for r in range(relocation_count):
                offset, symbol_index, type_ = struct.unpack_from("<IIH", data, relocations_at + 10 * r)
                section.relocations.append((offset, by_index[symbol_index], type_))
            self.sections[number] = section

        for symbol in self.symbols:
            if not symbol.defined or symbol.section_number not in self.sections:
                continue
            section = self.sections[symbol.section_number]
            if symbol.storage_class == CLASS_STATIC and symbol.name == section.name and symbol.value == 0:
                continue  # the section's own symbol
            if symbol.storage_class not in (CLASS_EXTERNAL, CLASS_STATIC) or symbol.name.startswith("."):
                continue
            section.items.append(symbol)
            if symbol.is_function:
                section.functions.append(symbol)
        for section in self.sections.values():
            section.items.sort(key=lambda s: s.value)
            section.functions.sort(key=lambda s: s.value)

    def item_at(self, section, offset):
        """The symbol that an offset of a section belongs to: the last one
        defined at or before it, or None (unnamed constants)."""
        starts = [s.value for s in section.items]
        i = bisect.bisect_right(starts, offset) - 1
        return section.items[i] if i >= 0 else None

    def is_section_symbol(self, symbol):
        return (symbol.defined and symbol.storage_class == CLASS_STATIC and symbol.value == 0
                and self.sections[symbol.section_number].name == symbol.name)

    def target(self, section, offset, symbol, type_):
        """(section, offset) that a relocation reaches, None outside the
        object. A reference to a section's own symbol carries its offset in
        the instruction or the data (x64); on ARM64 it stays unknown (None)."""
        if not symbol.defined:
            return None
        target_section = self.sections[symbol.section_number]
        addend = 0
        if self.is_section_symbol(symbol):
            if self.machine != MACHINE_AMD64:
                return target_section, None
            if type_ == 1:
                addend = struct.unpack_from("<q", section.contents, offset)[0]
            elif 2 <= type_ <= 9:
                addend = struct.unpack_from("<i", section.contents, offset)[0]
        return target_section, symbol.value + addend

    def function_range(self, function):
        section = self.sections[function.section_number]
        later = [s.value for s in section.functions if s.value > function.value]
        return function.value, min(later) if later else section.size


def routine_name(symbol):
    """The routine's own name, from its Microsoft (?Name@...; ??$Name@ for a
    template) or Itanium (_Z[N][L][12_GLOBAL__N_1]<length>Name...) mangled
    name, or its C name."""
    m = re.match(r"^\?\?\$([A-Za-z_]\w*)@", symbol) or re.match(r"^\?([A-Za-z_]\w*)@", symbol)
    if m:
        return m.group(1)
    m = re.match(r"^_ZN?L?(?:12_GLOBAL__N_1)?(\d+)(.*)$", symbol)
    if m:
        return m.group(2)[:int(m.group(1))]
    return symbol
