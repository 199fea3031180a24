#!/usr/bin/env python3
"""The PC tools on the far side of the cable, each written once against a small transport (the
user-space USB/IP host of usbip_client.py): a tuning tool (the image-tuning class's command
blocks), a bit-stream file server (the device's open, read, write, size and close served from a
host folder), an isochronous reader, and the web camera's extension-unit tables.

    pc_tools.py PORT xu READ_ADDR WORD WRITE_ADDR   the extension units' tables
    pc_tools.py PORT iso                            the counting pattern at 512, 256, 128, 512
    pc_tools.py PORT aaa                            the tuning tool's protocol table
    pc_tools.py PORT aaa-pipe                       the tuning tool against the image pipeline
    pc_tools.py PORT files FOLDER                   serves the device until it opens "quit"
    pc_tools.py PORT files-vanish FOLDER            serves until the device reads, then leaves
    pc_tools.py PORT reboot                         one poll, then the reboot command

Every failed check is printed; the exit status is the number of failures (at most 100)."""
import os
import struct
import sys
import time

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import usbip_client as ui  # noqa: E402

DMCU, PSRU = 0x55434D44, 0x55525350
SET_CUR, GET_CUR, GET_MIN, GET_MAX, GET_RES, GET_LEN, GET_INFO, GET_DEF = ui.SET_CUR, ui.GET_CUR, \
    ui.GET_MIN, ui.GET_MAX, ui.GET_RES, ui.GET_LEN, ui.GET_INFO, ui.GET_DEF


class Link:
    """The transport: an attached, configured device with control, bulk and isochronous
    transfers. The device comes in its own (virtual) time: attaching is retried."""

    def __init__(self, port):
        deadline = time.monotonic() + ui.HANG_SECONDS
        while True:
            try:
                self.dev = ui.Device(port)
                break
            except (ui.UsbIpError, OSError):
                if time.monotonic() > deadline:
                    raise
                time.sleep(0.02)
        st, _ = self.dev.control(0x00, 9, 1, 0, 0)
        if st != 0:
            raise ui.UsbIpError("SET_CONFIGURATION: status %d" % st)
        self.mps = 512 if self.dev.info["speed"] == 3 else 64

    def control(self, rtype, req, value, index, length, data=b""):
        return self.dev.control(rtype, req, value, index, length, data)

    def alt(self, intf, alt):
        return self.dev.control(0x01, 11, alt, intf, 0)[0]

    def out(self, data, ends=True):
        """A bulk OUT transfer on EP1; a short one (a multiple of the packet size) ends with an
        empty packet when `ends`."""
        st, _ = self.dev.bulk_out(1, data)
        if st == 0 and ends and data and len(data) % self.mps == 0:
            st, _ = self.dev.bulk_out(1, b"")
        return st

    def inp(self, n):
        return self.dev.bulk_in(1, n)

    def iso_in(self, ep, packets):
        return self.dev.iso_in(ep, packets)

    def close(self):
        self.dev.close()


# ---- the web camera's extension units ----

MAKER, UVC = 0xF0, 10


class Units:
    def __init__(self, link):
        self.l = link

    def get(self, entity, req, sel, length, low=0):
        return self.l.control(0xA1, req, sel << 8 | low, entity << 8, length)

    def set(self, entity, sel, data, low=0):
        return self.l.control(0x21, SET_CUR, sel << 8 | low, entity << 8, len(data), data)[0]


def w32(*v):
    return struct.pack("<%di" % len(v), *v)


def check_xu(port, c, read_addr, word, write_addr):
    u = Units(Link(port))
    # (selector, SET data or None, GET_CUR length, answer wanted)
    rows = [
        (49, None, 20, w32(128, 0, 128, 0, 0)),
        (13, w32(5), 4, w32(10)), (13, w32(150), 4, w32(100)), (13, b"", 4, w32(50)),
        (41, w32(200), 4, w32(200)), (41, w32(-5), 4, w32(0)),
        (48, w32(40), 4, w32(32)),
        (22, w32(1), 4, w32(1)),
        # Sizes refused while a video input device is chosen: the old ones stay.
        (21, bytes([3, 0, 0, 0, 5, 0, 0, 0]), 8, w32(0, 0)),
        (22, w32(0), 4, w32(0)),
        (21, bytes([3, 0, 0, 0, 5, 0, 0, 0]), 8, w32(3, 5)),
        (14, w32(7), 4, w32(0)),
        (62, None, 4, w32(0)),
        (81, w32(2), 4, w32(-1)), (81, w32(9), 4, w32(-2)),
    ]
    for sel, data, n, want in rows:
        if data is not None:
            c.eq("maker %d SET %s" % (sel, data.hex()), u.set(MAKER, sel, data), 0)
        c.eq("maker %d GET_CUR" % sel, u.get(MAKER, GET_CUR, sel, n), (0, want))
    # Selector 49 after the picture controls: each as its own selector answers it.
    c.eq("maker 49 after 41", u.get(MAKER, GET_CUR, 49, 20)[1][:4], w32(0))
    # Selector 75: a command, then not ready; 9 out of range is refused before readiness counts.
    cmd = lambda k: struct.pack("<IB3x", k, 1)  # noqa: E731
    c.eq("75 SET 9", u.set(MAKER, 75, cmd(9)), 0)
    c.eq("75 after 9", u.get(MAKER, GET_CUR, 75, 24)[1][:4], w32(-21))
    c.eq("75 SET 3", u.set(MAKER, 75, cmd(3)), 0)
    c.eq("75 after 3", u.get(MAKER, GET_CUR, 75, 24)[1][:4], w32(-1))
    c.eq("75 SET 3 again", u.set(MAKER, 75, cmd(3)), 0)
    c.eq("75 not ready", u.get(MAKER, GET_CUR, 75, 24)[1][:4], w32(-3))
    c.eq("75 SET wLength 4", u.set(MAKER, 75, w32(3)), 0)
    c.eq("75 bad length", u.get(MAKER, GET_CUR, 75, 24)[1][:4], w32(-2))
    # Selector 59: 12 bytes asked of an 8-byte answer, all 12 come.
    st, b = u.get(MAKER, GET_CUR, 59, 12)
    c.eq("59 GET_CUR 12", (st, len(b), b[3], b[7]), (0, 12, 0, 0))
    c.eq("59 SET zeros", u.set(MAKER, 59, bytes(8)), 0)
    # Selector 32: the whole curve only.
    curve = bytes((i * 7) & 0xFF for i in range(1540))
    c.eq("32 SET 1540", u.set(MAKER, 32, curve), 0)
    c.eq("32 SET 516", u.set(MAKER, 32, curve[:516][::-1]), 0)
    c.eq("32 GET_CUR", u.get(MAKER, GET_CUR, 32, 1540), (0, curve))
    # Selector 14 has no handler: GET_MIN gets no answer (the host's request stays open until
    # the next one). Selectors 90 and above are handled as having none.
    c.eq("90 GET_CUR", u.get(MAKER, GET_CUR, 90, 4), (0, bytes(4)))
    c.eq("95 SET", u.set(MAKER, 95, w32(1)), 0)
    # wLength 0 on a getter: an empty answer.
    c.eq("13 GET_CUR wLength 0", u.get(MAKER, GET_CUR, 13, 0), (0, b""))
    # Selector 56: DRAM read and write; addresses outside DRAM are refused.
    c.eq("56 read SET", u.set(MAKER, 56, struct.pack("<II", 32, read_addr), low=1), 0)
    c.eq("56 read", u.get(MAKER, GET_CUR, 56, 4, low=1), (0, struct.pack("<I", word)))
    c.eq("56 write SET", u.set(MAKER, 56, struct.pack("<III", 16, write_addr, 0xBEEFCAFE), low=2), 0)
    c.eq("56 outside SET", u.set(MAKER, 56, struct.pack("<II", 32, 0x10000000), low=1), 0)
    c.eq("56 value kept", u.get(MAKER, GET_CUR, 56, 4, low=1), (0, struct.pack("<I", 0xBEEFCAFE)))
    c.eq("56 write outside", u.set(MAKER, 56, struct.pack("<III", 32, 0xFFFFFFFE, 1), low=2), 0)
    # The UVC unit.
    c.eq("uvc 4 GET_MAX", u.get(UVC, GET_MAX, 4, 1), (0, b"\x04"))
    c.eq("uvc 7 GET_LEN", u.get(UVC, GET_LEN, 7, 2), (0, b"\x0a\x00"))
    c.eq("uvc 7 GET_INFO", u.get(UVC, GET_INFO, 7, 1), (0, b"\x03"))
    c.eq("uvc 7 GET_CUR 40", u.get(UVC, GET_CUR, 7, 40), (0, bytes(40)))
    c.eq("uvc 7 GET_CUR 100", u.get(UVC, GET_CUR, 7, 100), (0, bytes(64)))
    c.eq("uvc 7 GET_INFO after", u.get(UVC, GET_INFO, 7, 1), (0, b"\x03"))
    c.eq("uvc 7 SET", u.set(UVC, 7, b"\x01"), 0)
    c.eq("uvc 1 SET", u.set(UVC, 1, w32(0b0101)), 0)
    c.eq("uvc 1 GET_CUR", u.get(UVC, GET_CUR, 1, 4), (0, w32(0b0101)))
    c.eq("uvc 2 SET 2 bytes", u.set(UVC, 2, b"\x01\x00"), 0)
    c.eq("uvc 2 GET_CUR", u.get(UVC, GET_CUR, 2, 4), (0, w32(0)))
    c.eq("uvc 3 GET_MAX", u.get(UVC, GET_MAX, 3, 36), (0, b"\xff" * 36))
    u.l.close()


# ---- the isochronous reader ----

PATTERN_WORDS = 76800


def iso_words(c, link, mps, packets, what):
    """Reads `packets` packets of `mps` bytes in URBs of at most 1000 packets, all submitted at
    once: every packet full (or empty between two sends), the words counting on within each."""
    seqs = []
    while packets > 0:
        n = min(packets, 1000)
        seqs.append(link.dev.submit(3, ui.DIR_IN, mps * n, iso=[mps] * n))
        packets -= n
    done = {}
    while len(done) < len(seqs):
        r = link.dev.reply()
        done[r[1]] = r
    words, wraps = [], 0
    for k, seq in enumerate(seqs):
        _, _, st, data, iso = done[seq]
        sizes = [p[2] for p in iso]
        if os.environ.get("PCT_DEBUG"):
            print(what, k, st, len(data), sizes.count(0), sizes[:5], sizes[-5:], flush=True)
        c.eq("%s status" % what, st, 0)
        c.eq("%s packet sizes" % what, set(n for n in sizes if n), {mps})
        got = struct.unpack("<%dI" % (len(data) // 4), data[:len(data) // 4 * 4])
        breaks = sum(1 for a, b in zip(got, got[1:]) if b != (a + 1) % PATTERN_WORDS)
        wraps += sum(1 for a, b in zip(got, got[1:]) if a == PATTERN_WORDS - 1 and b == 0)
        c.eq("%s in order (URB %d)" % (what, k), breaks, 0)
        words += got
    return words, wraps


def warm_up(link, mps):
    """Waits, in bus frames, for the first data: the class starts sending after the controller's
    start-of-frame service is up."""
    for _ in range(40):
        st, data, _ = link.iso_in(3, [mps] * 500)
        if st == 0 and data:
            return True
    return False


def check_iso(port, c):
    link = Link(port)
    c.eq("data comes", warm_up(link, 512), True)
    # The controller schedules a packet a frame: 600 frames a pattern.
    words, wraps = iso_words(c, link, 512, 11000, "alt 0")
    c.eq("alt 0 again and again", wraps >= 2, True)
    c.eq("alt 0 within the pattern", max(words) < PATTERN_WORDS, True)
    for alt, mps in ((1, 256), (2, 128), (0, 512)):
        c.eq("SET_INTERFACE %d" % alt, link.alt(0, alt), 0)
        c.eq("alt %d data comes" % alt, warm_up(link, mps), True)
        iso_words(c, link, mps, 3000, "alt %d" % alt)
    link.close()


# ---- the tuning tool ----

ACK = 0x5552AAAA


class Tuner:
    def __init__(self, link):
        self.l = link

    def block(self, word, sizes, param=0, sig=DMCU):
        s = list(sizes) + [0] * (4 - len(sizes))
        return struct.pack("<IIII4I", sig, word | len(sizes) << 16, param, 0, *s)

    def command(self, word, sizes=(), param=0, data=None, read=0, sig=DMCU, raw=None):
        """One command: (ack status, bytes read, response words); the response is None when the
        command was refused."""
        self.l.out(raw if raw is not None else self.block(word, sizes, param, sig), ends=False)
        if word == 0x53 and raw is None:
            got = self.l.inp(4)[1] + self.l.inp(4)[1]
            return None, got, struct.unpack("<4i", self.l.inp(16)[1])
        st, ack = self.l.inp(8)
        a, status = struct.unpack("<II", ack)
        if a != ACK:
            raise ui.UsbIpError("acknowledgement word %#x" % a)
        if status:
            return status, b"", None
        got = b""
        if data is not None:
            at = 0
            for n in sizes:
                self.l.out(data[at:at + n], ends=False)
                at += n
        else:
            for n in sizes[:read or len(sizes)] if read >= 0 else []:
                got += self.l.inp(n)[1]
        return 0, got, struct.unpack("<4i", self.l.inp(16)[1])


def check_aaa(port, c):
    t = Tuner(Link(port))
    ok = (PSRU, 0, 0, 0)
    fail = (PSRU, -1, 16, 0)
    # The acknowledgement's statuses.
    c.eq("presence", t.command(0x000), (0, b"", ok))
    c.eq("bad signature", t.command(0x000, sig=0x12345678)[0], 2)
    c.eq("group 4", t.command(0x400)[0], 3)
    c.eq("index 32 of group 3", t.command(0x320)[0], 4)
    c.eq("0x305 with one size word", t.command(0x305, (1,))[0], 5)
    c.eq("five size words", t.command(0x000, (0, 0, 0, 0), raw=struct.pack(
        "<IIII4I", DMCU, 0x000 | 5 << 16, 0, 0, 0, 0, 0, 0))[0], 5)
    c.eq("0x301 announced with 6", t.command(0x301, (6,))[0], 6)
    c.eq("0x003 beyond the raw picture", t.command(0x003, (0x7FFFFFFF,))[0], 6)
    # The fixed answers; 0x53 answers 0x101's data without an acknowledgement.
    c.eq("0x100", t.command(0x100, (1,)), (0, b"\x02", ok))
    c.eq("0x101", t.command(0x101, (4, 4)), (0, struct.pack("<II", 0x00020004, 1), ok))
    c.eq("0x53", t.command(0x53), (None, struct.pack("<II", 0x00020004, 1), ok))
    c.eq("0x204 echoes", t.command(0x204)[2][1:], (0x204, 0, 0))
    c.eq("0x31F fails", t.command(0x31F, (9,), read=-1)[2], fail)
    # Get-set-get of the setters the pipeline keeps, byte-exact.
    for get, size, blocks in ((0x300, 8, (8,)), (0x304, 7, (1, 6)), (0x30A, 1540, (1540,)),
                              (0x105, 3785, (3785,)), (0x30E, 8, (8,)), (0x318, 1, (1,))):
        rec = bytes((get * 3 + i * 11) & 0xFF for i in range(size))
        c.eq("set %#x" % (get + 1), t.command(get + 1, blocks, data=rec)[2], ok)
        c.eq("get %#x" % get, t.command(get, blocks), (0, rec, ok))
    # A command whose service is not there fails; the device serves the next one.
    c.eq("0x20B without a lens", t.command(0x20B, (16,)), (0, bytes(16), fail))
    c.eq("the next command", t.command(0x107), (0, b"", ok))
    # 0x108 posts its parameter word.
    c.eq("0x108", t.command(0x108, (4,), param=0x12345678, read=-1)[2], ok)
    t.l.close()


def check_aaa_pipe(port, c):
    """Against the running image pipeline: each record written comes back from the pipeline's
    state once its image manager has taken it (a few commands later at most)."""
    t = Tuner(Link(port))
    ok = (PSRU, 0, 0, 0)

    def round_trip(get, blocks, rec, what):
        c.eq("set %s" % what, t.command(get + 1, blocks, data=rec)[2], ok)
        for _ in range(20):
            st, got, rsp = t.command(get, blocks)
            if got == rec:
                break
        c.eq("get %s" % what, (st, got, rsp), (0, rec, ok))

    round_trip(0x300, (8,), struct.pack("<4h", 100, 101, 102, 103), "black level")
    round_trip(0x30A, (1540,), bytes((i * 5 + 1) & 0xFF for i in range(1540)), "gamma")
    st, table, rsp = t.command(0x105, (3785,))
    c.eq("adjustment table", (st, len(table), rsp), (0, 3785, ok))
    round_trip(0x105, (3785,), b"\x5a" + table[1:], "adjustment table")
    st, gains, rsp = t.command(0x304, (1, 6))
    c.eq("white balance", (st, len(gains), rsp), (0, 7, ok))
    c.eq("no service for 0x31E", t.command(0x31E, (9,))[2], (PSRU, -1, 16, 0))
    t.l.close()


# ---- the bit-stream file server ----

POLL, PARAMS, REBOOT, SET_KEY, F000 = 0x1000F, 0x1000, 0x2000, 0x3000, 0xF000


class FileServer:
    """Polls the device and serves its file requests from `folder`: the file ids are indexes
    into a table of open files."""

    def __init__(self, link, folder):
        self.l = link
        self.folder = folder
        self.files = [None]
        self.names = [None]

    def poll(self, command=POLL, params=(0,) * 6, sig=DMCU, raw=None):
        self.l.out(raw if raw is not None else struct.pack("<II6I", sig, command, *params),
                   ends=False)
        return struct.unpack("<4I", self.l.inp(16)[1])

    def serve(self, status, vanish=False):
        """The data phase of a status block; the file name of an open."""
        _, code, v1, v2 = status
        if code == 1:
            name = self.l.inp(16)[1].rstrip(b"\0").decode()
            self.l.out(b"A" * 32, ends=False)
            mode = chr(v1)
            f = open(os.path.join(self.folder, name), "wb" if mode == "w" else "rb") \
                if name != "quit" else None
            self.files.append(f)
            self.names.append(name)
            self.l.out(struct.pack("<I", len(self.files) - 1), ends=False)
            self.l.out(b"B" * 32, ends=False)
            return name
        if code == 2:
            # The device sends in chunks of its descriptors: a chunk may end short.
            data = b""
            while len(data) < v2:
                st, part = self.l.inp(v2 - len(data))
                if st != 0 or not part:
                    break
                data += part
            self.files[v1].write(data)
        elif code in (3, 7):
            if vanish:
                return "vanished"
            data = self.files[v1].read(v2)
            self.l.out(data, ends=len(data) < v2)
        elif code == 4:
            self.files[v1].close()
        elif code == 5:
            self.l.out(struct.pack("<II", os.fstat(self.files[v1].fileno()).st_size, 0),
                       ends=False)
        return None

    def run(self, vanish=False):
        idle = 0
        # A device that stops asking ends the service (its own check then fails).
        while idle < 3000:
            st = self.poll()
            if st[0] != PSRU:
                raise ui.UsbIpError("status block %r" % (st,))
            idle = idle + 1 if st[1] == 0 else 0
            what = self.serve(st, vanish)
            if what in ("quit", "vanished"):
                return what
        return "idle"


def check_files(port, c, folder, vanish):
    srv = FileServer(Link(port), folder)
    # Malformed blocks get no answer; the next poll does.
    srv.l.out(struct.pack("<II6I", 0x12345678, POLL, *([0] * 6)), ends=False)
    srv.l.out(struct.pack("<II6I", DMCU, POLL, *([0] * 6))[:31], ends=False)
    c.eq("poll", srv.poll(), (PSRU, 0, 0, 0))
    c.eq("parameters", srv.poll(PARAMS, (1, 2, 3, 4, 5, 6)), (PSRU, 0x1001, 0, 0))
    c.eq("poll after", srv.poll(), (PSRU, 0, 0, 0))
    c.eq("0xF000", srv.poll(F000), (PSRU, 0xF001, 0, 0))
    # The device side starts its requests on the SET key.
    c.eq("set key", srv.poll(SET_KEY), (PSRU, 0, 0, 0))
    c.eq("end", srv.run(vanish), "vanished" if vanish else "quit")
    srv.l.close()


def main():
    port, what = int(sys.argv[1]), sys.argv[2]
    c = ui.Checks()
    if what == "xu":
        check_xu(port, c, int(sys.argv[3], 0), int(sys.argv[4], 0), int(sys.argv[5], 0))
    elif what == "iso":
        check_iso(port, c)
    elif what == "aaa":
        check_aaa(port, c)
    elif what == "aaa-pipe":
        check_aaa_pipe(port, c)
    elif what == "reboot":
        # No status block answers the reboot: the host leaves at once.
        link = Link(port)
        c.eq("poll", FileServer(link, ".").poll(), (PSRU, 0, 0, 0))
        link.out(struct.pack("<II6I", DMCU, REBOOT, *([0] * 6)), ends=False)
        link.close()
    elif what in ("files", "files-vanish"):
        check_files(port, c, sys.argv[3], what == "files-vanish")
    else:
        print("unknown check %s" % what)
        return 1
    return min(c.failed, 100)


if __name__ == "__main__":
    sys.exit(main())
