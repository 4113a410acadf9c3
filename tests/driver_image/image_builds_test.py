#!/usr/bin/env python3
"""Builds the driver images on their own (cmake -S miniport/image) from
copies of the tree, as a clean clone would:

  reproducible  two builds from two copies of the tree at different paths
                give the same bytes, and the same as the build's own images
  defaults      with the measures against each toolchain's defaults left
                out, the image checks fail on what that toolchain misses

  image_builds_test.py reproducible|defaults TREE SCRATCH CHECK_IMAGE OBJDUMP CMAKE GENERATOR MAKE_PROGRAM
                       [BUILT_IMAGE_FOLDER]"""

import filecmp
import os
import shutil
import subprocess
import sys

IMAGES = ("x64-mingw", "x64-lld", "arm64-lld")

# The measures each toolchain needs (miniport/image/CMakeLists.txt), and what
# the checks say of an image built without them.
DEFAULTS = {
    "x64-lld": {
        "leave_out": "discardable-init;finish;unwind-tables",
        "expected": {
            "headers": ["no base relocations", "checksum 0x00000000"],
            "sections": ["INIT is code, execute, read; it must be code, discardable"],
            "unwind": ["has no function table entry"],
        },
    },
    "x64-mingw": {
        "leave_out": "small-code-model;gnu-import-libraries;no-exports;discardable-init;finish",
        "expected": {
            "imports": ["name(s) (", "; a driver exports nothing", "names no routine: its lookup table is empty"],
            "headers": ["an executable image that is no DLL expected", "has an export directory"],
            "sections": ["INIT is code, execute, read; it must be code, discardable"],
            "mismatch": ["(entry.obj, .rdata$.refptr.", "resident data reaches pageable code"],
        },
    },
}


def copy_tree(tree, destination):
    """The parts of the tree the images are built from, and nothing else."""
    for part in ("platform", "miniport"):
        shutil.copytree(os.path.join(tree, part), os.path.join(destination, part),
                        ignore=shutil.ignore_patterns("__pycache__"))


CMAKE = ["cmake", "-G", "Ninja"]


def build(tree, folder, images, leave_out=""):
    subprocess.run(CMAKE + ["-S", os.path.join(tree, "miniport", "image"), "-B", folder,
                            f"-DCHGR_IMAGES={';'.join(images)}", f"-DCHGR_IMAGE_LEAVE_OUT={leave_out}"],
                   check=True, stdout=subprocess.DEVNULL)
    subprocess.run([CMAKE[0], "--build", folder, "-j", "2"], check=True, stdout=subprocess.DEVNULL)


def first_difference(a, b):
    with open(a, "rb") as f, open(b, "rb") as g:
        x, y = f.read(), g.read()
    if len(x) != len(y):
        return f"{len(x)} bytes against {len(y)}"
    offset = next(i for i in range(len(x)) if x[i] != y[i])
    return f"first difference at byte {offset:#x}"


def reproducible(tree, scratch, built):
    folders = []
    for name in ("a", os.path.join("a-longer-folder", "b")):
        copy = os.path.join(scratch, name, "tree")
        copy_tree(tree, copy)
        folder = os.path.join(scratch, name, "build")
        build(copy, folder, IMAGES)
        folders.append(os.path.join(folder, "driver"))
    failures = []
    built_here = [i for i in IMAGES if os.path.exists(os.path.join(folders[0], i, "chgrmc.sys"))]
    if not built_here:
        failures.append("no image was built")
    for image in built_here:
        files = [os.path.join(f, image, "chgrmc.sys") for f in folders]
        if built:
            files.append(os.path.join(built, image, "chgrmc.sys"))
        for other in files[1:]:
            if not filecmp.cmp(files[0], other, shallow=False):
                failures.append(f"{image}: {files[0]} and {other} differ ({first_difference(files[0], other)})")
        print(f"reproducible: {image}: {len(files)} builds, {os.path.getsize(files[0])} bytes each"
              f"{'' if failures else ', byte for byte the same'}")
    return failures


def defaults(tree, scratch, check_image, objdump):
    copy = os.path.join(scratch, "tree")
    copy_tree(tree, copy)
    defs = [os.path.join(copy, "miniport", "image", d) for d in ("mcd.def", "ntoskrnl.def")]
    failures = []
    for image, case in DEFAULTS.items():
        folder = os.path.join(scratch, image)
        build(copy, folder, [image], case["leave_out"])
        if not os.path.exists(os.path.join(folder, "driver", image, "chgrmc.sys")):
            print(f"defaults: {image}: its toolchain is not installed; not tried")
            continue
        for check, expected in case["expected"].items():
            result = subprocess.run(
                [sys.executable, "-B", check_image, check, os.path.join(folder, "driver", image, "chgrmc.sys"),
                 "--label", f"{image} by default", "--objects", os.path.join(folder, image, "obj"),
                 "--map", os.path.join(folder, "driver", image, "chgrmc.map"), "--defs", *defs,
                 "--machine", image.split("-")[0], "--objdump", objdump], capture_output=True, text=True)
            print(result.stderr, end="")
            if result.returncode != 1:
                failures.append(f"{image} by default: the {check} check exited {result.returncode}, not 1")
            for text in expected:
                if text not in result.stderr:
                    failures.append(f"{image} by default: the {check} check never says '{text}'")
    return failures


def main():
    if len(sys.argv) < 9:
        sys.exit(__doc__)
    kind, tree, scratch, check_image, objdump, cmake, generator, make_program = sys.argv[1:9]
    CMAKE[:] = [cmake, "-G", generator] + ([f"-DCMAKE_MAKE_PROGRAM={make_program}"] if make_program else [])
    shutil.rmtree(scratch, ignore_errors=True)
    if kind == "reproducible":
        failures = reproducible(tree, scratch, sys.argv[9] if len(sys.argv) > 9 else None)
    else:
        failures = defaults(tree, scratch, check_image, objdump)
    for failure in failures:
        print(f"{kind}: {failure}", file=sys.stderr)
    if not failures:
        shutil.rmtree(scratch, ignore_errors=True)
    sys.exit(1 if failures else 0)


if __name__ == "__main__":
    main()
