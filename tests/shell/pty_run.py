#!/usr/bin/env python3
"""Types on the recorder's console through a pseudo-terminal, as a person at a terminal does:
boots `cardv --realtime` with the given arguments, waits for the shell's prompt, types
"echo hi", reads "hi", erases with Backspace, interrupts a long sleep with Ctrl-C and leaves
the run with Ctrl-]."""
import sys

import pexpect

# The run is paced to the wall clock, and a loaded machine holds it back further: every wait here
# is for the board's output (or the run's end, which pexpect sees at once), so its bound only ends
# a hang. The sleep that Ctrl-C interrupts lasts far longer, so that its end never passes for the
# interrupt.
HANG = 600
SLEEP = 3600


def main():
    cardv, args = sys.argv[1], sys.argv[2:]
    child = pexpect.spawn(cardv, ["--realtime"] + args, timeout=HANG, encoding="latin-1")
    child.expect_exact("a:\\> ")
    child.send("echo hi\r")
    # The terminal's own output processing adds a carriage return before each line feed.
    child.expect(r"\r\nhi\r+\n")
    child.expect_exact("a:\\> ")
    # The terminal's Backspace key (its erase character, DEL) erases the character before it.
    child.send("echo bx\x7fye\r")
    child.expect(r"\r\nbye\r+\n")
    child.expect_exact("a:\\> ")
    child.send("sleep %d; echo after\r" % SLEEP)
    child.expect(r"sleep %d; echo after\r+\n" % SLEEP)
    child.send("\x03")
    # A late start-up line from the board may come between the echo and the answer, or none.
    child.expect(r"(?:^|\n)after\r+\n")
    child.expect_exact("a:\\> ")
    child.send("\x1d")
    child.expect(pexpect.EOF)
    child.close()
    print("exit", child.exitstatus)
    return 0 if child.exitstatus == 0 else 1


if __name__ == "__main__":
    sys.exit(main())
