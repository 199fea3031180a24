#!/usr/bin/env python3
"""The recovery over USB through the run command, as the README walks it: cardv with the cable in,
Enter in the key window and the USB/IP server; at the prompt on the run's pseudo-terminal
"usbdl fwprog"; the PC host sends the programmer file; the board programs it, resets and boots
the firmware.

  usbdl_run.py CARDV WORKDIR PORT FWPROG     (PORT 0: a free one)
Prints "ok" at the end; any failure raises."""
import os
import re
import select
import socket
import subprocess
import sys
import threading
import time
import tty

HOST = os.path.join(os.path.dirname(os.path.abspath(__file__)), "usbdl_host.py")
# The run is paced to the wall clock, but a loaded machine holds it back further: every wait
# below is for the run's progress, and ends early when the run has ended; the bound only ends a
# hang.
HANG_SECONDS = 600


def main():
    cardv, work, port, fwprog = sys.argv[1:5]
    if port == "0":
        with socket.socket() as s:
            s.bind(("127.0.0.1", 0))
            port = str(s.getsockname()[1])
    with open(os.path.join(work, "usb.scn"), "w") as f:
        f.write("0s usb-cable in\n0s console \\r\n")
    run = subprocess.Popen([cardv, "--usbip", port, "--console", "pty", "--scenario", "usb.scn",
                            "--nand", "nand.img", "--card", "none", "--until", "300s"], cwd=work,
                           stdout=subprocess.PIPE, stderr=subprocess.STDOUT, text=True, bufsize=1)
    lines = []
    reader = threading.Thread(target=lambda: lines.extend(iter(run.stdout.readline, "")), daemon=True)
    reader.start()

    def saw(pattern):
        end = time.monotonic() + HANG_SECONDS
        while time.monotonic() < end:
            for line in list(lines):
                m = re.search(pattern, line)
                if m:
                    return m
            if run.poll() is not None and not reader.is_alive():
                break
            time.sleep(0.2)
        raise AssertionError("the run never printed %r:\n%s" % (pattern, "".join(lines[-40:])))

    try:
        pts = saw(r"console on (/dev/pts/\d+)").group(1)
        fd = os.open(pts, os.O_RDWR | os.O_NOCTTY)
        tty.setraw(fd)
        got = b""

        def console(what):
            nonlocal got
            end = time.monotonic() + HANG_SECONDS
            while time.monotonic() < end:
                if select.select([fd], [], [], 0.5)[0]:
                    try:
                        got += os.read(fd, 4096)
                    except OSError:
                        break  # the run has closed its terminal
                    if what.encode() in got:
                        return
                elif run.poll() is not None:
                    break
            raise AssertionError("the console never showed %r:\n%r" % (what, got[-2000:]))

        console("qovboot> ")
        os.write(fd, b"usbdl fwprog\r")
        console("init_usb_hardware done")
        host = subprocess.run(["python3", HOST, port, "fwprog", fwprog], capture_output=True,
                              text=True, timeout=HANG_SECONDS)
        assert host.returncode == 0, host.stdout + host.stderr
        console("Start to run...")
        saw(r"flash programmer entered")
        saw(r"chip reset: booting again")
        end = time.monotonic() + HANG_SECONDS
        while time.monotonic() < end:
            after = "".join(lines).split("chip reset: booting again", 1)[-1]
            if "firmware entered" in after:
                break
            time.sleep(0.5)
        else:
            raise AssertionError("no firmware after the reset:\n" + "".join(lines[-40:]))
        console("PRI:\tsuccess")
    finally:
        run.terminate()
        run.wait(timeout=HANG_SECONDS)
    print("ok")


if __name__ == "__main__":
    main()
