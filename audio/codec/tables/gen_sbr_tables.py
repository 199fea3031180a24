#!/usr/bin/env python3
"""Writes audio/codec/include/audio/sbr_tables.h from the SBR and parametric-stereo tables of
ISO/IEC 14496-3 kept beside this script (sbr/ and ps/, tab-separated, header line first), which both
the SBR encoder and the SBR decoder read: the 640 coefficients of the QMF window and the 512-entry
noise table in Q31, the ten SBR Huffman books and the parametric-stereo IID and ICC books, each as
(code word, length) indexed by value + LAV.

    gen_sbr_tables.py            rewrite sbr_tables.h
    gen_sbr_tables.py --check    exit 1 when sbr_tables.h differs from what the data gives
"""
import math
import os
import sys

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..", "..", "scripts"))
import tablegen  # noqa: E402

HERE = os.path.dirname(os.path.abspath(__file__))
OUT = os.path.join(HERE, "..", "include", "audio", "sbr_tables.h")

# (file, identifier, largest absolute value); the first ten in the order of sbr_books.
SBR_BOOKS = [
    ("sbr/t_huffman_env_1_5dB.tsv", "T_ENV15", 60),
    ("sbr/f_huffman_env_1_5dB.tsv", "F_ENV15", 60),
    ("sbr/t_huffman_env_bal_1_5dB.tsv", "T_BAL15", 24),
    ("sbr/f_huffman_env_bal_1_5dB.tsv", "F_BAL15", 24),
    ("sbr/t_huffman_env_3_0dB.tsv", "T_ENV30", 31),
    ("sbr/f_huffman_env_3_0dB.tsv", "F_ENV30", 31),
    ("sbr/t_huffman_env_bal_3_0dB.tsv", "T_BAL30", 12),
    ("sbr/f_huffman_env_bal_3_0dB.tsv", "F_BAL30", 12),
    ("sbr/t_huffman_noise_3_0dB.tsv", "T_NOISE30", 31),
    ("sbr/t_huffman_noise_bal_3_0dB.tsv", "T_NOISE_BAL30", 12),
]
PS_BOOKS = [
    ("ps/huff_iid_default_df.tsv", "ps_iid_df", 14),
    ("ps/huff_iid_default_dt.tsv", "ps_iid_dt", 14),
    ("ps/huff_icc_df.tsv", "ps_icc_df", 7),
    ("ps/huff_icc_dt.tsv", "ps_icc_dt", 7),
    ("ps/huff_iid_fine_df.tsv", "ps_iid_fine_df", 30),
    ("ps/huff_iid_fine_dt.tsv", "ps_iid_fine_dt", 30),
]


def rows(name):
    with open(os.path.join(HERE, name), encoding="ascii") as f:
        lines = f.read().split("\n")
    head = lines[0].split("\t")
    return [dict(zip(head, l.split("\t"))) for l in lines[1:] if l]


def book(name, lav):
    codes = []
    for i, r in enumerate(rows(name)):
        assert int(r["index"]) == i and int(r["value"]) == i - lav
        code, length = int(r["codeword_hex"], 16), int(r["length"])
        assert format(code, "0%db" % length) == r["codeword_bin"]
        codes.append((code, length))
    assert len(codes) == 2 * lav + 1
    # Prefix-free and complete (Kraft sum 1), so a decoder can build its tree from it.
    words = sorted(format(c, "0%db" % l) for c, l in codes)
    assert all(not b.startswith(a) for a, b in zip(words, words[1:]))
    assert sum(2.0 ** -l for _, l in codes) == 1.0
    return codes


def q31_exact(v):
    # Exact decimal to Q31, rounded half away from zero, without floating point.
    neg = v.startswith("-")
    whole, frac = v.lstrip("-").split(".")
    num = int(whole + frac)
    den = 10 ** len(frac)
    q = (num * 2 ** 31 * 2 + den) // (2 * den)
    return -q if neg else q


def q31(v):
    s = round(v * 2147483648.0)
    return max(-2147483648, min(2147483647, s))


def window():
    win = rows("sbr/qmf_window_c640.tsv")
    assert len(win) == 640 and all(int(r["index"]) == i for i, r in enumerate(win))
    return [q31_exact(r["c"]) for r in win]


def q(v, frac):
    return int(round(v * (1 << frac)))


def iid_scales(resolution, count):
    # c1 = sqrt(2 / (1 + c^2)) with c = 10^(IID / 20), the left gain of a band whose level
    # difference is IID; the right gain c2 is c1 of the negated index.
    grid = [r for r in rows("ps/iid_quant_db.tsv") if r["resolution"] == resolution]
    assert len(grid) == count
    lav = count // 2
    assert [int(r["iid_index"]) for r in grid] == list(range(-lav, lav + 1))
    db = [int(r["iid_db"]) for r in grid]
    assert all(a < b for a, b in zip(db, db[1:])) and all(db[i] == -db[-1 - i] for i in range(count))
    return [q(math.sqrt(2.0 / (1.0 + 10.0 ** (d / 10.0))), 30) for d in db]


def icc_half_alphas():
    # alpha = acos(rho) / 2, held as alpha / 2 in units of pi, Q31.
    rho = rows("ps/icc_quant.tsv")
    assert [int(r["icc_index"]) for r in rho] == list(range(8))
    vals = [math.acos(float(r["rho"])) / 4.0 for r in rho]
    assert all(a < b for a, b in zip(vals, vals[1:]))
    return [q(v / math.pi, 31) for v in vals]


def hybrid_prototypes():
    taps = {}
    for r in rows("ps/hybrid_prototype_20band.tsv"):
        taps.setdefault(r["filter"], []).append((int(r["n"]), float(r["g"])))
    out = {}
    for name, t in taps.items():
        assert [n for n, _ in t] == list(range(13))
        g = [v for _, v in t]
        assert all(g[i] == g[12 - i] for i in range(13))
        out[name] = [q(v, 31) for v in g]
    return out


def band_to_param():
    m = rows("ps/band_to_param_20.tsv")
    assert [int(r["k"]) for r in m] == list(range(71))
    idx = [int(r["parameter_index"]) for r in m]
    assert all(0 <= v < 20 for v in idx) and all(a <= b for a, b in zip(idx[10:], idx[11:]))
    return idx


def emit_array(out, ctype, ident, vals, per_line=8):
    out.append("inline constexpr std::array<%s, %d> %s{" % (ctype, len(vals), ident))
    for i in range(0, len(vals), per_line):
        out.append("    " + " ".join("%d," % v for v in vals[i:i + per_line]))
    out += ["};", ""]


def emit_book(out, ident, codes):
    out.append("inline constexpr std::array<aac_huff_code, %d> %s{{" % (len(codes), ident))
    for i in range(0, len(codes), 6):
        out.append("    " + " ".join("{0x%x, %d}," % c for c in codes[i:i + 6]))
    out += ["}};", ""]


def generate():
    out = ["// Generated by audio/codec/tables/gen_sbr_tables.py from the tables beside it; do not edit.",
           "// The SBR and parametric-stereo tables of ISO/IEC 14496-3 that the SBR encoder and decoder",
           "// read: the QMF window c[0..639] and the noise table V in Q31, and the Huffman books, each as",
           "// (code word, length) indexed by value + LAV; code words are right-aligned, sent most",
           "// significant bit first.",
           "#pragma once", "", "#include <array>", "#include <cstdint>", "#include <span>", "",
           '#include "audio/aac_tables.h"', "",
           "// A codebook: entry i codes the value i - lav.",
           "struct sbr_huff_book {", "  int lav;", "  std::span<const aac_huff_code> codes;", "};", "",
           "namespace sbr_tables_detail {", ""]
    for name, ident, lav in SBR_BOOKS:
        emit_book(out, "k_" + ident.lower(), book(name, lav))
    for name, ident, lav in PS_BOOKS:
        emit_book(out, "k_" + ident, book(name, lav))
    out += ["}  // namespace sbr_tables_detail", ""]
    out.append("// The ten SBR books, indexed by SBR_BOOK_*.")
    out.append("enum : int {")
    out.append("  " + ", ".join("SBR_BOOK_%s%s" % (ident, " = 0" if i == 0 else "")
                                for i, (_, ident, _) in enumerate(SBR_BOOKS)) + ",")
    out += ["};"]
    out.append("inline constexpr std::array<sbr_huff_book, %d> sbr_books{{" % len(SBR_BOOKS))
    for _, ident, lav in SBR_BOOKS:
        out.append("    {%d, sbr_tables_detail::k_%s}," % (lav, ident.lower()))
    out += ["}};", ""]
    out.append("// Parametric stereo: IID (default and fine grid) and ICC, across frequency (df) and time (dt).")
    for _, ident, lav in PS_BOOKS:
        out.append("inline constexpr sbr_huff_book %s{%d, sbr_tables_detail::k_%s};" % (ident, lav, ident))
    out.append("")
    out.append("// Parametric stereo: the left gain c1 per IID index (index + 7 coarse, index + 15 fine), Q30;")
    out.append("// the right gain c2 is the entry of the negated index.")
    emit_array(out, "int32_t", "ps_iid_scale_coarse_q30", iid_scales("default", 15))
    emit_array(out, "int32_t", "ps_iid_scale_fine_q30", iid_scales("fine", 31))
    out.append("// Half the mixing angle alpha per ICC index (acos(rho) / 4), in units of pi, Q31.")
    emit_array(out, "int32_t", "ps_icc_half_alpha_q31", icc_half_alphas())
    h = hybrid_prototypes()
    out.append("// The 13-tap hybrid analysis prototypes of the 20-band configuration, Q31: 8 bands (QMF band 0)")
    out.append("// and 2 bands (QMF bands 1 and 2).")
    emit_array(out, "int32_t", "ps_hybrid8_q31", h["Q8"], 7)
    emit_array(out, "int32_t", "ps_hybrid2_q31", h["Q2"], 7)
    out.append("// Parameter band (of 20) of hybrid band k (0-9) and of QMF band k - 7 (k = 10-70).")
    emit_array(out, "uint8_t", "ps_band_to_param20", band_to_param(), 16)
    w = window()
    out.append("// c[0..639] in Q31.")
    out.append("inline constexpr std::array<int32_t, 640> sbr_qmf_window_q31{")
    for i in range(0, 640, 8):
        out.append("    " + " ".join("%d," % v for v in w[i:i + 8]))
    out += ["};", ""]
    noise = rows("sbr/noise_table_v512.tsv")
    assert len(noise) == 512
    out.append("// V[0..511]: (real, imaginary) in Q31.")
    out.append("inline constexpr std::array<std::array<int32_t, 2>, 512> sbr_noise_table{{")
    for i in range(0, 512, 4):
        out.append("    " + " ".join("{%d, %d}," % (q31(float(r["real"])), q31(float(r["imag"])))
                                     for r in noise[i:i + 4]))
    out += ["}};", ""]
    return "\n".join(out)


def main():
    return tablegen.write_or_check(OUT, generate(), "gen_sbr_tables.py")


if __name__ == "__main__":
    sys.exit(main())
