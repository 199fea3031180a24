#!/usr/bin/env python3
"""Writes the H.264 CAVLC code tables of the re-encoding library as C++.

    python3 dsp/cavlc/tables/gen_cavlc_tables.py           # rewrite the header
    python3 dsp/cavlc/tables/gen_cavlc_tables.py --check   # verify data and header, change nothing

The data are ITU-T H.264 Tables 9-4 (coded_block_pattern of me(v)), 9-5 (coeff_token), 9-7 and
9-8 (total_zeros of 4x4 blocks), 9-9 (a) (total_zeros of 4:2:0 chroma DC) and 9-10 (run_before),
kept beside this script as tab-separated files. --check fails when the data break a known fact of
the tables or when the committed header differs from what this script writes.
"""
import os
import sys
from fractions import Fraction

HERE = os.path.dirname(os.path.abspath(__file__))
DSP = os.path.dirname(os.path.dirname(HERE))
HEADER = os.path.join(DSP, "include", "dsp", "cavlc_tables.h")
NC_CLASSES = ["0<=nC<2", "2<=nC<4", "4<=nC<8", "8<=nC", "nC=-1"]


def load(name, head):
    with open(os.path.join(HERE, name), encoding="ascii") as f:
        lines = f.read().rstrip("\n").split("\n")
    if lines[0].split("\t") != head:
        raise SystemExit(f"{name}: unexpected header {lines[0]}")
    rows = [dict(zip(head, line.split("\t"))) for line in lines[1:]]
    for r in rows:
        if "codeword_bin" in r and int(r["length"]) != len(r["codeword_bin"]):
            raise SystemExit(f"{name}: length does not match the code word in {r}")
    return rows


def prefix_free(words):
    words = sorted(words)
    return not any(b.startswith(a) for a, b in zip(words, words[1:]))


def kraft(words):
    return sum(Fraction(1, 2 ** len(w)) for w in words)


def check_group(bad, tag, words, want_kraft):
    if not prefix_free(words):
        bad.append(f"{tag}: not prefix-free")
    if kraft(words) != want_kraft:
        bad.append(f"{tag}: Kraft sum {kraft(words)} is not {want_kraft}")


def main():
    check = "--check" in sys.argv[1:]
    bad = []

    # Table 9-5: coeff_token[class][TotalCoeff][TrailingOnes].
    ct = load("coeff_token.tsv", ["nC_range", "TotalCoeff", "TrailingOnes", "length", "codeword_bin"])
    coeff = {}
    kraft_want = [Fraction(32767, 32768), Fraction(8191, 8192), Fraction(1023, 1024), Fraction(31, 32), Fraction(1)]
    for i, cls in enumerate(NC_CLASSES):
        rows = [r for r in ct if r["nC_range"] == cls]
        top = 4 if cls == "nC=-1" else 16
        keys = {(int(r["TotalCoeff"]), int(r["TrailingOnes"])) for r in rows}
        want = {(t, o) for t in range(top + 1) for o in range(min(t, 3) + 1)}
        if keys != want or len(rows) != len(want):
            bad.append(f"coeff_token {cls}: not every (TotalCoeff, TrailingOnes) once")
        check_group(bad, f"coeff_token {cls}", [r["codeword_bin"] for r in rows], kraft_want[i])
        for r in rows:
            coeff[(i, int(r["TotalCoeff"]), int(r["TrailingOnes"]))] = r["codeword_bin"]
    if any(len(coeff[(3, t, o)]) != 6 for t in range(17) for o in range(min(t, 3) + 1)):
        bad.append("coeff_token 8<=nC: not the 6-bit fixed-length code")

    # Tables 9-7, 9-8: total_zeros[TotalCoeff 1..15][total_zeros]; 9-9 (a) for chroma DC.
    tz = load("total_zeros_4x4.tsv", ["tzVlcIndex", "total_zeros", "length", "codeword_bin"])
    tzc = load("total_zeros_chroma_dc_2x2.tsv", ["tzVlcIndex", "total_zeros", "length", "codeword_bin"])
    total_zeros, total_zeros_dc = {}, {}
    for idx in range(1, 16):
        rows = [r for r in tz if int(r["tzVlcIndex"]) == idx]
        if sorted(int(r["total_zeros"]) for r in rows) != list(range(17 - idx)):
            bad.append(f"total_zeros {idx}: values are not 0..{16 - idx}")
        check_group(bad, f"total_zeros {idx}", [r["codeword_bin"] for r in rows],
                    Fraction(511, 512) if idx == 1 else Fraction(1))
        for r in rows:
            total_zeros[(idx, int(r["total_zeros"]))] = r["codeword_bin"]
    for idx in range(1, 4):
        rows = [r for r in tzc if int(r["tzVlcIndex"]) == idx]
        if sorted(int(r["total_zeros"]) for r in rows) != list(range(5 - idx)):
            bad.append(f"chroma DC total_zeros {idx}: values are not 0..{4 - idx}")
        check_group(bad, f"chroma DC total_zeros {idx}", [r["codeword_bin"] for r in rows], Fraction(1))
        for r in rows:
            total_zeros_dc[(idx, int(r["total_zeros"]))] = r["codeword_bin"]

    # Table 9-10: run_before[min(zerosLeft, 7)][run_before].
    rb = load("run_before.tsv", ["zerosLeft", "run_before", "length", "codeword_bin"])
    run_before = {}
    for zl in range(1, 8):
        key = ">6" if zl == 7 else str(zl)
        rows = [r for r in rb if r["zerosLeft"] == key]
        top = 14 if zl == 7 else zl
        if sorted(int(r["run_before"]) for r in rows) != list(range(top + 1)):
            bad.append(f"run_before {key}: values are not 0..{top}")
        check_group(bad, f"run_before {key}", [r["codeword_bin"] for r in rows],
                    Fraction(2047, 2048) if zl == 7 else Fraction(1))
        for r in rows:
            run_before[(zl, int(r["run_before"]))] = r["codeword_bin"]

    # Table 9-4: codeNum of each coded_block_pattern (4:2:0), intra and inter.
    cb = load("coded_block_pattern_me.tsv", ["codeNum", "cbp_intra_cf12", "cbp_inter_cf12", "cbp_intra_cf03", "cbp_inter_cf03"])
    intra = [int(r["cbp_intra_cf12"]) for r in cb]
    inter = [int(r["cbp_inter_cf12"]) for r in cb]
    if [int(r["codeNum"]) for r in cb] != list(range(48)) or sorted(intra) != list(range(48)) or sorted(inter) != list(range(48)):
        bad.append("coded_block_pattern: not permutations of 0..47")
    if intra[0] != 47 or inter[0] != 0:
        bad.append("coded_block_pattern: codeNum 0 is not 47 (intra) and 0 (inter)")
    if bad:
        raise SystemExit("\n".join(bad))

    def code(w):
        return f"{{0x{int(w, 2):04x}, {len(w)}}}" if w else "{0, 0}"

    out = ["// Generated by dsp/cavlc/tables/gen_cavlc_tables.py from ITU-T H.264 Tables 9-4, 9-5, 9-7 to",
           "// 9-9 (a) and 9-10; do not edit. Code words right-aligned with their length (0: no such code).",
           "#pragma once",
           "#include <array>",
           "#include <cstdint>",
           "",
           "struct cavlc_vlc_t {",
           "  uint16_t code;",
           "  uint8_t length;",
           "};",
           "",
           "// coeff_token by nC class (0 <= nC < 2, 2 <= nC < 4, 4 <= nC < 8, 8 <= nC, nC = -1),",
           "// TotalCoeff and TrailingOnes.",
           "inline constexpr std::array<std::array<std::array<cavlc_vlc_t, 4>, 17>, 5> CAVLC_COEFF_TOKEN = {{"]
    for i in range(5):
        out.append("    {{")
        for t in range(17):
            out.append("        {{" + ", ".join(code(coeff.get((i, t, o))) for o in range(4)) + "}},")
        out.append("    }},")
    out += ["}};", "",
            "// total_zeros of 4x4 blocks by TotalCoeff (1..15) and total_zeros.",
            "inline constexpr std::array<std::array<cavlc_vlc_t, 16>, 16> CAVLC_TOTAL_ZEROS = {{"]
    for idx in range(16):
        out.append("    {{" + ", ".join(code(total_zeros.get((idx, z))) for z in range(16)) + "}},")
    out += ["}};", "",
            "// total_zeros of 4:2:0 chroma DC blocks by TotalCoeff (1..3) and total_zeros.",
            "inline constexpr std::array<std::array<cavlc_vlc_t, 4>, 4> CAVLC_TOTAL_ZEROS_DC = {{"]
    for idx in range(4):
        out.append("    {{" + ", ".join(code(total_zeros_dc.get((idx, z))) for z in range(4)) + "}},")
    out += ["}};", "",
            "// run_before by zerosLeft (1..6, 7 for more than 6) and run_before.",
            "inline constexpr std::array<std::array<cavlc_vlc_t, 15>, 8> CAVLC_RUN_BEFORE = {{"]
    for zl in range(8):
        out.append("    {{" + ", ".join(code(run_before.get((zl, r))) for r in range(15)) + "}},")
    inv_intra = [intra.index(c) for c in range(48)]
    inv_inter = [inter.index(c) for c in range(48)]
    out += ["}};", "",
            "// me(v) codeNum of each coded_block_pattern (chroma 4:2:0), intra and inter prediction.",
            "inline constexpr std::array<uint8_t, 48> CAVLC_CBP_INTRA_CODE = {{" + ", ".join(map(str, inv_intra)) + "}};",
            "inline constexpr std::array<uint8_t, 48> CAVLC_CBP_INTER_CODE = {{" + ", ".join(map(str, inv_inter)) + "}};",
            ""]
    text = "\n".join(out)
    if check:
        with open(HEADER, encoding="ascii") as f:
            if f.read() != text:
                raise SystemExit(f"{HEADER} differs from the tables; run the script")
        print("CAVLC tables: data and header agree")
        return
    with open(HEADER, "w", encoding="ascii") as f:
        f.write(text)


main()
