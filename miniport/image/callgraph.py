"""The miniport's routines as the objects hold them: where each one sits,
what it calls, what it takes the address of, what data it reads, and its
frame from -fstack-usage."""

import os
import re
import subprocess

import coffobj

# The two routines the class driver may call where paging is not allowed
# (the size report, at device creation; the sense routine, during a send):
# they and every routine they call are resident. The entry point runs once,
# from initialization code; everything else is pageable.
RESIDENT_ENTRY_ROUTINES = ("ChangerAdditionalExtensionSize", "ChangerError")
INIT_ROUTINE = "DriverEntry"

X64_CALLS = {"call", "callq"}
ARM64_CALLS = {"bl", "blr"}
BRANCH = re.compile(r"^(j[a-z]+|b|b\.[a-z]+|cbn?z|tbn?z|br)$")


def section_kind(name):
    """INIT, PAGE, resident, or None for what the loader never runs or
    reads through the code (unwind data, linker directives, debug data)."""
    if name == "INIT":
        return "INIT"
    if name.startswith("PAGE"):
        return "PAGE"
    if name.startswith((".pdata", ".xdata", ".debug", ".drectve", ".llvm_addrsig")):
        return None
    return "resident"


class Routine:
    def __init__(self, obj, symbol):
        self.obj = obj
        self.symbol = symbol
        self.section = obj.sections[symbol.section_number]
        self.name = coffobj.routine_name(symbol.name)
        self.calls = set()  # routines called or tail-called
        self.imports = set()  # names outside the objects, called
        self.references = set()  # routines whose address it takes
        self.makes_calls = False
        self.indirect_calls = []  # offsets of calls through a register or memory
        self.frame = None  # bytes, from -fstack-usage
        self.frame_kind = None

    @property
    def label(self):
        return f"{self.name} ({os.path.basename(self.obj.path)}, {self.section.name})"


class Program:
    """Every routine of a folder of objects and the edges between them."""

    def __init__(self, object_paths, objdump="llvm-objdump"):
        self.objects = [coffobj.CoffObject(p) for p in sorted(object_paths)]
        self.machine = self.objects[0].machine
        self.routines = []
        self.local = {}  # (object path, symbol name) -> Routine
        self.exported = {}  # symbol name -> Routine, for externally visible ones
        self.data = {}  # symbol name -> (object, section) for data defined anywhere
        for obj in self.objects:
            for section in obj.sections.values():
                for symbol in section.functions:
                    routine = Routine(obj, symbol)
                    self.routines.append(routine)
                    self.local[(obj.path, symbol.name)] = routine
                    if symbol.storage_class == coffobj.CLASS_EXTERNAL:
                        self.exported[symbol.name] = routine
                for symbol in section.items:
                    if not symbol.is_function and symbol.storage_class == coffobj.CLASS_EXTERNAL:
                        self.data[symbol.name] = (obj, section)
        self._objdump = objdump
        self._graph_read = False

    def read_graph(self):
        """Reads the calls and references from the objects' code, once, with
        one disassembler run over every object."""
        if self._graph_read:
            return self
        self._graph_read = True
        listing = subprocess.run([self._objdump, "-d", "--no-show-raw-insn"] + [o.path for o in self.objects],
                                 check=True, capture_output=True, text=True).stdout
        by_path = {o.path: o for o in self.objects}
        obj = None
        chunk = []
        for line in listing.splitlines():
            m = re.match(r"^(.+):\s+file format \S+$", line)
            if m and m.group(1) in by_path:
                if obj is not None:
                    self._read_instructions(obj, chunk)
                obj, chunk = by_path[m.group(1)], []
                continue
            chunk.append(line)
        if obj is not None:
            self._read_instructions(obj, chunk)
        return self

    def routine_named(self, obj, symbol_name):
        return self.local.get((obj.path, symbol_name)) or self.exported.get(symbol_name)

    def routine_at(self, obj, section, offset):
        for function in reversed(section.functions):
            if function.value <= offset:
                routine = self.local[(obj.path, function.name)]
                start, end = obj.function_range(function)
                return routine if offset < end else None
        return None

    def _read_instructions(self, obj, lines):
        # The disassembler lists the code sections that hold anything, in
        # order; the n-th of a name is the n-th such section of that name.
        code = [s for s in obj.sections.values() if s.characteristics & coffobj.SCN_CNT_CODE and s.size]
        section = None
        instructions = []
        for line in lines:
            m = re.match(r"^Disassembly of section (.+):$", line)
            if m:
                self._take(obj, section, instructions)
                instructions = []
                section = next((s for s in code if s.name == m.group(1)), None)
                if section is not None:
                    code.remove(section)
                continue
            m = re.match(r"^\s+([0-9a-f]+):\s+(\S+)\s*(.*)$", line)
            if m:
                instructions.append((int(m.group(1), 16), m.group(2), m.group(3)))
        self._take(obj, section, instructions)

    def _take(self, obj, section, instructions):
        if section is None:
            return
        calls = X64_CALLS if self.machine == coffobj.MACHINE_AMD64 else ARM64_CALLS
        relocations = sorted(section.relocations, key=lambda r: r[0])
        r = 0
        for i, (offset, mnemonic, operands) in enumerate(instructions):
            end = instructions[i + 1][0] if i + 1 < len(instructions) else section.size
            attached = []
            while r < len(relocations) and relocations[r][0] < end:
                if relocations[r][0] >= offset:
                    attached.append(relocations[r])
                r += 1
            routine = self.routine_at(obj, section, offset)
            if routine is None:
                continue
            is_call = mnemonic in calls
            is_branch = bool(BRANCH.match(mnemonic))
            if is_call:
                routine.makes_calls = True
            indirect = operands.startswith("*") or mnemonic in ("blr", "br")
            if indirect and is_call and not any(a[1].name.startswith("__imp_") for a in attached):
                routine.indirect_calls.append(offset)  # through a register or a pointer in memory
                continue
            if attached:
                for at, symbol, type_ in attached:
                    self._take_relocation(obj, section, routine, at, symbol, type_, is_call, is_branch, offset)
                continue
            if not (is_call or is_branch):
                continue
            if indirect:
                continue  # an indirect jump: a jump table within the routine
            m = re.match(r"^(?:0x)?([0-9a-f]+)\b", operands.split(",")[-1].strip()) if operands else None
            if m:
                self._take_edge(obj, section, routine, int(m.group(1), 16), is_call, offset)

    def _take_relocation(self, obj, section, routine, at, symbol, type_, is_call, is_branch, offset):
        target = obj.target(section, at, symbol, type_)
        if target is None:  # defined in another object, or imported
            name = symbol.name.removeprefix("__imp_")
            callee = self.exported.get(name)
            if callee is None and name not in self.data:
                if is_call or is_branch:
                    routine.imports.add(name)
            elif callee is not None:
                (routine.calls if is_call or is_branch else routine.references).add(callee)
            return
        target_section, target_offset = target
        if target_offset is None:
            if is_call:
                routine.indirect_calls.append(offset)  # into a section at an offset not known here
            return
        callee = self.routine_at(obj, target_section, target_offset)
        if callee is None or callee.symbol.value != target_offset:
            return  # data, or a place within a routine
        if is_call or is_branch:
            if callee is not routine or is_call:
                routine.calls.add(callee)
        else:
            routine.references.add(callee)

    def _take_edge(self, obj, section, routine, address, is_call, offset):
        callee = self.routine_at(obj, section, address)
        if callee is None or callee.symbol.value != address:
            return  # within a routine, or bytes of a jump table read as code
        if callee is not routine or is_call:
            routine.calls.add(callee)

    def read_frames(self, su_paths):
        """Frame sizes from -fstack-usage, matched to the routines by name.
        gcc names a routine by its declaration (file:line:column:declaration)
        and counts the return address in the frame; clang names it by its
        symbol (file:line:symbol) and leaves out what the x64 call pushed."""
        demangle_all(r.symbol.name for r in self.routines)
        return_address = 8 if self.machine == coffobj.MACHINE_AMD64 else 0
        by_symbol = {}
        by_name = {}
        for path in su_paths:
            with open(path) as f:
                for line in f:
                    parts = line.rstrip("\n").split("\t")
                    if len(parts) != 3:
                        continue
                    where, size, kind = parts
                    gcc = re.match(r"^.*?:\d+:\d+:(.*)$", where)
                    su = os.path.basename(path)
                    if gcc:
                        entry = (int(size), kind)
                        by_name.setdefault((su, declared_name(gcc.group(1))), []).append(entry)
                    else:
                        entry = (int(size) + return_address, kind)
                        by_symbol[(su, re.sub(r"^.*?:\d+:", "", where))] = entry
        for routine in self.routines:
            su = os.path.splitext(os.path.basename(routine.obj.path))[0] + ".su"
            entry = by_symbol.get((su, routine.symbol.name))
            candidates = [entry] if entry else by_name.get((su, symbol_declared_name(routine.symbol.name)), [])
            if candidates:
                # Two routines of one name in one object (clones, template
                # instances): the larger frame stands for both.
                routine.frame = max(c[0] for c in candidates)
                kinds = {c[1] for c in candidates}
                routine.frame_kind = "static" if kinds == {"static"} else ",".join(sorted(kinds - {"static"}))

    def entry_routines(self):
        """DriverEntry and every routine whose address it hands over."""
        self.read_graph()
        entry = next((r for r in self.routines if r.symbol.name == INIT_ROUTINE), None)
        if entry is None:
            return []
        return [entry] + sorted(entry.references, key=lambda r: r.name)

    def resident_routines(self):
        self.read_graph()
        roots = [r for r in self.routines if r.name in RESIDENT_ENTRY_ROUTINES]
        seen = set()
        while roots:
            routine = roots.pop()
            if routine not in seen:
                seen.add(routine)
                roots.extend(routine.calls)
        return seen

    def expected_kind(self, routine, resident):
        if routine.symbol.name == INIT_ROUTINE:
            return "INIT"
        return "resident" if routine in resident else "PAGE"


def declared_name(declaration):
    """The qualified name of a routine as gcc's stack usage file declares it
    ("void {anonymous}::Walk(const UCHAR*) [clone .constprop.0]")."""
    clone = " ".join(re.findall(r"\[clone ([^\]]+)\]", declaration))
    declaration = re.sub(r"\s*\[(clone|with) [^\]]*\]", "", declaration)
    head = declaration.split("(")[0].strip()
    name = head.split()[-1] if head else declaration
    return re.sub(r"<.*>$", "", name).replace("{anonymous}", "(anonymous namespace)"), clone


def symbol_declared_name(symbol_name):
    """The same for an Itanium-mangled symbol, through c++filt."""
    demangled = demangle(symbol_name)
    clone = " ".join(re.findall(r"\[clone ([^\]]+)\]", demangled))
    demangled = re.sub(r"\s*\[clone [^\]]*\]", "", demangled)
    demangled = demangled.replace("(anonymous namespace)", "{anonymous}")
    head = demangled.split("(")[0].strip()
    name = head.split()[-1] if head else demangled
    return re.sub(r"<.*>$", "", name).replace("{anonymous}", "(anonymous namespace)"), clone


_demangled = {}


def demangle_all(symbol_names, cxxfilt="llvm-cxxfilt"):
    names = sorted({n for n in symbol_names if n.startswith("_Z") and n not in _demangled})
    if names:
        out = subprocess.run([cxxfilt], input="\n".join(names) + "\n", capture_output=True, text=True,
                             check=True).stdout.splitlines()
        _demangled.update(zip(names, out))


def demangle(symbol_name):
    return _demangled.get(symbol_name, symbol_name)
