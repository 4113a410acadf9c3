#!/usr/bin/env python3
"""What a loader and a kernel build see in the driver image and its objects.

  imports   IMAGE    modules and routines imported: only those of our .def files
  headers   IMAGE    PE32+, native, entry DriverEntry, relocatable, NX, checksum, no exports
  sections  IMAGE    INIT discardable and executable, PAGE pageable, nothing writable and
                     executable, every routine and the data resident code reads in place
  unwind    IMAGE    a function table entry for every routine that is not a leaf
  mismatch           no reference from resident code or data to PAGE or INIT, nor from PAGE
                     to INIT, read from the objects' relocations
  stack              the deepest stack of every entry routine's call chains, within budget

Each prints one line per fault, naming the routine, and exits 1 on any."""

import argparse
import glob
import os
import re
import struct
import sys

import callgraph
import coffobj
import peimage

MACHINES = {"x64": peimage.IMAGE_FILE_MACHINE_AMD64, "arm64": peimage.IMAGE_FILE_MACHINE_ARM64}
STACK_BUDGET = 1024  # bytes per chain: the class driver's frames sit above ours on a kernel stack of a few pages


class Report:
    def __init__(self, label):
        self.label = label
        self.faults = 0

    def fault(self, text):
        print(f"{self.label}: {text}", file=sys.stderr)
        self.faults += 1

    def note(self, text):
        print(f"{self.label}: {text}")

    def finish(self, what):
        if self.faults:
            print(f"{self.label}: {self.faults} fault(s) in {what}", file=sys.stderr)
            return 1
        self.note(f"{what}: ok")
        return 0


def read_image(path):
    with open(path, "rb") as f:
        return peimage.PeImage(f.read())


def read_program(args):
    objects = sorted(glob.glob(os.path.join(args.objects, "*.obj"))) if os.path.isdir(args.objects) \
        else args.objects.split(",")
    program = callgraph.Program(objects, args.objdump)
    return program


def read_def(path):
    """(module, {names}) of a module definition file."""
    module, names, in_exports = None, set(), False
    with open(path) as f:
        for line in f:
            line = line.split(";")[0].strip()
            if not line:
                continue
            if line.upper().startswith("LIBRARY"):
                module = line.split()[1]
            elif line.upper() == "EXPORTS":
                in_exports = True
            elif in_exports:
                names.add(line.split()[0])
    return module, names


def read_map(path, image):
    """{(object file name, input section name): RVA} from lld-link's /lldmap
    or GNU ld's -Map."""
    placed = {}
    with open(path) as f:
        lines = f.read().splitlines()
    if lines and lines[0].startswith("Address"):
        for line in lines:
            m = re.match(r"^([0-9a-f]+)\s+[0-9a-f]+\s+\d+\s+(\S.*\.obj):\((.+)\)$", line)
            if m:
                placed.setdefault((os.path.basename(m.group(2)), m.group(3)), int(m.group(1), 16))
        return placed
    start = next((i for i, line in enumerate(lines) if line.startswith("Linker script and memory map")), 0)
    pending = None
    for line in lines[start:]:
        m = re.match(r"^ (\S+)\s+0x([0-9a-f]+)\s+0x[0-9a-f]+\s+(\S.*\.obj)$", line)
        if not m and pending:
            m2 = re.match(r"^\s+0x([0-9a-f]+)\s+0x[0-9a-f]+\s+(\S.*\.obj)$", line)
            if m2:
                placed.setdefault((os.path.basename(m2.group(2)), pending), int(m2.group(1), 16) - image.image_base)
            pending = None
            continue
        if m:
            placed.setdefault((os.path.basename(m.group(3)), m.group(1)), int(m.group(2), 16) - image.image_base)
            pending = None
            continue
        m = re.match(r"^ (\S+)$", line)
        pending = m.group(1) if m and not line.startswith(" *") else None
    return placed


def routine_rvas(program, placed):
    """{Routine: RVA} for every routine the map places."""
    rvas = {}
    for routine in program.routines:
        key = (os.path.basename(routine.obj.path), routine.section.name)
        if key in placed:
            rvas[routine] = placed[key] + routine.symbol.value
    return rvas


# ---------------------------------------------------------------------------
def check_imports(args):
    report = Report(args.label)
    image = read_image(args.image)
    # Module names are the platform's file names: case does not count.
    allowed = {module.lower(): (module, names) for module, names in map(read_def, args.defs)}
    imports = image.imports()
    for module, names in imports.items():
        if module.lower() not in allowed:
            report.fault(f"imports module {module} ({', '.join(names) or 'nothing by name'}); "
                         f"only {', '.join(sorted(m for m, _ in allowed.values()))} may be imported")
            continue
        if not names:
            report.fault(f"the import entry of {module} names no routine: its lookup table is empty")
        for name in names:
            if name not in allowed[module.lower()][1]:
                report.fault(f"imports {name} from {module}, which its .def file does not export")
    exports = image.exports()
    if exports:
        report.fault(f"exports {len(exports)} name(s) ({', '.join(exports[:4])}...); a driver exports nothing")
    if args.objects:
        program = read_program(args).read_graph()
        wanted = set().union(*(r.imports for r in program.routines))
        imported = {name for names in imports.values() for name in names}
        for name in sorted(wanted - imported):
            report.fault(f"the objects call {name}, which the image does not import")
    for module in sorted(imports):
        report.note(f"imports from {module}: {', '.join(imports[module])}")
    return report.finish("imports")


def check_headers(args):
    report = Report(args.label)
    image = read_image(args.image)
    if image.machine != MACHINES[args.machine]:
        report.fault(f"machine {image.machine:#x}, not {args.machine}")
    if image.subsystem != peimage.IMAGE_SUBSYSTEM_NATIVE:
        report.fault(f"subsystem {image.subsystem}, not native (1)")
    if not image.characteristics & peimage.IMAGE_FILE_EXECUTABLE_IMAGE or image.characteristics & peimage.IMAGE_FILE_DLL:
        report.fault(f"file characteristics {image.characteristics:#x}: an executable image that is no DLL expected")
    if image.characteristics & peimage.IMAGE_FILE_RELOCS_STRIPPED:
        report.fault("relocations stripped: the image loads only at its preferred base")
    for flag, name in ((peimage.DLLCHAR_DYNAMIC_BASE, "dynamic base"), (peimage.DLLCHAR_NX_COMPAT, "NX-compatible"),
                       (peimage.DLLCHAR_WDM_DRIVER, "WDM driver")):
        if not image.dll_characteristics & flag:
            report.fault(f"not marked {name}")
    report_relocations(report, image, args)
    computed = peimage.pe_checksum(image.data, image.checksum_offset)
    if image.checksum != computed:
        report.fault(f"checksum {image.checksum:#010x}, the image's is {computed:#010x}; the loader refuses a driver "
                     "whose checksum is wrong")
    if image.exports():
        report.fault("has an export directory; a driver exports nothing")
    if args.objects and args.map:
        program = read_program(args)
        rvas = routine_rvas(program, read_map(args.map, image))
        entry = next((rva for r, rva in rvas.items() if r.symbol.name == callgraph.INIT_ROUTINE), None)
        if entry != image.entry_rva:
            where = image.section_at(image.entry_rva)
            report.fault(f"entry point {image.entry_rva:#x} ({where.name if where else 'no section'}) is not "
                         f"DriverEntry ({entry:#x})" if entry is not None else "no DriverEntry in the map")
    report.note(f"machine {args.machine}, subsystem native, entry {image.entry_rva:#x}, checksum {image.checksum:#010x},"
                f" {len(image.data)} bytes")
    return report.finish("headers")


def report_relocations(report, image, args):
    rva, size = image.directory(peimage.DIR_BASERELOC)
    if size == 0:
        report.fault("no base relocations: marked relocatable, a loader that finds no relocation directory "
                     "may take the image as fixed at its preferred base")
        return
    entries = image.base_relocations()
    absolute = [e for e in entries if e[1] != peimage.REL_BASED_ABSOLUTE]
    for entry_rva, kind in absolute:
        section = image.section_at(entry_rva)
        if kind != peimage.REL_BASED_DIR64:
            report.fault(f"base relocation of type {kind} at {entry_rva:#x}; a 64-bit image takes DIR64 only")
        if section is None or section.characteristics & peimage.SCN_MEM_DISCARDABLE and section.name != "INIT":
            report.fault(f"base relocation at {entry_rva:#x} lies in {section.name if section else 'no section'}")
    if args.objects:
        program = read_program(args)
        needed = []
        for obj in program.objects:
            kinds = coffobj.ABSOLUTE_RELOCATIONS[obj.machine]
            for section in obj.sections.values():
                if callgraph.section_kind(section.name) is None or section.characteristics & coffobj.SCN_LNK_REMOVE:
                    continue
                for offset, symbol, kind in section.relocations:
                    if kind in kinds:
                        needed.append((obj, section, offset, symbol, kinds[kind]))
        for obj, section, offset, symbol, kind in needed:
            if kind == "ADDR32":
                report.fault(f"{os.path.basename(obj.path)} {section.name}+{offset:#x} holds the 32-bit absolute "
                             f"address of {symbol.name}, which no relocation can place above 4 GiB")
        if len(absolute) != len([n for n in needed if n[4] == "ADDR64"]):
            report.fault(f"{len(absolute)} base relocation(s) for {len(needed)} absolute address(es) in the objects")
        report.note(f"base relocations: {len(absolute)} for the {len(needed)} absolute address(es) the objects hold")


def check_sections(args):
    report = Report(args.label)
    image = read_image(args.image)
    init = image.section_named("INIT")
    want_init = peimage.SCN_CNT_CODE | peimage.SCN_MEM_EXECUTE | peimage.SCN_MEM_READ | peimage.SCN_MEM_DISCARDABLE
    if init is None:
        report.fault("no INIT section")
    elif init.characteristics & want_init != want_init:
        report.fault(f"INIT is {peimage.characteristics_text(init.characteristics)}; it must be code, discardable, "
                     "execute, read")
    for section in image.sections:
        flags = section.characteristics
        if flags & peimage.SCN_MEM_WRITE and flags & peimage.SCN_MEM_EXECUTE:
            report.fault(f"{section.name} is both writable and executable")
        if section.is_pageable() and flags & peimage.SCN_MEM_DISCARDABLE:
            report.fault(f"{section.name} is pageable and discardable")
        report.note(f"section {section.name:8} {section.virtual_size:6} bytes  {flags:#010x} "
                    f"{peimage.characteristics_text(flags)}")
    program = read_program(args)
    rvas = routine_rvas(program, read_map(args.map, image))
    resident = program.resident_routines()
    for routine in program.routines:
        if routine not in rvas:
            report.fault(f"{routine.label} is not in the link map")
            continue
        section = image.section_at(rvas[routine])
        expected = program.expected_kind(routine, resident)
        if not section_holds(section, expected):
            where = f"{section.name} ({peimage.characteristics_text(section.characteristics)})" if section \
                else "no section"
            report.fault(f"{routine.label} sits in {where}; it belongs in {describe_kind(expected)}")
    # The data that resident code reads: non-paged, and kept after load.
    placed = read_map(args.map, image)
    for routine in resident:
        for offset, symbol, _ in routine.section.relocations:
            if not routine.symbol.value <= offset < routine.obj.function_range(routine.symbol)[1]:
                continue
            target = data_section_of(program, routine.obj, symbol)
            if target is None:
                continue
            obj, section = target
            rva = placed.get((os.path.basename(obj.path), section.name))
            image_section = image.section_at(rva) if rva is not None else None
            if image_section is None or image_section.is_pageable() or \
                    image_section.characteristics & peimage.SCN_MEM_DISCARDABLE:
                report.fault(f"resident {routine.label} reads {symbol.name}, which sits in "
                             f"{image_section.name if image_section else 'no section'}")
    return report.finish("sections")


def section_holds(section, kind):
    if section is None or not section.characteristics & peimage.SCN_MEM_EXECUTE:
        return False
    discardable = section.characteristics & peimage.SCN_MEM_DISCARDABLE
    if kind == "INIT":
        return section.name == "INIT" and discardable
    if kind == "PAGE":
        return section.is_pageable() and not discardable
    return not section.is_pageable() and not discardable


def describe_kind(kind):
    return {"INIT": "INIT (discardable)", "PAGE": "PAGE (pageable)", "resident": ".text (resident)"}[kind]


def data_section_of(program, obj, symbol):
    """(object, section) of the data a relocation reaches, None for code and imports."""
    if symbol.defined:
        section = obj.sections[symbol.section_number]
        if section.characteristics & coffobj.SCN_CNT_CODE or callgraph.section_kind(section.name) is None:
            return None
        return obj, section
    return program.data.get(symbol.name)


def check_unwind(args):
    report = Report(args.label)
    image = read_image(args.image)
    program = read_program(args).read_graph()
    program.read_frames(su_files(args.objects))
    rvas = routine_rvas(program, read_map(args.map, image))
    rva, size = image.directory(peimage.DIR_EXCEPTION)
    entry_size = 12 if image.machine == peimage.IMAGE_FILE_MACHINE_AMD64 else 8
    layout = "<III" if entry_size == 12 else "<II"
    entries = [struct.unpack_from(layout, image.read(rva + i, entry_size))
               for i in range(0, size - size % entry_size, entry_size)]
    table = [entry[0] for entry in entries]
    if table != sorted(table):
        report.fault("the function table is not sorted by address; the platform searches it by halves")
    for entry in entries:
        begin = entry[0]
        code = image.section_at(begin)
        if code is None or not code.characteristics & peimage.SCN_MEM_EXECUTE:
            report.fault(f"function table entry at {begin:#x} begins outside the code")
        # x64: begin, end, unwind data; ARM64: begin, then the unwind data or
        # (low bits set) the unwind description packed in place.
        unwind = entry[2] if entry_size == 12 else (entry[1] if entry[1] & 3 == 0 else None)
        if unwind is not None:
            where = image.section_at(unwind)
            if where is None or where.characteristics & peimage.SCN_MEM_DISCARDABLE or where.is_pageable():
                report.fault(f"the unwind data of the routine at {begin:#x} lies in "
                             f"{where.name if where else 'no section'}: the platform reads it at any time")
    begins = set(table)
    return_address = 8 if image.machine == peimage.IMAGE_FILE_MACHINE_AMD64 else 0
    leaves = 0
    for routine in program.routines:
        if routine.frame is None:
            report.fault(f"{routine.label} has no frame size in its stack usage file")
            continue
        leaf = not routine.makes_calls and routine.frame <= return_address
        leaves += leaf
        if not leaf and rvas.get(routine) not in begins:
            report.fault(f"{routine.label} is no leaf (frame {routine.frame} bytes"
                         f"{', makes calls' if routine.makes_calls else ''}) and has no function table entry: "
                         "the platform cannot unwind through it")
    report.note(f"{len(table)} function table entries for {len(program.routines) - leaves} routine(s) that are "
                f"no leaf ({leaves} leaf routine(s) need none)")
    return report.finish("unwind data")


def su_files(objects):
    folder = objects if os.path.isdir(objects) else os.path.dirname(objects.split(",")[0])
    return sorted(glob.glob(os.path.join(folder, "*.su")))


# ---------------------------------------------------------------------------
FORBIDDEN = {("resident", "PAGE"): "resident {what} reaches pageable code or data",
             ("resident", "INIT"): "resident {what} reaches initialization code discarded after load",
             ("PAGE", "INIT"): "pageable code reaches initialization code discarded after load"}


def check_mismatch(args):
    report = Report(args.label)
    program = read_program(args)
    checked = 0
    for obj in program.objects:
        for section in obj.sections.values():
            kind = callgraph.section_kind(section.name)
            if kind not in ("resident", "PAGE"):
                continue
            for offset, symbol, type_ in section.relocations:
                target = target_section(program, obj, section, offset, symbol, type_)
                if target is None:
                    continue
                target_obj, target_sec, target_offset = target
                target_kind = callgraph.section_kind(target_sec.name)
                checked += 1
                rule = FORBIDDEN.get((kind, target_kind))
                if rule is None:
                    continue
                referrer = obj.item_at(section, offset)
                what = "code" if section.characteristics & coffobj.SCN_CNT_CODE else "data"
                referrer_name = coffobj.routine_name(referrer.name) if referrer else f"{section.name}+{offset:#x}"
                item = target_obj.item_at(target_sec, target_offset) if target_offset is not None else None
                target_name = coffobj.routine_name(item.name) if item else target_sec.name
                report.fault(f"{referrer_name} ({os.path.basename(obj.path)}, {section.name}) refers to "
                             f"{target_name} ({os.path.basename(target_obj.path)}, {target_sec.name}): "
                             f"{rule.format(what=what)}")
    report.note(f"{checked} references between the objects' sections checked")
    return report.finish("section mismatch")


def target_section(program, obj, section, offset, symbol, type_):
    """(object, section, offset or None) a relocation reaches; None for imports."""
    target = obj.target(section, offset, symbol, type_)
    if target is not None:
        return (obj,) + target
    routine = program.exported.get(symbol.name)
    if routine is not None:
        return routine.obj, routine.section, routine.symbol.value
    data = program.data.get(symbol.name)
    return data + (None,) if data else None


# ---------------------------------------------------------------------------
def check_stack(args):
    report = Report(args.label)
    program = read_program(args).read_graph()
    program.read_frames(su_files(args.objects))
    entries = program.entry_routines()
    if not entries:
        report.fault("no DriverEntry among the objects")
        return report.finish("stack")
    for routine in program.routines:
        if routine.frame is None:
            report.fault(f"{routine.label} has no frame size in its stack usage file")
        elif routine.frame_kind != "static":
            report.fault(f"{routine.label} has a {routine.frame_kind} frame; its depth is not known at build time")
        for offset in routine.indirect_calls:
            report.fault(f"{routine.label} calls through a pointer at +{offset:#x}; its callee is not known")
    if report.faults:
        return report.finish("stack")
    deepest = {}
    for entry in entries:
        chain = deepest_chain(entry, [], deepest, report)
        if chain is None:
            continue
        total = sum(r.frame for r in chain)
        text = " -> ".join(f"{r.name} {r.frame}" for r in chain)
        if total > args.budget:
            report.fault(f"{entry.name}: {total} bytes deep, over the budget of {args.budget}: {text}")
        else:
            report.note(f"{entry.name}: {total} bytes: {text}")
    return report.finish(f"stack (budget {args.budget} bytes a chain)")


def deepest_chain(routine, path, deepest, report):
    """The routines of the deepest chain from routine on; None on recursion."""
    if routine in path:
        cycle = path[path.index(routine):] + [routine]
        report.fault("recursion: " + " -> ".join(r.name for r in cycle) + "; its depth has no bound")
        return None
    if routine in deepest:
        return deepest[routine]
    best = []
    for callee in sorted(routine.calls, key=lambda r: r.name):
        chain = deepest_chain(callee, path + [routine], deepest, report)
        if chain is None:
            return None
        # The deepest, and of chains as deep the longest: a leaf whose frame
        # is empty (ARM64's, where the call pushes nothing) still shows.
        if (sum(r.frame for r in chain), len(chain)) > (sum(r.frame for r in best), len(best)):
            best = chain
    deepest[routine] = [routine] + best
    return deepest[routine]


# ---------------------------------------------------------------------------
def main():
    parser = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("check", choices=["imports", "headers", "sections", "unwind", "mismatch", "stack"])
    parser.add_argument("image", nargs="?")
    parser.add_argument("--label", default="driver image")
    parser.add_argument("--objects", help="the folder of the image's objects, or a comma-separated list")
    parser.add_argument("--map", help="the linker's map of the image")
    parser.add_argument("--defs", nargs="*", default=[], help="the .def files of the modules that may be imported")
    parser.add_argument("--machine", choices=sorted(MACHINES), default="x64")
    parser.add_argument("--objdump", default="llvm-objdump")
    parser.add_argument("--budget", type=int, default=STACK_BUDGET)
    args = parser.parse_args()
    checks = {"imports": check_imports, "headers": check_headers, "sections": check_sections, "unwind": check_unwind,
              "mismatch": check_mismatch, "stack": check_stack}
    if args.check in ("imports", "headers", "sections", "unwind") and not args.image:
        parser.error(f"{args.check} reads an image")
    sys.exit(checks[args.check](args))


if __name__ == "__main__":
    main()
