#!/usr/bin/env python3
"""Reference of the gyro calibration's measurements with numpy, written from their description.

  gyro_ref.py SAMPLES N KIND D F A NUM DEN RATE
      SAMPLES: N X samples then N Y samples, 16-bit little-endian; the gyro information's scale
      numerator and denominator and reference rate. Prints the six values (means, deviations,
      sensitivities; those a kind does not measure as 0) and, for a shaker run at a frequency,
      the axis.
"""
import sys

import numpy as np


def at_rest(x, y):
    out = []
    for v in (x, y):
        v = v.astype(np.float64)
        m = v.sum() / len(v)
        out.append(int(m * 256))
    for v in (x, y):
        v = v.astype(np.float64)
        m = v.sum() / len(v)
        var = (v * v).sum() / len(v) - m * m
        out.append(int(np.sqrt(max(var, 0.0)) * 256))
    return out + [0, 0]


def shaker_free(x, y, d, num, den, rate):
    out = []
    for v in (x, y):
        s = np.sort(v.astype(np.float64))[::-1]
        k = min(2 * d, len(s))
        hi, lo = s[:k].mean(), s[len(s) - k:].mean()
        out.append(int((hi - lo) * 2500 * den / num / 1024 / 2 / rate))
    return [0, 0, 0, 0] + out


def shaker_at(x, y, d, f, amp, num, den):
    e = int(2 * (amp / 100.0) * f)
    half = 1000 // f // 2
    axis = 1 if np.ptp(y) > np.ptp(x) else 0
    s = (y if axis else x).astype(np.float64)
    c = min(d * f, len(s))
    srt = np.sort(s)[::-1]
    v = s - (srt[:c].mean() + srt[len(srt) - c:].mean()) / 2
    # Crossings: a sign change at the smaller magnitude of the pair, a zero sample itself; kept
    # when at least half a half-period after the last kept one.
    levels, last = [], -1
    for i in range(len(v) - 1):
        if v[i] == 0:
            at = i
        elif (v[i] < 0) != (v[i + 1] < 0) and v[i + 1] != 0:
            at = i if abs(v[i]) <= abs(v[i + 1]) else i + 1
        else:
            continue
        if last >= 0 and at - last < half // 2:
            continue
        if last >= 0 and at > last:
            levels.append(v[last:at].sum() / (at - last))
        last = at
    levels = np.array(levels)
    t = 0.75 * np.abs(levels).mean()
    k = 2500.0 * den / num / 1024 / e
    parts = []
    if (levels > t).any():
        parts.append(levels[levels > t].mean() * k)
    if (levels < -t).any():
        parts.append(-levels[levels < -t].mean() * k)
    sense = int(sum(parts) / len(parts)) if parts else 0
    out = [0, 0, 0, 0, 0, 0]
    out[5 if axis else 4] = sense
    return out + [axis]


def main(a):
    n, kind, d, f, amp, num, den, rate = map(int, a[2:10])
    raw = np.fromfile(a[1], dtype="<u2")
    x, y = raw[:n], raw[n:2 * n]
    if kind == 1:
        r = at_rest(x, y)
    elif f == 0:
        r = shaker_free(x, y, d, num, den, rate)
    else:
        r = shaker_at(x, y, d, f, amp, num, den)
    print(" ".join(str(v) for v in r))


if __name__ == "__main__":
    main(sys.argv)
