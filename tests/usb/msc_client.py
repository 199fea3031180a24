#!/usr/bin/env python3
"""A BOT/SCSI initiator on the user-space USB/IP host (usbip_client.py): it imports the board's
mass-storage device and sends command block wrappers a kernel would send and several it never
would. Run as a script:

    msc_client.py PORT CHECK CARD_IMAGE WORKDIR

CHECK is "table" (the commands and answers, hostile CBWs and reset recovery), "events" (the card
pulled and put back and the camera's own use, asked of the board through fd 3 and 4), "wp" (a
write-protected card), "luns" (two listed units), "reader" (the run command's card reader: the device awaited in
the list, the card read whole and compared with CARD_IMAGE, a file the PC writes into its
partition, wherever it starts, sent through WRITE(10)), "reader_late" (the same with no card at
first: the file WORKDIR/pc.attached made once the PC holds the device, then the card awaited) or "fat" (the card
read whole and compared with CARD_IMAGE, then a FAT tree copied onto a copy of it with mtools and
written back through WRITE(10), the changed sectors only). Exits 0 when every check passed."""
import os
import struct
import subprocess
import sys
import time

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from usbip_client import Checks, Device, UsbIpError, EPIPE, devlist  # noqa: E402

CBW_SIG, CSW_SIG = 0x43425355, 0x53425355
EP_OUT, EP_IN = 1, 1  # endpoint number 1 both ways


class Bot:
    def __init__(self, dev):
        self.dev = dev
        self.tag = 0x1000

    def cbw(self, cb, length=0, din=True, lun=0, tag=None, sig=CBW_SIG, cblen=None, size=31):
        self.tag += 1
        t = self.tag if tag is None else tag
        w = struct.pack("<IIIBBB", sig, t, length, 0x80 if din else 0, lun,
                        len(cb) if cblen is None else cblen)
        w += cb.ljust(16, b"\0")
        w = w[:size] if size <= 31 else w + b"\0" * (size - 31)
        return t, w

    def csw(self):
        st, data = self.dev.bulk_in(EP_IN, 13)
        if st == EPIPE:
            self.clear(0x81)
            st, data = self.dev.bulk_in(EP_IN, 13)
        if st != 0 or len(data) != 13:
            return None
        sig, tag, residue, status = struct.unpack("<IIIB", data)
        return (sig, tag, residue, status)

    def clear(self, addr):
        return self.dev.control(0x02, 1, 0, addr, 0)[0]

    def command(self, cb, length=0, din=True, data=b"", lun=0):
        """(status, data in, residue, stalled) of one command; status None when no valid CSW."""
        tag, w = self.cbw(cb, length, din, lun)
        st, _ = self.dev.bulk_out(EP_OUT, w)
        if st != 0:
            return (None, b"", 0, True)
        got, stalled = b"", False
        if length and din:
            st, got = self.dev.bulk_in(EP_IN, length)
            if st == EPIPE:
                stalled, got = True, b""
                self.clear(0x81)
        elif length:
            st, _ = self.dev.bulk_out(EP_OUT, data)
            if st == EPIPE:
                stalled = True
                self.clear(0x01)
        c = self.csw()
        if c is None or c[0] != CSW_SIG or c[1] != tag:
            return (None, got, 0, stalled)
        return (c[3], got, c[2], stalled)

    def sense(self, lun=0):
        st, d, _, _ = self.command(bytes([0x03, 0, 0, 0, 18, 0]), 18, lun=lun)
        return (d[2] & 0x0F, d[12], d[13]) if st == 0 and len(d) >= 14 else None

    def reset_recovery(self):
        r = self.dev.control(0x21, 0xFF, 0, 0, 0)[0]
        return (r, self.clear(0x81), self.clear(0x01))

    def read10(self, lba, count, block=512, lun=0):
        cb = struct.pack(">BBIBHB", 0x28, 0, lba, 0, count, 0)
        return self.command(cb, count * block, True, lun=lun)

    def write10(self, lba, data, block=512, lun=0, count=None):
        n = len(data) // block if count is None else count
        cb = struct.pack(">BBIBHB", 0x2A, 0, lba, 0, n, 0)
        return self.command(cb, len(data), False, data, lun=lun)


def attach(port):
    dev = Device(port)
    dev.control(0x00, 9, 1, 0, 0)
    return dev


def ready(bot, c):
    """The first command after a start reports the medium change; then the unit is ready."""
    st = bot.command(bytes(6))[0]
    c.eq("first TEST UNIT READY fails", st, 1)
    c.eq("... with UNIT ATTENTION 0x28", bot.sense(), (6, 0x28, 0))
    c.eq("then TEST UNIT READY passes", bot.command(bytes(6))[0], 0)


def check_table(port, image, c):
    dev = attach(port)
    st, desc = dev.get_descriptor(1, 0, 18)
    c.eq("idProduct", struct.unpack("<H", desc[10:12])[0], 0x1000)
    st, cfg = dev.get_descriptor(2, 0, 255)
    c.eq("interface 08/06/50", tuple(cfg[14:17]), (8, 6, 0x50))
    c.eq("Get Max LUN", dev.control(0xA1, 0xFE, 0, 0, 1), (0, b"\x00"))
    c.eq("an unknown class request stalls", dev.control(0xA1, 0xFC, 0, 0, 1)[0], EPIPE)
    bot = Bot(dev)
    ready(bot, c)
    size = os.path.getsize(image)
    blocks = size // 512

    st, d, _, _ = bot.command(bytes([0x12, 0, 0, 0, 36, 0]), 36)
    c.eq("INQUIRY 36", (st, len(d), d[0], d[1], d[4]), (0, 36, 0, 0x80, 0x1F))
    c.eq("INQUIRY strings", (d[8:16], d[16:32], d[32:36]),
         (b"QOVA    ", b"Storage         ", b"v1.0"))
    st, d, res, _ = bot.command(bytes([0x12, 0, 0, 0, 56, 0]), 56)
    c.eq("INQUIRY 56 gives the 36 it has", (st, len(d), res), (0, 36, 20))
    st, d, _, _ = bot.command(bytes([0x12, 1, 0x80, 0, 36, 0]), 36)
    c.eq("INQUIRY EVPD refused", (st, bot.sense()), (1, (5, 0x24, 0)))
    st, d, _, _ = bot.command(bytes([0x25] + [0] * 9), 8)
    c.eq("READ CAPACITY", (st, struct.unpack(">II", d)), (0, (blocks - 1, 512)))
    st, d, _, _ = bot.command(bytes([0x23, 0, 0, 0, 0, 0, 0, 0, 12, 0]), 12)
    c.eq("READ FORMAT CAPACITIES", (st, d.hex()), (0, "000000080100000003000200"))
    st, d, _, _ = bot.command(bytes([0x1A, 0, 0x3F, 0, 255, 0]), 255)
    c.eq("MODE SENSE(6) 0x3F", (st, len(d), d[0], d[3], d[12], d[13]),
         (0, 4 + 8 + 12 + 16 + 24 + 12 + 12 + 8 + 8 + 8 + 24, len(d) - 1, 8, 0x01, 10))
    st, d, _, _ = bot.command(bytes([0x1A, 0x08, 0x3F, 0, 255, 0]), 255)
    c.eq("MODE SENSE(6) DBD", (st, d[3], d[4]), (0, 0, 0x01))
    st, d, _, _ = bot.command(bytes([0x5A, 0, 0x08, 0, 0, 0, 0, 0, 255, 0]), 255)
    c.eq("MODE SENSE(10) caching page", (st, len(d), struct.unpack(">H", d[:2])[0], d[16]),
         (0, 8 + 8 + 12, 26, 0x08))
    st, _, _, _ = bot.command(bytes([0x1E, 0, 0, 0, 1, 0]))
    c.eq("PREVENT refused", (st, bot.sense()), (1, (5, 0x24, 0)))
    c.eq("ALLOW passes", bot.command(bytes([0x1E, 0, 0, 0, 0, 0]))[0], 0)
    c.eq("unknown command", (bot.command(bytes([0xC5] + [0] * 9))[0], bot.sense()),
         (1, (5, 0x24, 0)))
    with open(image, "rb") as f:
        mbr = f.read(512)
        f.seek((blocks - 8) * 512)
        tail = f.read(8 * 512)
    st, d, res, _ = bot.read10(0, 1)
    c.eq("READ(10) sector 0", (st, d == mbr, res), (0, True, 0))
    st, d, res, _ = bot.read10(blocks - 8, 8)
    c.eq("READ(10) the last sectors", (st, d == tail), (0, True))
    # VERIFY with BYTCHK: equal data passes, a changed byte is a miscompare.
    vcb = struct.pack(">BBIBHB", 0x2F, 0x02, 0, 0, 1, 0)
    c.eq("VERIFY equal", bot.command(vcb, 512, False, mbr)[0], 0)
    bad = bytearray(mbr)
    bad[100] ^= 0xFF
    st = bot.command(vcb, 512, False, bytes(bad))[0]
    c.eq("VERIFY miscompare", (st, bot.sense()), (1, (0x0E, 0x1D, 0)))
    # MODE SELECT: a known page is stored, a page longer than its slot is refused.
    page = bytes([0, 0, 0, 0, 0x08, 10] + [0] * 10)
    c.eq("MODE SELECT caching", bot.command(bytes([0x15, 0x10, 0, 0, len(page), 0]), len(page),
                                            False, page)[0], 0)
    longp = bytes([0, 0, 0, 0, 0x08, 40] + [0x55] * 40)
    st = bot.command(bytes([0x15, 0x10, 0, 0, len(longp), 0]), len(longp), False, longp)[0]
    c.eq("MODE SELECT long page", (st, bot.sense()), (1, (5, 0x26, 0)))
    unknown = bytes([0, 0, 0, 0, 0x1C, 2, 0, 0])
    st = bot.command(bytes([0x15, 0x10, 0, 0, len(unknown), 0]), len(unknown), False, unknown)[0]
    c.eq("MODE SELECT unknown page", (st, bot.sense()), (1, (5, 0x26, 2)))

    # ---- bad inputs: each with its sense, and the card unchanged ----
    before = open(image, "rb").read()
    st, _, _, stalled = bot.read10(blocks - 1, 2)
    c.eq("READ beyond the capacity", (st, stalled, bot.sense()), (1, True, (5, 0x21, 0)))
    st, _, _, stalled = bot.read10(0xFFFFFFFF, 2)
    c.eq("READ with a wrapping address", (st, bot.sense()), (1, (5, 0x21, 0)))
    st, _, _, stalled = bot.write10(blocks - 1, b"\xAA" * 1024)
    c.eq("WRITE beyond the capacity", (st, stalled, bot.sense()), (1, True, (5, 0x21, 0)))
    cb = struct.pack(">BBIBHB", 0x28, 0, 0, 0, 2, 0)
    st, _, _, stalled = bot.command(cb, 512, True)
    c.eq("READ whose length is not count x block", (st, stalled, bot.sense()),
         (1, True, (5, 0x24, 0)))
    cb = struct.pack(">BBIBHB", 0x2A, 0, 0, 0, 1, 0)
    st, _, _, stalled = bot.command(cb, 1024, False, b"\x55" * 1024)
    c.eq("WRITE whose length lies", (st, stalled, bot.sense()), (1, True, (5, 0x24, 0)))
    # Invalid CBWs: no CSW, both pipes halted until reset recovery.
    for name, w in (("30 bytes", bot.cbw(bytes(6), size=30)[1]),
                    ("32 bytes", bot.cbw(bytes(6), size=32)[1]),
                    ("wrong signature", bot.cbw(bytes(6), sig=0x12345678)[1]),
                    ("LUN out of range", bot.cbw(bytes(6), lun=1)[1]),
                    ("LUN high bits", bot.cbw(bytes(6), lun=0x10)[1]),
                    ("command length 0x20", bot.cbw(bytes(6), cblen=0x26)[1])):
        c.eq("CBW %s sent" % name, dev.bulk_out(EP_OUT, w)[0], 0)
        c.eq("CBW %s: IN halted" % name, dev.bulk_in(EP_IN, 13)[0], EPIPE)
        c.eq("CBW %s: OUT halted" % name, dev.bulk_out(EP_OUT, bot.cbw(bytes(6))[1])[0], EPIPE)
        c.eq("CBW %s: reset recovery" % name, bot.reset_recovery(), (0, 0, 0))
        c.eq("CBW %s: then TEST UNIT READY" % name, bot.command(bytes(6))[0], 0)
    c.eq("the card is unchanged", open(image, "rb").read() == before, True)
    # Eject: NOT READY until the medium changes.
    c.eq("START STOP eject", bot.command(bytes([0x1B, 0, 0, 0, 2, 0]))[0], 0)
    st = bot.command(bytes(6))[0]
    c.eq("after eject", (st, bot.sense()), (1, (2, 0x3A, 0)))
    st, _, _, stalled = bot.read10(0, 1)
    c.eq("READ after eject", (st, stalled, bot.sense()), (1, True, (2, 0x3A, 0)))
    dev.close()


def ask(what):
    """The board acts (fd 3) and answers when it is done (fd 4)."""
    os.write(3, (what + "\n").encode())
    b = b""
    while not b.endswith(b"\n"):
        b += os.read(4, 16)


def check_events(port, image, c):
    dev = attach(port)
    bot = Bot(dev)
    ready(bot, c)
    with open(image, "rb") as f:
        mbr = f.read(512)
    c.eq("READ before", bot.read10(0, 1)[:2], (0, mbr))
    ask("eject")
    st = bot.command(bytes(6))[0]
    c.eq("card removed: TEST UNIT READY", (st, bot.sense()), (1, (2, 0x3A, 0)))
    st = bot.command(bytes(6))[0]
    c.eq("... and again", (st, bot.sense()), (1, (2, 0x3A, 0)))
    st, _, _, stalled = bot.read10(0, 1)
    c.eq("card removed: READ", (st, stalled, bot.sense()), (1, True, (2, 0x3A, 0)))
    st = bot.command(bytes([0x25] + [0] * 9), 8)[0]
    c.eq("card removed: READ CAPACITY", (st, bot.sense()), (1, (2, 0x3A, 0)))
    ask("insert")
    st = bot.command(bytes(6))[0]
    c.eq("card back: one UNIT ATTENTION", (st, bot.sense()), (1, (6, 0x28, 0)))
    c.eq("then ready", bot.command(bytes(6))[0], 0)
    c.eq("READ after", bot.read10(0, 1)[:2], (0, mbr))
    ask("eject")
    ask("insert")
    st = bot.command(bytes(6))[0]
    c.eq("card swapped between two commands: UNIT ATTENTION", (st, bot.sense()), (1, (6, 0x28, 0)))
    c.eq("... once", bot.command(bytes(6))[0], 0)
    ask("local on")
    st = bot.command(bytes(6))[0]
    c.eq("camera's own use: NOT READY", (st, bot.sense()), (1, (2, 0x3A, 0)))
    st, _, _, stalled = bot.read10(0, 1)
    c.eq("camera's own use: READ refused", (st, bot.sense()), (1, (2, 0x3A, 0)))
    ask("local off")
    st = bot.command(bytes(6))[0]
    c.eq("given back: UNIT ATTENTION", (st, bot.sense()), (1, (6, 0x28, 0)))
    c.eq("given back: ready", bot.command(bytes(6))[0], 0)
    dev.close()


def check_wp(port, image, c):
    dev = attach(port)
    bot = Bot(dev)
    ready(bot, c)
    before = open(image, "rb").read()
    st, d, _, _ = bot.command(bytes([0x1A, 0, 0x3F, 0, 255, 0]), 255)
    c.eq("MODE SENSE write-protect bit", (st, d[2] & 0x80), (0, 0x80))
    st, d, _, _ = bot.command(bytes([0x5A, 0, 0x3F, 0, 0, 0, 0, 0, 255, 0]), 255)
    c.eq("MODE SENSE(10) write-protect bit", (st, d[3] & 0x80), (0, 0x80))
    st, _, _, stalled = bot.write10(0, b"\xEE" * 512)
    c.eq("WRITE to a protected card", (st, stalled, bot.sense()), (1, True, (7, 0x27, 0)))
    st, _, _, stalled = bot.write10(100, b"\xEE" * 65536)
    c.eq("a long WRITE to it", (st, stalled, bot.sense()), (1, True, (7, 0x27, 0)))
    c.eq("READ still works", bot.read10(0, 1)[:2], (0, before[:512]))
    c.eq("the card is unchanged", open(image, "rb").read() == before, True)
    dev.close()


def check_luns(port, image, c):
    dev = attach(port)
    c.eq("Get Max LUN", dev.control(0xA1, 0xFE, 0, 0, 1), (0, b"\x01"))
    bot = Bot(dev)
    ready(bot, c)
    st, d, _, _ = bot.command(bytes([0x12, 0, 0, 0, 36, 0]), 36, lun=1)
    c.eq("INQUIRY of LUN 1", (st, len(d)), (0, 36))
    st = bot.command(bytes(6), lun=1)[0]
    c.eq("LUN 1 has no medium", (st, bot.sense(lun=1)), (1, (2, 0x3A, 0)))
    st, d, _, _ = bot.command(bytes([0x25] + [0] * 9), 8)
    c.eq("LUN 0 is the card", (st, struct.unpack(">I", d[:4])[0] + 1),
         (0, os.path.getsize(image) // 512))
    w = bot.cbw(bytes(6), lun=2)[1]
    dev.bulk_out(EP_OUT, w)
    c.eq("LUN 2 is out of range: halted", dev.bulk_in(EP_IN, 13)[0], EPIPE)
    c.eq("reset recovery", bot.reset_recovery(), (0, 0, 0))
    c.eq("LUN 0 after it", bot.command(bytes(6))[0], 0)
    dev.close()


WRITES, WRITE_AT, WRITE_SECTORS = 4, 8192 + 40000, 8


def write_data(i):
    return bytes(((i + 1) * 31 + k * 7 + (k >> 9)) & 0xFF for k in range(WRITE_SECTORS * 512))


def check_writes(port, work, c):
    """WRITE(10)s a power cut falls into; each one's tag and status go to WORKDIR/writes.txt."""
    dev = attach(port)
    bot = Bot(dev)
    ready(bot, c)
    with open(os.path.join(work, "writes.txt"), "w") as log:
        for i in range(WRITES):
            st = bot.write10(WRITE_AT + i * 64, write_data(i))[0]
            log.write("%d %d %d %s\n" % (bot.tag, WRITE_AT + i * 64, i, st))
            log.flush()
    dev.close()


def check_pull(port, c):
    """The cable pulled while a WRITE(10)'s data is on its way."""
    dev = attach(port)
    bot = Bot(dev)
    ready(bot, c)
    _, w = bot.cbw(struct.pack(">BBIBHB", 0x2A, 0, WRITE_AT, 0, 128, 0), 65536, False)
    c.eq("WRITE(10) CBW", dev.bulk_out(EP_OUT, w)[0], 0)
    c.eq("its first 16 KB", dev.bulk_out(EP_OUT, b"\x77" * 16384)[0], 0)
    ask("unplug")
    try:
        st = dev.bulk_out(EP_OUT, b"\x77" * 16384)[0]
        c.eq("the device is gone", st != 0, True)
    except UsbIpError:
        pass
    dev.close()


def check_cdrom(port, c):
    """The card presented as a CD-ROM (an ISO 9660 volume descriptor at sector 64 giving the
    lead-out 0x1234), with the CD-RW profile."""
    dev = attach(port)
    bot = Bot(dev)
    ready(bot, c)
    st, d, _, _ = bot.command(bytes([0x12, 0, 0, 0, 36, 0]), 36)
    c.eq("INQUIRY: a CD-ROM", (st, d[0]), (0, 5))
    toc = lambda msf, fmt, full=0: bytes([0x43, 0x02 if msf else 0, fmt, 0, 0, 0, 0, 0, 64,
                                          0x80 if full else 0])
    st, d, _, _ = bot.command(toc(False, 0), 64)
    c.eq("READ TOC format 0", (st, len(d), d[:4].hex(), d[4:12].hex(), d[12:20].hex()),
         (0, 20, "00120101", "0014010000000000", "0014aa0000001234"))
    st, d, _, _ = bot.command(toc(True, 0), 64)
    f = 0x1234 + 150
    c.eq("READ TOC format 0 in MSF", (st, d[8:12].hex(), list(d[16:20])),
         (0, "00000200", [0, f // 4500, (f // 75) % 60, f % 75]))
    st, d, _, _ = bot.command(toc(False, 1), 64)
    c.eq("READ TOC format 1", (st, len(d), d[:4].hex(), d[4:12].hex()),
         (0, 12, "000a0101", "0014010000000000"))
    st, d, _, _ = bot.command(toc(True, 0, full=1), 64)
    c.eq("READ TOC full TOC", (st, len(d), d[:4].hex(), [d[4 + 11 * i + 3] for i in range(4)],
                               list(d[4 + 22 + 8:4 + 22 + 11])),
         (0, 48, "002e0101", [0xA0, 0xA1, 0xA2, 1], [f // 4500, (f // 75) % 60, f % 75]))
    st, _, _, _ = bot.command(toc(False, 5), 64)
    c.eq("READ TOC format 5 refused", (st, bot.sense()), (1, (5, 0x24, 0)))
    gc = lambda rt, start, alloc: bytes([0x46, rt, start >> 8, start & 0xFF, 0, 0, 0,
                                         alloc >> 8, alloc & 0xFF, 0])
    st, d, _, _ = bot.command(gc(0, 0, 1024), 1024)
    profiles = [struct.unpack(">HB", d[12 + 4 * i:15 + 4 * i]) for i in range(16)]
    c.eq("GET CONFIGURATION header", (st, struct.unpack(">IH", d[:4] + d[6:8])),
         (0, (len(d) - 4, 10)))
    c.eq("its profile list", [p for p, cur in profiles if cur], [0x000A])
    c.eq("sixteen profiles", profiles[0][0], 0x002B)
    st, d, _, _ = bot.command(gc(2, 0x0021, 1024), 1024)
    c.eq("GET CONFIGURATION one feature", (st, len(d), d[8:12].hex()), (0, 8 + 12, "00210d08"))
    st, d, _, _ = bot.command(gc(1, 0x0100, 1024), 1024)
    codes = [struct.unpack(">H", d[8 + 0:10])[0]] if len(d) > 8 else []
    c.eq("current features from 0x0100", (st, codes), (0, [0x0100]))
    dev.close()


BENCH_MB = 16


def check_bench(port, c):
    """16 MiB written and read back in 64 KiB commands (the benchmark's load)."""
    dev = attach(port)
    bot = Bot(dev)
    ready(bot, c)
    data = os.urandom(65536)
    for i in range(BENCH_MB * 16):
        if bot.write10(WRITE_AT + i * 128, data)[0] != 0:
            c.eq("bench WRITE(10) %d" % i, 1, 0)
            return
    for i in range(BENCH_MB * 16):
        st, d, _, _ = bot.read10(WRITE_AT + i * 128, 128)
        if st != 0 or d != data:
            c.eq("bench READ(10) %d" % i, st, 0)
            return
    dev.close()


def read_all(bot, blocks, c, lun=0):
    out = bytearray()
    step = 128
    for lba in range(0, blocks, step):
        n = min(step, blocks - lba)
        st, d, _, _ = bot.read10(lba, n, lun=lun)
        if st != 0 or len(d) != n * 512:
            c.eq("READ(10) at %d" % lba, (st, len(d)), (0, n * 512))
            return None
        out += d
    return bytes(out)


def check_fat(port, image, work, c):
    dev = attach(port)
    bot = Bot(dev)
    ready(bot, c)
    blocks = os.path.getsize(image) // 512
    data = read_all(bot, blocks, c)
    if data is None:
        return
    c.eq("the card through USB equals the card image", data == open(image, "rb").read(), True)
    # The PC's changes: a tree written on a copy with mtools, sent as WRITE(10)s.
    copy = os.path.join(work, "pc.img")
    with open(copy, "wb") as f:
        f.write(data)
    vol = "%s@@%d" % (copy, 8192 * 512)
    env = dict(os.environ, MTOOLS_SKIP_CHECK="1")
    big = os.path.join(work, "big.bin")
    with open(big, "wb") as f:
        f.write(os.urandom(3 * 1024 * 1024 + 123))
    subprocess.run(["mmd", "-i", vol, "::PC", "::PC/TREE"], check=True, env=env)
    subprocess.run(["mcopy", "-i", vol, big, "::PC/BIG.BIN"], check=True, env=env)
    smalls = []
    for i in range(20):
        smalls.append(os.path.join(work, "S%d.TXT" % i))
        with open(smalls[-1], "wb") as f:
            f.write(os.urandom(100 + 37 * i))
    subprocess.run(["mcopy", "-i", vol] + smalls + ["::PC/TREE"], check=True, env=env)
    new = open(copy, "rb").read()
    chunk = 64 * 1024
    writes = 0
    for off in range(0, len(new), chunk):
        part = new[off:off + chunk]
        if part != data[off:off + chunk]:
            st = bot.write10(off // 512, part)[0]
            writes += 1
            if st != 0:
                c.eq("WRITE(10) at %d" % (off // 512), st, 0)
                return
    back = read_all(bot, blocks, c)
    c.eq("read back equals what the PC wrote", back == new, True)
    print("%d writes" % writes, flush=True)
    dev.close()


def check_reader(port, image, work, c, late=None):
    # The run command exports the device only once the firmware's card reader runs; a PC
    # polls its list until then (bounded only to end a hang).
    served = False
    for _ in range(36000):
        try:
            if devlist(port):
                break
            served = True
        except OSError:
            if served:  # the run ended without exporting it
                raise
        time.sleep(0.05)
    dev = attach(port)
    st, d = dev.control(0xA1, 0xFE, 0, 0, 1)
    units = d[0] + 1 if st == 0 and d else 1
    print("units %d" % units, flush=True)
    bot = Bot(dev)
    blocks = os.path.getsize(image) // 512
    # The card is the unit of the image's size (the internal drive may be listed before it).
    lun = None
    if late:
        # No card yet: every unit without a medium, or none of the card's size. The file asks for
        # the card; the PC then waits for a unit of its size (bounded only to end a hang).
        open(late, "w").close()
        for _ in range(36000):
            for u in range(units):
                st, d, _, _ = bot.command(bytes([0x25] + [0] * 9), 8, lun=u)
                if st != 0:
                    bot.sense(lun=u)
                elif len(d) >= 4 and struct.unpack(">I", d[:4])[0] + 1 == blocks:
                    lun = u
            if lun is not None:
                break
            time.sleep(0.05)
        print("card unit %s" % lun, flush=True)
    for u in range(units if lun is None else 0):
        # A unit reports its medium change once, and is not ready while the camera lets go.
        for _ in range(600):
            st, d, _, _ = bot.command(bytes([0x25] + [0] * 9), 8, lun=u)
            if st == 0:
                break
            if bot.sense(lun=u) == (2, 0x3A, 0):
                break
            time.sleep(0.05)
        size = struct.unpack(">I", d[:4])[0] + 1 if st == 0 and len(d) >= 4 else 0
        print("unit %d: %d blocks" % (u, size), flush=True)
        if size == blocks:
            lun = u
    c.eq("a unit holds the card", lun is not None, True)
    if lun is None:
        return
    data = read_all(bot, blocks, c, lun)
    if data is None:
        return
    c.eq("the card through USB equals the card image", data == open(image, "rb").read(), True)
    copy = os.path.join(work, "pc.img")
    with open(copy, "wb") as f:
        f.write(data)
    start = struct.unpack_from("<I", data, 446 + 8)[0]
    env = dict(os.environ, MTOOLS_SKIP_CHECK="1")
    note = os.path.join(work, "FROMPC.TXT")
    with open(note, "wb") as f:
        f.write(b"written by the PC\n" * 100)
    subprocess.run(["mcopy", "-i", "%s@@%d" % (copy, start * 512), note, "::FROMPC.TXT"],
                   check=True, env=env)
    new = open(copy, "rb").read()
    chunk = 64 * 1024
    for off in range(0, len(new), chunk):
        part = new[off:off + chunk]
        if part != data[off:off + chunk]:
            st = bot.write10(off // 512, part, lun=lun)[0]
            if st != 0:
                c.eq("WRITE(10) at %d" % (off // 512), st, 0)
                return
    c.eq("read back equals what the PC wrote", read_all(bot, blocks, c, lun) == new, True)
    dev.close()


def main():
    port, check, image, work = int(sys.argv[1]), sys.argv[2], sys.argv[3], sys.argv[4]
    c = Checks()
    try:
        if check == "table":
            check_table(port, image, c)
        elif check == "events":
            check_events(port, image, c)
        elif check == "wp":
            check_wp(port, image, c)
        elif check == "luns":
            check_luns(port, image, c)
        elif check == "cdrom":
            check_cdrom(port, c)
        elif check == "bench":
            check_bench(port, c)
        elif check == "pull":
            check_pull(port, c)
        elif check == "reader":
            check_reader(port, image, work, c)
        elif check == "reader_late":
            check_reader(port, image, work, c, late=os.path.join(work, "pc.attached"))
        elif check == "writes":
            check_writes(port, work, c)

        else:
            check_fat(port, image, work, c)
    except (UsbIpError, OSError, subprocess.CalledProcessError) as e:
        print("FAIL: %s" % e, flush=True)
        return 1
    print("%d failed" % c.failed, flush=True)
    return 1 if c.failed else 0


if __name__ == "__main__":
    sys.exit(main())
