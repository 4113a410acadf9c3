#!/usr/bin/env python3
"""The driver package's INF, read as Windows' setup reads its structure:
every section it references exists, every %string% is defined, the driver
is installed as a kernel service started on demand whose binary is the
image, in the medium changer class, for the hardware IDs of exactly the
products of the miniport's known-product table.

Usage: check_inf.py INF KNOWN_PRODUCT_SOURCE [IMAGE_NAME]
No INF validator of the platform runs here; this reads what one would."""

import re
import sys

MEDIUM_CHANGER_CLASS_GUID = "{ce5939ae-ebde-11d0-b181-0000f8753ec4}"
SERVICE_KERNEL_DRIVER = "1"
SERVICE_DEMAND_START = "3"
VENDOR_LENGTH = 8
PRODUCT_LENGTH = 16
# Directory IDs (%13%, %12%...) are numbers, not strings of the INF.
DIRECTORY_ID = re.compile(r"^\d+$")


def parse(text):
    """{section name (lower case): [(key or None, value)]}, and the names as written."""
    sections, names, current = {}, {}, None
    for number, raw in enumerate(text.splitlines(), 1):
        line = strip_comment(raw).strip()
        if not line:
            continue
        m = re.match(r"^\[([^\]]+)\]$", line)
        if m:
            current = m.group(1).strip().lower()
            names[current] = m.group(1).strip()
            sections.setdefault(current, [])
            continue
        if current is None:
            raise ValueError(f"line {number}: an entry before any section")
        key, sep, value = line.partition("=")
        sections[current].append((key.strip(), value.strip()) if sep else (None, line))
    return sections, names


def strip_comment(line):
    """A line without its comment: ';' outside double quotes."""
    out, quoted = [], False
    for c in line:
        if c == '"':
            quoted = not quoted
        elif c == ";" and not quoted:
            break
        out.append(c)
    return "".join(out)


def values(entry_value):
    return [v.strip() for v in entry_value.split(",")]


def known_products(source_text):
    """The compared prefix of each row of KnownProductTable."""
    table = re.search(r"KnownProductTable\[\]\s*=\s*\{(.*?)\};", source_text, re.S)
    if not table:
        raise ValueError("no KnownProductTable in the source")
    return [text[:int(length)] for text, length in re.findall(r'\{"([^"]*)",\s*(\d+),', table.group(1))]


def check(text, products, image_name="chgrmc.sys"):
    faults = []
    try:
        sections, names = parse(text)
    except ValueError as e:
        return [str(e)]

    def entries(section):
        return sections.get(section.lower(), [])

    def value_of(section, key):
        return next((v for k, v in entries(section) if k and k.lower() == key.lower()), None)

    def need_section(name, by):
        if name.lower() not in sections:
            faults.append(f"{by} references section [{name}], which the INF does not have")
            return False
        return True

    for required in ("Version", "Manufacturer", "Strings", "SourceDisksNames", "SourceDisksFiles",
                     "DestinationDirs"):
        need_section(required, "the package")
    if value_of("Version", "Signature") != '"$WINDOWS NT$"':
        faults.append('[Version] Signature is not "$WINDOWS NT$"')
    if value_of("Version", "Class") != "MediumChanger":
        faults.append("[Version] Class is not MediumChanger")
    if (value_of("Version", "ClassGuid") or "").lower() != MEDIUM_CHANGER_CLASS_GUID:
        faults.append(f"[Version] ClassGuid is not the medium changer class's {MEDIUM_CHANGER_CLASS_GUID}")

    # Strings: every %name% used anywhere is defined in [Strings].
    defined = {k.lower() for k, _ in entries("Strings") if k}
    for section, items in sections.items():
        if section == "strings":
            continue
        for key, value in items:
            for token in re.findall(r"%([^%]+)%", f"{key or ''}={value}"):
                if not DIRECTORY_ID.match(token) and token.lower() not in defined:
                    faults.append(f"%{token}% in [{names[section]}] is not defined in [Strings]")

    # Models, install sections, services, files.
    hardware_ids = {}
    install_sections = set()
    for key, value in entries("Manufacturer"):
        models, *decorations = values(value)
        for decoration in decorations or [""]:
            name = f"{models}.{decoration}" if decoration else models
            if not need_section(name, "[Manufacturer]"):
                continue
            ids = []
            for _, model in entries(name):
                install, *model_ids = values(model)
                install_sections.add(install)
                ids.extend(model_ids)
            hardware_ids[name] = ids
    copied, services = set(), []
    for install in sorted(install_sections):
        if not need_section(install, "a model"):
            continue
        for key, value in entries(install):
            if key and key.lower() == "copyfiles":
                for files in values(value):
                    if files.startswith("@"):
                        copied.add(files[1:])
                    elif need_section(files, f"[{install}] CopyFiles"):
                        copied.update(v for _, v in entries(files))
        if need_section(f"{install}.Services", f"[{install}], a device with a function driver,"):
            for key, value in entries(f"{install}.Services"):
                if key and key.lower() == "addservice":
                    name, flags, service, *_ = values(value) + ["", ""]
                    if need_section(service, f"[{install}.Services] AddService"):
                        services.append((name, flags, service))
    if image_name not in copied:
        faults.append(f"no CopyFiles section copies {image_name}")
    for key, _ in entries("DestinationDirs"):
        if key and key.lower() != "defaultdestdir":
            need_section(key, "[DestinationDirs]")
    disks = {k for k, _ in entries("SourceDisksNames") if k}
    files = {k: v for k, v in entries("SourceDisksFiles") if k}
    if image_name not in files:
        faults.append(f"[SourceDisksFiles] does not name {image_name}")
    for name, disk in files.items():
        if values(disk)[0] not in disks:
            faults.append(f"[SourceDisksFiles] puts {name} on disk {values(disk)[0]}, which [SourceDisksNames] lacks")
    if not services:
        faults.append("no AddService installs a service for the devices")
    for name, flags, service in services:
        binary = value_of(service, "ServiceBinary") or ""
        if not binary.lower().endswith("\\" + image_name):
            faults.append(f"service {name}'s ServiceBinary {binary or '(none)'} is not the image {image_name}")
        if value_of(service, "ServiceType") != SERVICE_KERNEL_DRIVER:
            faults.append(f"service {name} is not a kernel driver (ServiceType 1)")
        if value_of(service, "StartType") != SERVICE_DEMAND_START:
            faults.append(f"service {name} does not start on demand (StartType 3)")
        if not int(flags or "0", 0) & 0x2:
            faults.append(f"service {name} is not marked as the devices' function driver (AddService flag 0x2)")

    # Hardware IDs: one per product of the table, in every models section.
    wanted = {product.replace(" ", "_") for product in products}
    for models, ids in hardware_ids.items():
        found = {}
        for hardware_id in ids:
            m = re.match(rf"^SCSI\\Changer(.{{{VENDOR_LENGTH}}})(.{{{PRODUCT_LENGTH}}})$", hardware_id)
            if not m or " " in hardware_id:
                faults.append(f"[{names[models.lower()]}] {hardware_id} is not SCSI\\Changer, an 8-character vendor "
                              "and a 16-character product, spaces as underscores")
                continue
            row = next((w for w in wanted if m.group(2).startswith(w)), None)
            if row is None:
                faults.append(f"[{names[models.lower()]}] {hardware_id}: no product of the known-product table")
            else:
                found.setdefault(row, []).append(hardware_id)
        for row in sorted(wanted - set(found)):
            faults.append(f"[{names[models.lower()]}] has no hardware ID for the known product {row.replace('_', ' ')!r}")
    return faults


def main():
    if len(sys.argv) < 3:
        sys.exit(__doc__)
    with open(sys.argv[1]) as f:
        text = f.read()
    with open(sys.argv[2]) as f:
        products = known_products(f.read())
    faults = check(text, products, sys.argv[3] if len(sys.argv) > 3 else "chgrmc.sys")
    for fault in faults:
        print(f"inf: {fault}", file=sys.stderr)
    if faults:
        sys.exit(1)
    print(f"inf: {sys.argv[1]}: structure ok, hardware IDs for the {len(products)} known products")


if __name__ == "__main__":
    main()
