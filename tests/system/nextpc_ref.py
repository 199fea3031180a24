#!/usr/bin/env python3
"""The true next instruction of ARM and Thumb instructions, for the debugger's next-PC test.

Each case is assembled with llvm-mc and run for one instruction on the unicorn emulator over a
copy of the test's code region: the code at BASE, a data area at BASE + 0x1000 whose word k holds
BASE + 0x3000 + 16k + (k & 1), registers as below. One line per case:

  name thumb code(hex words) cpsr r0..r15 next_pc next_thumb

  nextpc_ref.py BASE
"""
import re
import subprocess
import sys

from unicorn import Uc, UcError, UC_ARCH_ARM, UC_ERR_FETCH_UNMAPPED, UC_MODE_ARM, UC_MODE_THUMB
from unicorn.arm_const import (UC_ARM_REG_CPSR, UC_ARM_REG_LR, UC_ARM_REG_PC, UC_ARM_REG_R0,
                               UC_ARM_REG_SP)

ARM_CASES = [
    ("b", "b #256"), ("b_back", "b #-64"), ("bl", "bl #512"),
    ("beq", "beq #128"), ("bne", "bne #-32"), ("bcs", "bcs #64"),
    ("blx_imm", "blx #256"), ("blx_imm_h", "blx #258"),
    ("bx_thumb", "bx r3"), ("bx_arm", "bx r4"), ("blx_reg", "blx r3"), ("bxeq", "bxeq r4"),
    ("ldr_imm", "ldr pc, [r1, #8]"), ("ldr_imm_neg", "ldr pc, [r1, #-12]"),
    ("ldr_post", "ldr pc, [r1], #4"), ("ldr_reg", "ldr pc, [r1, r2]"),
    ("ldr_reg_sub", "ldr pc, [r1, -r2]"), ("ldr_lsl", "ldr pc, [r1, r2, lsl #2]"),
    ("ldr_lsr", "ldr pc, [r1, r2, lsr #2]"), ("ldr_lsr32", "ldr pc, [r1, r2, lsr #32]"),
    ("ldr_asr", "ldr pc, [r1, r5, asr #2]"), ("ldr_asr32", "ldr pc, [r1, r2, asr #32]"),
    ("ldr_ror", "ldr pc, [r1, r7, ror #4]"), ("ldr_rrx_c1", "ldr pc, [r8, r6, rrx]"), ("ldr_rrx_c0", "ldr pc, [r1, r6, rrx]"),
    ("ldreq", "ldreq pc, [r1, #4]"),
    ("ldmia", "ldmia r1, {r0, pc}"), ("ldmib", "ldmib r1, {r0, r2, pc}"),
    ("ldmda", "ldmda r1, {r0, pc}"), ("ldmdb", "ldmdb r1, {r0, r2, r3, pc}"),
    ("pop", "pop {r4, pc}"), ("ldm_one", "ldmia r1!, {pc}"),
    ("mov", "mov pc, r4"), ("mov_lr", "mov pc, lr"), ("add_imm", "add pc, r4, #64"),
    ("add_pc", "add pc, pc, r2"), ("sub", "sub pc, r4, #16"), ("rsb", "rsb pc, r2, r4"),
    ("and", "and pc, r4, #0xff000000"), ("eor", "eor pc, r4, r2"), ("orr", "orr pc, r4, r2"),
    ("bic", "bic pc, r4, #0xf00"), ("mvn", "mvn pc, r9"), ("adc_c0", "adc pc, r4, r2"),
    ("sbc_c1", "sbc pc, r4, r2"), ("rsc_c1", "rsc pc, r2, r4"),
    ("add_lsl_reg", "add pc, r4, r2, lsl r0"), ("add_lsr_reg", "add pc, r4, r2, lsr r10"),
    ("add_ror_imm", "add pc, r4, r6, ror #4"), ("add_rrx_c0", "add pc, r4, r6, rrx"),
    ("add_rrx_c1", "add pc, r8, r6, rrx"),
    ("addne", "addne pc, r4, r2"),
    ("plain", "add r0, r1, r2"), ("plain_ldr", "ldr r0, [r1]"),
]

THUMB_CASES = [
    ("t_bl", "bl #1024"), ("t_bl_back", "bl #-2048"), ("t_blx", "blx #1024"),
    ("t_mov", "mov pc, r4"), ("t_bx_thumb", "bx r3"), ("t_bx_arm", "bx r4"),
    ("t_blx_reg", "blx r3"), ("t_beq", "beq #-20"), ("t_bne", "bne #40"),
    ("t_bcs", "bcs #100"), ("t_pop", "pop {r0, pc}"), ("t_pop_one", "pop {pc}"),
    ("t_b", "b #100"), ("t_b_back", "b #-200"), ("t_add", "add pc, r2"),
    ("t_plain", "adds r0, r1, r2"),
]

FLAGS = [(0, 0), (1, 0), (0, 1), (1, 1)]  # (Z, C)


def assemble(triple, texts):
    """The encodings of the instructions, in order, from one run of llvm-mc."""
    out = subprocess.run(["llvm-mc", "-triple=" + triple, "-show-encoding"],
                         input="\n".join(texts) + "\n", capture_output=True, text=True,
                         check=True).stdout
    codes = [bytes(int(b, 16) for b in m.split(","))
             for m in re.findall(r"encoding: \[([^\]]*)\]", out)]
    assert len(codes) == len(texts), out
    return codes


def regs_for(base):
    r = [0] * 16
    r[0] = 2
    r[1] = base + 0x1200
    r[2] = 0x10
    r[3] = base + 0x401
    r[4] = base + 0x800
    r[5] = 0xFFFFFFF0
    r[6] = 0x20
    r[7] = 0x00000C00
    r[8] = (base + 0x1200 - 0x80000000) & 0xFFFFFFFF
    r[9] = (~(base + 0x900)) & 0xFFFFFFFF
    r[10] = 3
    r[13] = base + 0x1400
    r[14] = base + 0x2000
    r[15] = base
    return r


def main():
    base = int(sys.argv[1], 0)
    data = b"".join(((base + 0x3000 + 16 * k + (k & 1)) & 0xFFFFFFFF).to_bytes(4, "little")
                    for k in range(0x400))
    for thumb, triple, cases in ((False, "armv5te", ARM_CASES), (True, "thumbv5", THUMB_CASES)):
        for (name, _), code in zip(cases, assemble(triple, [t for _, t in cases])):
            for z, c in FLAGS:
                # The carry decides the RRX offset's top bit and the low bit of a sum with carry: each
                # such case runs with the carry that keeps its address or target even.
                if name.endswith("_c1") and not c or name.endswith("_c0") and c:
                    continue
                uc = Uc(UC_ARCH_ARM, UC_MODE_THUMB if thumb else UC_MODE_ARM)
                uc.mem_map(base - 0x10000, 0x30000)
                uc.mem_write(base, code)
                uc.mem_write(base + 0x1000, data)
                regs = regs_for(base)
                # The mode first: the stack pointer and link register are banked.
                cpsr = 0x1F | (z << 30) | (c << 29)
                uc.reg_write(UC_ARM_REG_CPSR, cpsr | (0x20 if thumb else 0))
                for i in range(13):
                    uc.reg_write(UC_ARM_REG_R0 + i, regs[i])
                uc.reg_write(UC_ARM_REG_SP, regs[13])
                uc.reg_write(UC_ARM_REG_LR, regs[14])
                try:
                    uc.emu_start(base | (1 if thumb else 0), base + 0x20000, count=1)
                except UcError as e:
                    # A branch out of the mapped copy: the PC already holds its target.
                    if e.errno != UC_ERR_FETCH_UNMAPPED:
                        raise
                pc = uc.reg_read(UC_ARM_REG_PC)
                t = (uc.reg_read(UC_ARM_REG_CPSR) >> 5) & 1
                words = code + b"\0" * (-len(code) % 4)
                hexcode = ",".join("%08x" % int.from_bytes(words[i:i + 4], "little")
                                   for i in range(0, len(words), 4))
                print(name, int(thumb), hexcode, "%08x" % (cpsr | (0x20 if thumb else 0)),
                      " ".join("%08x" % v for v in regs), "%08x" % pc, t)


if __name__ == "__main__":
    main()
