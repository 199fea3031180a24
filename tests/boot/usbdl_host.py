#!/usr/bin/env python3
"""The PC side of the boot loader's USB download mode, over the board's USB/IP server: imports the
vendor device (bus id 1-1), configures it and speaks the download protocol on bulk EP1: 24-byte
command blocks {"DMCU", command, p0, p1, p2, p3} (0 set, 1 receive, 2 get, 3 send, 4 query), each
answered by a 16-byte {"PSRU", status, value, value2}; data follow a receive command on EP1 OUT
(a transfer that is a multiple of the packet size ends with an empty packet) and a send command's
data come on EP1 IN before its response.

    usbdl_host.py PORT fwprog FILE        sends FILE to a board waiting in mode 1 (or 2, 4): the
                                          receive with its CRC-32; exits 0 on status 0
    usbdl_host.py PORT fwprog-badcrc FILE the same with a CRC-32 that differs: status 1 wanted
    usbdl_host.py PORT table PRI_BIN      the protocol table of the boot-chain test, against the
                                          pri image the Python reader took from the NAND
    usbdl_host.py PORT loads N ENDS       N small receives, then ENDS exchanges with the done flag
                                          (the download and PLL tests)
    usbdl_host.py PORT exec FILE ADDR MPS command loop: FILE received at ADDR, then the loop ends
                                          and the board runs ADDR (flags 0x15); the bulk
                                          endpoints' packet size is MPS

Every check that fails is printed; the exit status is the number of failures."""
import os
import struct
import sys
import zlib

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "usb"))
import pc_tools  # noqa: E402
import usbip_client as ui  # noqa: E402

DMCU, PSRU = 0x55434D44, 0x55525350
SET, RECV, GET, SEND, QUERY = range(5)
F_END, F_RXADDR, F_EXEC, F_PEEKPOKE, F_DONE = 1, 2, 4, 8, 0x10


def crc32(b):
    return zlib.crc32(b) & 0xFFFFFFFF


class Board:
    """The imported vendor device."""

    def __init__(self, port):
        # The transport the PC tools share: the import retried until the board comes (it comes
        # in its own time, which a loaded machine stretches), then SET_CONFIGURATION 1.
        self.link = pc_tools.Link(port)
        self.dev = self.link.dev
        self.mps = self.link.mps

    def exchange(self, block, data=None, reply=True, send_len=0):
        """The command block (and the data after it), with the response's read posted first:
        the board moves on once its response has gone."""
        rsp_seq = self.dev.submit(1, ui.DIR_IN, 16) if reply and not send_len else None
        seqs = [self.dev.submit(1, ui.DIR_OUT, data=block)]
        if data is not None:
            seqs.append(self.dev.submit(1, ui.DIR_OUT, data=data))
            if len(data) % self.mps == 0:
                seqs.append(self.dev.submit(1, ui.DIR_OUT, data=b""))
        got = None
        if send_len:
            got = self.dev.submit(1, ui.DIR_IN, send_len)
            rsp_seq = self.dev.submit(1, ui.DIR_IN, 16)
        want = seqs + [s for s in (got, rsp_seq) if s]
        done = {}
        while len(done) < len(want):
            r = self.dev.reply()
            done[r[1]] = r
        for s in seqs:
            if done[s][2] != 0:
                raise ui.UsbIpError("bulk OUT: status %d" % done[s][2])
        rsp = struct.unpack("<4I", done[rsp_seq][3]) if rsp_seq else None
        if rsp and rsp[0] != PSRU:
            raise ui.UsbIpError("response without PSRU: %r" % (rsp,))
        if send_len:
            return done[got][3], rsp
        return rsp

    def cmd(self, command, p0=0, p1=0, p2=0, p3=0, sig=DMCU, **kw):
        return self.exchange(struct.pack("<6I", sig, command, p0, p1, p2, p3), **kw)

    def set(self, flags, p1=0, p2=0, p3=0):
        return self.cmd(SET, flags, p1, p2, p3)[1:]

    def receive(self, data, crc=None, announce=0):
        return self.cmd(RECV, crc32(data) if crc is None else crc, announce, data=data)[1:]

    def get(self, what, addr=0, length=0):
        return self.cmd(GET, 0, what, addr, length)[1:]

    def send(self, length):
        data, rsp = self.cmd(SEND, send_len=length)
        return data, rsp[1:]


def table(port, pri_path):
    c = ui.Checks()
    b = Board(port)
    d = b.dev
    # The vendor device's descriptors.
    st, dev = d.get_descriptor(1, 0, 18)
    c.eq("device", (st, len(dev), dev[4:8], dev[10:12], dev[14:18]),
         (0, 18, bytes([0, 0, 0, 64]), b"\x01\x00", bytes([1, 2, 3, 1])))
    st, cfg9 = d.get_descriptor(2, 0, 9)
    c.eq("configuration, 9 bytes", (st, len(cfg9), cfg9[2], cfg9[7], cfg9[8]), (0, 9, 32, 0xC0, 100))
    st, cfg = d.get_descriptor(2, 0, 255)
    c.eq("configuration, 255 asked: wTotalLength", (st, len(cfg)), (0, 32))
    c.eq("interface", cfg[9:18], bytes([9, 4, 0, 0, 2, 0xFF, 0xFF, 0, 0]))
    c.eq("endpoints", (cfg[18:25], cfg[25:32]),
         (bytes([7, 5, 0x01, 2, 0, 2, 0]), bytes([7, 5, 0x81, 2, 0, 2, 0])))
    st, q = d.get_descriptor(6, 0, 10)
    c.eq("qualifier", (st, q), (0, bytes([10, 6, 0, 2, 0, 0, 0, 64, 1, 0])))
    for i, text in ((1, "QOVA"), (2, "Zarvenic USB generic class"), (3, "123456789ABC")):
        st, s = d.get_descriptor(3, i)
        c.eq("string %d" % i, (st, s[2:].decode("utf-16-le")), (0, text))
    c.eq("languages", d.get_descriptor(3, 0), (0, bytes([4, 3, 9, 4])))
    c.eq("string 7", d.get_descriptor(3, 7), (0, b""))

    c.eq("query", b.cmd(QUERY), (PSRU, 2, 0, 0))
    # A block without the signature is ignored; the device still answers.
    b.cmd(SET, F_DONE, sig=0x12345678, reply=False)
    c.eq("query after a bad signature", b.cmd(QUERY)[1], 2)
    b.cmd(9, reply=False)
    c.eq("query after an unknown command", b.cmd(QUERY)[1], 2)

    # Peek and poke.
    c.eq("poke", b.set(F_PEEKPOKE, 2, 0xC2000000, 0xDEADBEEF), (0, 0, 0))
    c.eq("peek", b.set(F_PEEKPOKE, 1, 0xC2000000), (0, 0xDEADBEEF, 0))
    c.eq("peek of a register", b.set(F_PEEKPOKE, 1, 0x60006400)[0], 0)
    c.eq("poke into the loader", b.set(F_PEEKPOKE, 2, 0xC0000100, 1)[0], 1)
    c.eq("poke where nothing answers", b.set(F_PEEKPOKE, 2, 0x50000000, 1)[0], 1)
    c.eq("peek where nothing answers", b.set(F_PEEKPOKE, 1, 0x50000000)[0], 1)
    c.eq("peek past DRAM", b.set(F_PEEKPOKE, 1, 0xC8000000)[0], 1)

    # Addresses inside the loader are refused.
    c.eq("receive address in the loader", b.set(F_RXADDR, 0xC0001000)[0], 1)
    c.eq("execution address in the loader", b.set(F_EXEC, 0, 0xC0000000)[0], 1)
    c.eq("receive address past DRAM", b.set(F_RXADDR, 0xC8000000)[0], 1)

    # Receives: exactly 4096 bytes end with the empty packet; then read back.
    data = os.urandom(4096)
    c.eq("receive address", b.set(F_RXADDR, 0xC2000000)[0], 0)
    c.eq("receive 4096", b.receive(data), (0, 0, 0))
    c.eq("get memory", b.get(1, 0xC2000000, 4096), (0, 4096, crc32(data)))
    got, rsp = b.send(4096)
    c.eq("send memory", (got == data, rsp), (True, (0, 0, 0)))
    c.eq("receive 1000", b.receive(data[:1000]), (0, 0, 0))
    # A CRC that differs.
    c.eq("CRC mismatch", b.receive(data[:700], crc=crc32(data[:700]) ^ 1), (1, 0, 0))
    # More than announced, and past the end of DRAM.
    other = bytes(255 - x for x in data[:1500])
    c.eq("receive past the announced length", b.receive(other, announce=1000), (1, 0, 0))
    c.eq("nothing past the announced length",
         b.get(1, 0xC2000000 + 1000, 500)[2], crc32(data[1000:1500]))
    c.eq("receive address near the end", b.set(F_RXADDR, 0xC7FFFE00)[0], 0)
    c.eq("receive past the end of DRAM", b.receive(data[:1024]), (1, 0, 0))
    c.eq("what fits is there", b.get(1, 0xC7FFFE00, 512)[2], crc32(data[:512]))
    c.eq("get past DRAM", b.get(1, 0xC7FFFF00, 0x200), (1, 0, 0))

    # The partition table and an image, as the Python reader sees them.
    st, n, crc = b.get(16)
    ptb, rsp = b.send(n)
    c.eq("get ptb", (st, n, crc32(ptb), rsp), (0, 2048, crc, (0, 0, 0)))
    pri = open(pri_path, "rb").read()
    st, n, crc = b.get(12)
    img, rsp = b.send(n)
    c.eq("get pri", (st, n, crc32(img), rsp), (0, len(pri) + 256, crc, (0, 0, 0)))
    c.eq("pri image equals the reader's", img[256:] == pri, True)
    c.eq("pri header is the table's entry", img[:28], ptb[56:84])
    c.eq("pri header's CRC", struct.unpack_from("<I", img, 0)[0], crc32(pri))
    c.eq("get rmd (none)", b.get(13), (1, 0, 0))
    c.eq("unknown get", b.get(99), (0, 0, 0))

    # The loop ends; the bad receive before means nothing runs.
    c.eq("a last bad receive", b.receive(data[:64], crc=0), (1, 0, 0))
    c.eq("end, exec", b.set(F_END | F_EXEC | F_DONE, 0, 0xC2000000), (0, 0, 0))
    return c.failed


def fwprog(port, path, bad_crc=False):
    c = ui.Checks()
    b = Board(port)
    data = open(path, "rb").read()
    crc = crc32(data) ^ (0x100 if bad_crc else 0)
    c.eq("fwprog received", b.receive(data, crc=crc, announce=len(data)), (int(bad_crc), 0, 0))
    return c.failed


def run_at(port, path, addr, packet):
    c = ui.Checks()
    b = Board(port)
    c.eq("packet size", b.mps, packet)
    st, cfg = b.dev.get_descriptor(2, 0, 32)
    c.eq("bulk packets", (st, cfg[22] | cfg[23] << 8, cfg[29] | cfg[30] << 8), (0, packet, packet))
    data = open(path, "rb").read()
    c.eq("receive address", b.set(F_RXADDR, addr)[0], 0)
    c.eq("received", b.receive(data), (0, 0, 0))
    c.eq("end, exec", b.set(F_END | F_EXEC | F_DONE, 0, addr), (0, 0, 0))
    return c.failed


def loads(port, n, ends):
    """n receives of a small block each (the download test), then `ends` exchanges with the done
    flag (the PLL test's two passes)."""
    c = ui.Checks()
    b = Board(port)
    for i in range(n):
        data = bytes((i + k) & 0xFF for k in range(100 + i))
        c.eq("receive %d" % i, b.receive(data), (0, 0, 0))
    for i in range(ends):
        c.eq("pass %d" % i, b.set(F_DONE), (0, 0, 0))
    return c.failed


def main():
    port, what = int(sys.argv[1]), sys.argv[2]
    if what == "table":
        failed = table(port, sys.argv[3])
    elif what in ("fwprog", "fwprog-badcrc"):
        failed = fwprog(port, sys.argv[3], what == "fwprog-badcrc")
    elif what == "loads":
        failed = loads(port, int(sys.argv[3]), int(sys.argv[4]))
    elif what == "exec":
        failed = run_at(port, sys.argv[3], int(sys.argv[4], 0), int(sys.argv[5]))
    else:
        print("unknown action %s" % what)
        failed = 1
    print("usbdl_host: %d failed" % failed, flush=True)
    sys.exit(min(failed, 100))


if __name__ == "__main__":
    main()
