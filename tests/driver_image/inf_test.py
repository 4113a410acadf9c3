#!/usr/bin/env python3
"""The INF check on the package's INF, and on copies with one fault planted
each, which it must name.

Usage: inf_test.py CHECK_INF_FOLDER INF KNOWN_PRODUCT_SOURCE"""

import os
import sys

sys.path.insert(0, sys.argv[1])
import check_inf  # noqa: E402

# (what is planted, text replaced, its replacement, what the check must say)
PLANTED = [
    ("a missing section", "[ChgrService]\n", "[ChgrServiceRenamed]\n",
     "AddService references section [ChgrService]"),
    ("an undefined string", "%Tovin9Loader% =", "%Tovin9Loadr% =",
     "%Tovin9Loadr% in [ChgrModels.NTamd64] is not defined"),
    ("another binary", "ServiceBinary = %13%\\chgrmc.sys", "ServiceBinary = %13%\\other.sys",
     "ServiceBinary %13%\\other.sys is not the image chgrmc.sys"),
    ("a boot-start service", "StartType = 3", "StartType = 0", "does not start on demand"),
    ("a product left out", "%Qen2060Autoloader% = ChgrInstall, SCSI\\ChangerQEN_____QEN2060_________\n\n[ChgrModels.NTarm64]",
     "\n[ChgrModels.NTarm64]", "[ChgrModels.NTamd64] has no hardware ID for the known product 'QEN2060      '"),
    ("a product not in the table", "QEN8120_________", "QEN8121_________",
     "QEN8121_________: no product of the known-product table"),
    ("another class", "Class = MediumChanger", "Class = TapeDrive", "Class is not MediumChanger"),
]


def main():
    _, _, inf, source = sys.argv
    with open(inf) as f:
        text = f.read()
    with open(source) as f:
        products = check_inf.known_products(f.read())
    failures = []
    if len(products) != 5:
        failures.append(f"{len(products)} rows read from the known-product table, not 5")
    faults = check_inf.check(text, products)
    for fault in faults:
        failures.append(f"the package's INF: {fault}")
    for what, old, new, expected in PLANTED:
        if old not in text:
            failures.append(f"{what}: the INF no longer holds {old!r} to plant it in")
            continue
        faults = check_inf.check(text.replace(old, new, 1), products)
        if not any(expected in fault for fault in faults):
            failures.append(f"{what}: no fault says {expected!r} (said: {faults})")
    for failure in failures:
        print(f"inf test: {failure}", file=sys.stderr)
    print(f"inf test: {os.path.basename(inf)} and {len(PLANTED)} planted faults checked")
    sys.exit(1 if failures else 0)


if __name__ == "__main__":
    main()
