"""What every table generator does last: write the generated source, or with --check on its
command line fail when the source in the tree is not what it would write. Generators import it
with the scripts folder on their path."""
import os
import sys


def write_or_check(path, text, rerun):
    """Writes `text` to `path`, or checks it; `rerun` names the generator in the failure line.
    Returns the exit status."""
    name = os.path.basename(path)
    if "--check" in sys.argv[1:]:
        try:
            with open(path, encoding="ascii") as f:
                same = f.read() == text
        except FileNotFoundError:
            same = False
        if not same:
            print(f"{name} differs from the tables; rerun {rerun}", file=sys.stderr)
            return 1
        return 0
    with open(path, "w", encoding="ascii") as f:
        f.write(text)
    return 0
