#!/usr/bin/env python3
"""Drives the boot loader's prompt on the run command's pseudo-terminal as a person with a
terminal program and lrzsz's `sx` does: a Enter typed by the scenario in the key window stops at
"qovboot> "; help, prefixes, settings and listings; XMODEM downloads of a file with 1K and
128-byte blocks (one of them corrupted on the line and sent again), equal byte for byte in the
board's memory; a download cancelled with ^X; the settings written, then a reboot that stops at
the prompt by itself. The NAND image is left for the Python reader to judge.

  prompt_pty.py CARDV WORKDIR
Prints "ok" at the end; any failure raises."""
import os
import random
import re
import select
import subprocess
import sys
import time
import tty

import pexpect
import pexpect.fdpexpect

PROMPT = "qovboot> "
# The run is paced to the wall clock, and a loaded machine holds it back further: every wait here
# is for the board's output (or for the run's end, which pexpect sees at once), so its bound only
# ends a hang.
HANG = 600


def command(con, line):
    """Types a line and returns what the board printed before the next prompt."""
    con.send(line + "\r")
    con.expect_exact(PROMPT)
    out = con.before
    # The editor echoes the line and ends it with CR LF.
    assert out.startswith(line + "\r\n"), repr(out[:200])
    return out[len(line) + 2:]


def dump_bytes(text):
    """The bytes of a `dump 8` listing."""
    data = bytearray()
    for row in text.split("\r\n"):
        m = re.match(r"0x[0-9a-f]{8} ((?:[0-9a-f]{2} )+)$", row)
        if m:
            data += bytes.fromhex(m.group(1).replace(" ", ""))
    return bytes(data)


def sx_through(fd, args, path, early, corrupt_at=None):
    """Runs sx with the pseudo-terminal behind a relay: what sx sends reaches the board (one byte
    flipped at `corrupt_at` of its stream, once), and everything the board sends is kept. Returns
    sx's exit status and the board's bytes from the transfer on."""
    sx = subprocess.Popen(["sx"] + args + [path], stdin=subprocess.PIPE, stdout=subprocess.PIPE,
                          stderr=subprocess.DEVNULL, bufsize=0)
    # The receiver's first request may have come with the command's last line.
    sx.stdin.write(early)
    board = bytearray()
    sent = 0
    deadline = time.time() + HANG
    sx_open = True
    while sx.poll() is None and time.time() < deadline:
        r, _, _ = select.select([fd, sx.stdout] if sx_open else [fd], [], [], 0.1)
        if sx.stdout in r:
            chunk = bytearray(os.read(sx.stdout.fileno(), 4096))
            sx_open = bool(chunk)
            if corrupt_at is not None and sent <= corrupt_at < sent + len(chunk):
                chunk[corrupt_at - sent] ^= 0x55
            sent += len(chunk)
            os.write(fd, bytes(chunk))
        if fd in r:
            chunk = os.read(fd, 4096)
            board += chunk
            try:
                sx.stdin.write(chunk)
            except BrokenPipeError:
                pass
    if sx.poll() is None:
        sx.kill()
    return sx.wait(), bytes(board)


def rest_to_prompt(fd, board):
    """Reads on until the prompt after the download's report."""
    deadline = time.time() + HANG
    while PROMPT.encode() not in board and time.time() < deadline:
        r, _, _ = select.select([fd], [], [], 0.1)
        if r:
            board += os.read(fd, 4096)
    assert PROMPT.encode() in board, board[-400:]
    return board.decode("latin-1")


def take_unread(con):
    """What pexpect has read past its last match (it keeps it twice), taken from it."""
    early = con.buffer.encode("latin-1")
    con.buffer = ""
    con._before = con.buffer_type()
    return early


def download(con, fd, path, args, size, corrupt_at=None):
    con.send("xmdl 0xc1000000\r")
    con.expect_exact("  press ^X to quit\r\n")
    early = take_unread(con)
    rc, board = sx_through(fd, args, path, early, corrupt_at)
    assert rc == 0, ("sx failed", rc, board[-300:])
    text = rest_to_prompt(fd, bytearray(board))
    # sx pads the last block with ^Z to a whole block.
    block = 1024 if "-k" in args else 128
    whole = (size + 127) // 128 * 128 if block == 128 else None
    m = re.search(r"\r\nsuccessfully received (\d+) bytes\.\r\n", text)
    assert m, text[-400:]
    got = int(m.group(1))
    assert got >= size and got - size < block and (whole is None or got == whole), (got, size)
    return got


def main():
    cardv, work = sys.argv[1], sys.argv[2]
    nand = os.path.join(work, "nand.img")
    scn = os.path.join(work, "stop.scn")
    with open(scn, "w") as f:
        f.write("0s console \\r\n")
    rnd = random.Random(108)
    payload = bytes(rnd.getrandbits(8) for _ in range(5000))
    path = os.path.join(work, "payload.bin")
    with open(path, "wb") as f:
        f.write(payload)

    run = pexpect.spawn(cardv, ["--realtime", "--console", "pty", "--nand", nand, "--card", "none",
                                "--scenario", scn], timeout=HANG, encoding="latin-1")
    run.expect(r"console on (/dev/pts/\d+)")
    fd = os.open(run.match.group(1), os.O_RDWR | os.O_NOCTTY)
    tty.setraw(fd)
    con = pexpect.fdpexpect.fdspawn(fd, timeout=HANG, encoding="latin-1")
    con.expect_exact(PROMPT)

    out = command(con, "help")
    names = re.findall(r"([a-z0-9_]+)\t", out)
    assert len(names) == 23, names
    assert names[0] == "help" and names[-1] == "xmdl", names
    assert out.endswith("Use 'help' to get help on a specific command\r\n"), repr(out)
    # A prefix that fits one command runs it; one that fits several is refused.
    assert command(con, "sh") == "requires an argument!\r\n"
    assert command(con, "se") == "'se' is not a recognized command! Type 'help' for help...\r\n"
    assert command(con, "he xmdl").startswith("Help for 'xmdl':\r\nUsage: xmdl [address] [exec]\r\n")

    flash = command(con, "show flash")
    assert flash.startswith("RCT configured to NAND mode\r\nmain size: 2048\r\npages per block: 64\r\n"), flash
    assert "PRI partition blocks: 5 - 45\r\n" in flash, flash

    assert command(con, "setenv cmdline console=ttyS0  hello=world") == ""
    assert command(con, "setenv auto_boot 0") == ""
    assert command(con, "setenv sn CAM-0108") == ""
    assert command(con, "setenv lan_ip 192.168.1.20") == ""
    assert command(con, "setenv eth_mac 00:1a:2B:3c:4d:5e") == ""
    assert command(con, "setenv lan_ip 192.168.1") == "IP addr error!\r\n"
    assert command(con, "setenv auto_boot") == "Type 'help setenv' for help\r\n"
    table = command(con, "show ptb")
    for want in ("pri: 0x", "S/N: CAM-0108\r\n", "auto_boot: 0\r\n",
                 'cmdline: "console=ttyS0 hello=world"\r\n'):
        assert want in table, (want, table)
    net = command(con, "show netboot")
    assert "eth_mac: 00:1a:2b:3c:4d:5e\r\nlan_ip: 192.168.1.20\r\n" in net, net

    # 1K blocks with CRC, whole and equal.
    got = download(con, fd, path, ["-k"], len(payload))
    listing = command(con, "dump 8 0xc1000000 - 0x%08x" % (0xc1000000 + len(payload) - 1))
    assert dump_bytes(listing) == payload, "the 1K download differs"
    # 128-byte blocks, one byte of the second block flipped on the line: sent again, still equal.
    command(con, "setmem 32 0xc1000000 - 0xc1001400 : 0")
    got = download(con, fd, path, [], len(payload), corrupt_at=132 + 40)
    listing = command(con, "dump 8 0xc1000000 - 0x%08x" % (0xc1000000 + got - 1))
    assert dump_bytes(listing) == payload + b"\x1a" * (got - len(payload)), "the retried download differs"

    # ^X typed five times cancels the download; the prompt comes back.
    con.send("xmdl 0xc1000000\r")
    con.expect_exact("  press ^X to quit\r\n")
    con.expect_exact("C")
    # The receiver empties its input after each byte it could not use, so each ^X goes once the
    # board has answered the one before with a NAK; the fifth ends the download.
    for i in range(5):
        con.send("\x18")
        if i < 4:
            con.expect_exact("\x15")
    con.expect_exact("\x18\x18\x18\x18\x18\x08\x08\x08\x08\x08\r\ndownload failed!\r\n")
    con.expect_exact(PROMPT)

    # The next power-on stops at the prompt by itself.
    con.send("reboot\r")
    run.expect_exact("boot loader entered")
    run.expect_exact("boot loader entered")
    con.expect_exact(PROMPT)
    assert "firmware entered" not in run.before
    assert command(con, "show ptb").find("auto_boot: 0\r\n") >= 0
    run.kill(15)
    run.expect(pexpect.EOF)
    os.close(fd)
    print("ok")
    return 0


if __name__ == "__main__":
    sys.exit(main())
