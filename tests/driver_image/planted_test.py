#!/usr/bin/env python3
"""Plants faults in scratch objects, compiled as the driver image's objects
are, and sees the image checks name each one.

  planted_test.py mismatch|stack CHECK_IMAGE OBJDUMP SCRATCH -- COMPILE COMMAND..."""

import os
import subprocess
import sys

HERE = os.path.dirname(os.path.abspath(__file__))

MISMATCH_EXPECTED = [
    ("ResidentCallsPaged", "PagedRoutine", "resident code reaches pageable"),
    ("ResidentCallsInit", "InitRoutine", "resident code reaches initialization code"),
    ("PagedCallsInit", "InitRoutine", "pageable code reaches initialization code"),
    ("ResidentPointerToPaged", "PagedRoutine", "resident data reaches pageable"),
    ("ResidentPointerToInit", "InitRoutine", "resident data reaches initialization code"),
    ("ResidentReadsPagedData", "PagedTable", "resident code reaches pageable code or data"),
]
MISMATCH_ALLOWED = ["InitCallsPaged"]

STACK_EXPECTED = {
    "PLANT_RECURSION": "recursion: PlantedWalk -> PlantedWalk",
    "PLANT_DYNAMIC_FRAME": "PlantedDynamicFrame (planted_stack.obj, PAGE) has a dynamic",
    "PLANT_INDIRECT_CALL": "PlantedCallThroughPointer (planted_stack.obj, PAGE) calls through a pointer",
    "PLANT_DEEP_CHAIN": "over the budget of 1024: PlantedOuterFrame",
}


def compile_planted(command, source, folder, defines=()):
    os.makedirs(folder, exist_ok=True)
    obj = os.path.join(folder, os.path.splitext(os.path.basename(source))[0] + ".obj")
    subprocess.run(command + [f"-D{d}" for d in defines] + ["-c", source, "-o", obj], check=True)
    return obj


def run_check(check_image, objdump, check, obj):
    result = subprocess.run([sys.executable, "-B", check_image, check, "--label", "planted", "--objects", obj,
                             "--objdump", objdump], capture_output=True, text=True)
    return result.returncode, result.stdout + result.stderr


def test_mismatch(check_image, objdump, scratch, command):
    obj = compile_planted(command, os.path.join(HERE, "planted_mismatch.cpp"), scratch)
    status, output = run_check(check_image, objdump, "mismatch", obj)
    failures = []
    if status != 1:
        failures.append(f"the check exited {status}, not 1")
    lines = output.splitlines()
    for referrer, target, rule in MISMATCH_EXPECTED:
        if not any(line.startswith(f"planted: {referrer} (") and f"refers to {target} (" in line and rule in line
                   for line in lines):
            failures.append(f"no line names {referrer} -> {target} ({rule})")
    for allowed in MISMATCH_ALLOWED:
        if any(f"planted: {allowed} (" in line for line in lines):
            failures.append(f"{allowed} was refused, though initialization code may reach anything")
    return failures, output


def test_stack(check_image, objdump, scratch, command):
    failures, outputs = [], []
    for define, expected in STACK_EXPECTED.items():
        obj = compile_planted(command, os.path.join(HERE, "planted_stack.cpp"), os.path.join(scratch, define),
                              [define])
        status, output = run_check(check_image, objdump, "stack", obj)
        outputs.append(output)
        if status != 1 or expected not in output:
            failures.append(f"{define}: exit {status}, and no line says '{expected}'")
    return failures, "".join(outputs)


def main():
    if len(sys.argv) < 6 or "--" not in sys.argv:
        sys.exit(__doc__)
    split = sys.argv.index("--")
    kind, check_image, objdump, scratch = sys.argv[1:split]
    command = sys.argv[split + 1:]
    test = {"mismatch": test_mismatch, "stack": test_stack}[kind]
    failures, output = test(check_image, objdump, scratch, command)
    print(output, end="")
    for failure in failures:
        print(f"planted {kind}: {failure}", file=sys.stderr)
    sys.exit(1 if failures else 0)


if __name__ == "__main__":
    main()
