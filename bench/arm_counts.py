#!/usr/bin/python3
"""Instructions per pixel of the ARM module's pixel loops, by class.

Reads the disassembly of a built ARMv7 module (arm-linux-gnueabihf-objdump)
and, for each kernel entry, finds its pixel loops: the innermost loops (a
backward branch and the code from its target) that divide. Every pixel takes
exactly two divisions (the stretch and the gain), so a loop handles
vdiv / 2 pixels per turn. Its instructions are counted by class and divided
by that number. A kernel has two: pixels whose levels come from a level run
(computed once per map element; the shorter) and pixels that compute them
from the maps.

    bench/arm_counts.py [MODULE.so]    (default: build/armv7/modules/libkx.kelto.so)

Exits 1 when a loop calls out or the module has no such loop.
"""
import os
import re
import subprocess
import sys

CLASSES = ["vdiv", "arithmetic", "vmrs", "other moves", "loads/stores", "branches", "other"]
KERNELS = ["kelto01", "kelto23", "kelto45"]
# A kernel's two pixel loops, shortest first: the one that takes each pixel's
# levels from a level run (multipliers up to 0.75), and the one that computes
# them from the maps.
LOOP_NAMES = ["from a run", "from the maps"]

ARITHMETIC = re.compile(
    r"^(vadd|vsub|vmul|vnmul|vmla|vmls|vnmla|vnmls|vneg|vabs|vcvt|vcmp|vcmpe|vsqrt"
    r"|add|adds|sub|subs|rsb|rsbs|mul|muls|mla|mls|and|ands|orr|orrs|eor|eors|bic|bics"
    r"|lsl|lsls|lsr|lsrs|asr|asrs|ror|cmp|cmn|tst|teq|usat|ssat|ubfx|sbfx|bfi|bfc|uxtb|uxth"
    r"|sxtb|sxth|clz|orn|mvn|mvns|adc|sbc|neg|negs)(\.|$)"
)
LOADS_STORES = re.compile(r"^(ldr|str|vldr|vstr|ldm|stm|vldm|vstm|vld1|vst1|push|pop|vpush|vpop|ldrd|strd)")
MOVES = re.compile(r"^(vmov|mov|movs|movw|movt|it|ite|itt|itte|ittt|itee|iteee|ittee)(\.|$|[a-z]*$)")
BRANCH = re.compile(r"^(b|bl|blx|bx|cbz|cbnz)(eq|ne|cs|hs|cc|lo|mi|pl|vs|vc|hi|ls|ge|lt|gt|le|al)?(\.[nw])?$")


def classify(mnemonic):
    base = mnemonic.split(".")[0]
    if base.startswith("vdiv"):
        return "vdiv"
    if base.startswith("vmrs"):
        return "vmrs"
    if BRANCH.match(mnemonic):
        return "branches"
    if LOADS_STORES.match(base):
        return "loads/stores"
    if ARITHMETIC.match(mnemonic) or ARITHMETIC.match(strip_condition(base)):
        return "arithmetic"
    if MOVES.match(mnemonic) or MOVES.match(strip_condition(base)) or base.startswith("it"):
        return "other moves"
    return "other"


def strip_condition(base):
    for cc in ("eq", "ne", "cs", "hs", "cc", "lo", "mi", "pl", "vs", "vc", "hi", "ls", "ge", "lt", "gt", "le"):
        if base.endswith(cc) and len(base) > len(cc):
            return base[: -len(cc)]
    return base


def functions(module):
    text = subprocess.run(
        ["arm-linux-gnueabihf-objdump", "-d", "--no-show-raw-insn", module],
        check=True, capture_output=True, text=True).stdout
    result, name = {}, None
    for line in text.splitlines():
        header = re.match(r"^[0-9a-f]+ <(.+)>:$", line)
        if header:
            name = header.group(1)
            result[name] = []
            continue
        insn = re.match(r"^\s+([0-9a-f]+):\s+(\S+)\s*(.*)$", line)
        if name and insn and not insn.group(2).startswith("."):
            result[name].append((int(insn.group(1), 16), insn.group(2), insn.group(3)))
    return result


def pixel_loops(code):
    """The innermost loops (a backward branch and the code from its target)
    that divide: (divisions, instructions) for each, shortest first."""
    loops = []
    for i, (address, mnemonic, operands) in enumerate(code):
        if not BRANCH.match(mnemonic) or mnemonic.startswith(("bl", "bx")):
            continue
        target = re.match(r"([0-9a-f]+)", operands.split(",")[-1].strip())
        if target and int(target.group(1), 16) <= address:
            loops.append((int(target.group(1), 16), address))
    innermost = [(to, at) for to, at in loops
                 if not any(to <= to2 and at2 <= at and (to2, at2) != (to, at) for to2, at2 in loops)]
    found = []
    for to, at in innermost:
        body = [c for c in code if to <= c[0] <= at]
        divisions = sum(1 for c in body if c[1].startswith("vdiv"))
        if divisions >= 2 and divisions % 2 == 0:  # two per pixel
            found.append((divisions, body))
    return sorted(found, key=lambda f: len(f[1]) / f[0])


def main():
    module = sys.argv[1] if len(sys.argv) > 1 else os.path.join(
        os.path.dirname(os.path.abspath(__file__)), "..", "build", "armv7", "modules", "libkx.kelto.so")
    code = functions(module)
    ok = True
    print(f"ARM pixel loops of {os.path.relpath(module)}: instructions per pixel")
    print("| kernel | levels | pixels per turn | total | " + " | ".join(CLASSES) + " | calls |")
    print("|---|---|---|---|" + "---|" * len(CLASSES) + "---|")
    for kernel in KERNELS:
        loops = pixel_loops(code.get(kernel + ".expand", []))
        if not loops:
            print(f"| {kernel} | no pixel loop found |")
            ok = False
            continue
        for n, (divisions, body) in enumerate(loops):
            pixels = divisions / 2
            counts = {c: 0 for c in CLASSES}
            calls = 0
            for _, mnemonic, _ in body:
                counts[classify(mnemonic)] += 1
                calls += mnemonic.startswith(("bl", "blx")) and not mnemonic.startswith(("ble", "bls"))
            ok = ok and calls == 0
            cells = " | ".join(f"{counts[c] / pixels:g}" for c in CLASSES)
            where = LOOP_NAMES[n] if len(loops) == len(LOOP_NAMES) else f"loop {n + 1}"
            print(f"| {kernel} | {where} | {pixels:g} | {len(body) / pixels:g} | {cells} | {calls} |")
    return 0 if ok else 1


if __name__ == "__main__":
    sys.exit(main())
