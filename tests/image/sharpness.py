#!/usr/bin/env python3
"""Prints the sharpness of each picture: the variance of the 4-neighbour Laplacian of its luma
over the middle band of its rows (the frame-number stamp above and the bar below are drawn over
the picture, sharp whatever the lens), one line "NAME VALUE" each.

sharpness.py PNG...
"""
import sys

import numpy as np
from PIL import Image

for path in sys.argv[1:]:
    y = np.asarray(Image.open(path).convert("L"), dtype=np.float64)
    h = y.shape[0]
    y = y[h // 4:h * 7 // 10, :]
    lap = (y[1:-1, :-2] + y[1:-1, 2:] + y[:-2, 1:-1] + y[2:, 1:-1] - 4 * y[1:-1, 1:-1])
    print(path, float(lap.var()))
