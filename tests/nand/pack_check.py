#!/usr/bin/env python3
"""Packs directories made here with romfs_pack and checks every image with the format reader."""
import os
import random
import subprocess
import sys
import tempfile

PACK, READER = sys.argv[1], sys.argv[2]

CASES = {
    "empty": {},
    "one_page": {"a.bin": 2048},
    "sizes": {"zero.bin": 0, "one.bin": 1, "page.bin": 2048, "big.bin": 300000, "odd.bin": 2049},
    "subdirs": {"fonts.bin": 5000, "pic/logo.jpg": 7000, "snd/clip/beep.pcm": 123},
}


def main():
    rnd = random.Random(7)
    failed = 0
    for name, files in CASES.items():
        for slash in (False, True):
            with tempfile.TemporaryDirectory() as tmp:
                root = os.path.join(tmp, "dir")
                os.makedirs(root)
                for rel, size in files.items():
                    p = os.path.join(root, rel)
                    os.makedirs(os.path.dirname(p), exist_ok=True)
                    with open(p, "wb") as f:
                        f.write(bytes(rnd.getrandbits(8) for _ in range(size)))
                image = os.path.join(tmp, "rom.img")
                args = [PACK, root, image] + (["--leading-slash"] if slash else [])
                subprocess.run(args, check=True)
                r = subprocess.run([sys.executable, READER, image, root] + (["--leading-slash"] if slash else []))
                if r.returncode:
                    print("FAILED:", name, slash)
                    failed += 1
    # A name that does not fit an entry is refused.
    with tempfile.TemporaryDirectory() as tmp:
        root = os.path.join(tmp, "dir")
        os.makedirs(root)
        open(os.path.join(root, "x" * 120), "wb").close()
        if subprocess.run([PACK, root, os.path.join(tmp, "rom.img")]).returncode == 0:
            print("FAILED: a 120-byte name was packed")
            failed += 1
    return 1 if failed else 0


if __name__ == "__main__":
    sys.exit(main())
