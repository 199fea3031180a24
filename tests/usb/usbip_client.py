#!/usr/bin/env python3
"""A user-space USB/IP host: lists and imports bus id 1-1 from the board's server, enumerates the
device and runs control, bulk, interrupt and isochronous transfers over the wire protocol, with
helpers the class tests build on, and a UVC and UAC host (probe and commit, the entities'
controls, alternate settings, payloads reassembled by frame id and end of frame). Run as a
script it checks the simple loop-back class, or the web camera in one of its personalities:

    usbip_client.py PORT [simple | uvc | uac | proprietary]

and exits 0 when every check passed (each failure is printed)."""
import os
import socket
import struct
import sys
import time

VERSION = 0x0111
OP_REQ_DEVLIST, OP_REP_DEVLIST = 0x8005, 0x0005
OP_REQ_IMPORT, OP_REP_IMPORT = 0x8003, 0x0003
CMD_SUBMIT, CMD_UNLINK, RET_SUBMIT, RET_UNLINK = 1, 2, 3, 4
DIR_OUT, DIR_IN = 0, 1
EPIPE, ECONNRESET = -32, -104


class UsbIpError(Exception):
    pass


def recv_exact(sock, n):
    b = b""
    while len(b) < n:
        part = sock.recv(n - len(b))
        if not part:
            raise UsbIpError("the server closed the connection")
        b += part
    return b


def parse_device(rec):
    path, busid = rec[:256].rstrip(b"\0").decode(), rec[256:288].rstrip(b"\0").decode()
    (busnum, devnum, speed, vid, pid, bcd, cls, sub, proto, cfg, ncfg, nif) = struct.unpack(
        ">IIIHHHBBBBBB", rec[288:312])
    return dict(path=path, busid=busid, busnum=busnum, devnum=devnum, speed=speed, idVendor=vid,
                idProduct=pid, bcdDevice=bcd, bDeviceClass=cls, bConfigurationValue=cfg,
                bNumConfigurations=ncfg, bNumInterfaces=nif)


# The board answers in its own virtual time, which a busy machine stretches without bound in wall
# time (a 64 KiB transfer is hundreds of hand-offs between the board's threads): a reply is never
# late. A board that stops answering ends its process (the simulation's watchdog, or the test's
# own time-out), which closes the connection; this bound only ends a host whose board hangs on
# without either, and is far beyond any reply's wall time on a loaded machine.
HANG_SECONDS = 15 * 60


def connect(port):
    return socket.create_connection(("127.0.0.1", port), timeout=HANG_SECONDS)


def devlist(port):
    with connect(port) as s:
        s.sendall(struct.pack(">HHI", VERSION, OP_REQ_DEVLIST, 0))
        _, code, status, n = struct.unpack(">HHII", recv_exact(s, 12))
        if code != OP_REP_DEVLIST or status:
            raise UsbIpError("devlist: code %#x status %d" % (code, status))
        devs = []
        for _ in range(n):
            d = parse_device(recv_exact(s, 312))
            d["interfaces"] = [tuple(recv_exact(s, 4)[:3]) for _ in range(d["bNumInterfaces"])]
            devs.append(d)
        return devs


class Device:
    """An imported device: URBs submitted one at a time (or several, then collected)."""

    def __init__(self, port, busid="1-1"):
        self.s = connect(port)
        try:
            self.s.sendall(struct.pack(">HHI32s", VERSION, OP_REQ_IMPORT, 0, busid.encode()))
            _, code, status = struct.unpack(">HHI", recv_exact(self.s, 8))
            if code != OP_REP_IMPORT or status:
                raise UsbIpError("import: code %#x status %d" % (code, status))
            self.info = parse_device(recv_exact(self.s, 312))
        except BaseException:
            # A caller that retries must not leave this connection holding the server.
            self.s.close()
            raise
        self.seq = 0
        self.devid = self.info["busnum"] << 16 | self.info["devnum"]

    def close(self):
        self.s.close()

    def submit(self, ep, direction, length=0, data=b"", setup=b"\0" * 8, iso=None, flags=0):
        self.seq += 1
        npk = len(iso) if iso else 0
        hdr = struct.pack(">IIIII", CMD_SUBMIT, self.seq, self.devid, direction, ep)
        hdr += struct.pack(">IiiiI", flags, length if direction == DIR_IN else len(data), 0, npk, 0)
        hdr += setup
        msg = hdr + (data if direction == DIR_OUT else b"")
        off = 0
        for plen in iso or []:
            msg += struct.pack(">IIIi", off, plen, 0, 0)
            off += plen
        self.s.sendall(msg)
        return self.seq

    def unlink(self, victim):
        self.seq += 1
        self.s.sendall(struct.pack(">IIIII", CMD_UNLINK, self.seq, self.devid, 0, 0) +
                       struct.pack(">I", victim) + b"\0" * 24)
        return self.seq

    def reply(self):
        """The next reply: ('submit', seq, status, data, iso) or ('unlink', seq, status)."""
        h = recv_exact(self.s, 48)
        cmd, seq = struct.unpack(">II", h[:8])
        if cmd == RET_UNLINK:
            return ("unlink", seq, struct.unpack(">i", h[20:24])[0])
        if cmd != RET_SUBMIT:
            raise UsbIpError("unknown reply %d" % cmd)
        direction = struct.unpack(">I", h[12:16])[0]
        status, actual, _, npk = struct.unpack(">iiii", h[20:36])
        data = recv_exact(self.s, actual) if direction == DIR_IN and actual > 0 else b""
        iso = []
        if 0 < npk < 0x7FFFFFFF:
            for _ in range(npk):
                iso.append(struct.unpack(">IIIi", recv_exact(self.s, 16)))
        return ("submit", seq, status, data if direction == DIR_IN else actual, iso)

    def wait(self, seq):
        while True:
            r = self.reply()
            if r[1] == seq:
                return r

    # ---- transfers ----
    def control(self, rtype, req, value, index, length, data=b""):
        setup = struct.pack("<BBHHH", rtype, req, value, index, length)
        d = DIR_IN if rtype & 0x80 else DIR_OUT
        r = self.wait(self.submit(0, d, length, data, setup))
        return r[2], r[3]

    def get_descriptor(self, dtype, index=0, length=255):
        return self.control(0x80, 6, dtype << 8 | index, 0, length)

    def bulk_out(self, ep, data):
        r = self.wait(self.submit(ep, DIR_OUT, data=data))
        return r[2], r[3]

    def bulk_in(self, ep, length):
        r = self.wait(self.submit(ep, DIR_IN, length))
        return r[2], r[3]

    def iso_in(self, ep, packets):
        r = self.wait(self.submit(ep, DIR_IN, sum(packets), iso=packets))
        return r[2], r[3], r[4]


# ---- the simple class's loop-back ----
SIG, CHK = 0x67023A45, 0x98FDC5BA


def block(cmd, length, sig=SIG, check=CHK):
    return struct.pack("<IIII", sig, cmd, length, check)


class Checks:
    def __init__(self):
        self.failed = 0

    def eq(self, what, got, want):
        if os.environ.get("USBIP_TRACE"):
            print("check %s: %r" % (what, got), flush=True)
        if got != want:
            self.failed += 1
            print("FAIL %s: got %r, want %r" % (what, got, want), flush=True)


def check_simple(port, c):
    # A refused import ends its connection: a host that keeps its end open after the refusal
    # does not hold the next host out.
    stale = connect(port)
    stale.sendall(struct.pack(">HHI32s", VERSION, OP_REQ_IMPORT, 0, b"9-9"))
    c.eq("import of 9-9", struct.unpack(">HHI", recv_exact(stale, 8))[1:], (OP_REP_IMPORT, 1))
    c.eq("its connection ends", stale.recv(1), b"")
    devs = devlist(port)
    c.eq("devices", len(devs), 1)
    d = devs[0]
    c.eq("busid", d["busid"], "1-1")
    c.eq("idProduct", d["idProduct"], 0x0001)
    c.eq("speed (high)", d["speed"], 3)
    c.eq("interfaces", d["interfaces"], [(0xFF, 0xFF, 0x00)])

    dev = Device(port)
    st, desc = dev.get_descriptor(1, 0, 18)
    c.eq("device descriptor", (st, len(desc), desc[1]), (0, 18, 1))
    st, cfg = dev.get_descriptor(2, 0, 255)
    c.eq("configuration", (st, len(cfg), cfg[1]), (0, 46, 2))
    st, other = dev.get_descriptor(7, 0, 255)
    c.eq("other speed", (st, other[1], other[22] | other[23] << 8), (0, 7, 64))
    st, s2 = dev.get_descriptor(3, 2)
    c.eq("product", s2[2::2].decode(), "Qova Simple Class")
    st, _ = dev.get_descriptor(3, 0xEE)
    c.eq("string 0xEE", st, EPIPE)
    c.eq("SET_CONFIGURATION 2", dev.control(0x00, 9, 2, 0, 0)[0], EPIPE)
    c.eq("GET_CONFIGURATION wLength 2", dev.control(0x80, 8, 0, 0, 2)[0], EPIPE)
    c.eq("SET_CONFIGURATION 1", dev.control(0x00, 9, 1, 0, 0)[0], 0)
    c.eq("GET_CONFIGURATION", dev.control(0x80, 8, 0, 0, 1), (0, b"\x01"))
    for n in (1, 100, 16384):
        data = os.urandom(n)
        c.eq("write command %d" % n, dev.bulk_out(1, block(0x123, n))[0], 0)
        c.eq("write %d" % n, dev.bulk_out(1, data), (0, n))
        c.eq("write answer %d" % n, dev.bulk_in(1, 16), (0, block(0xABC, n)))
        c.eq("read command %d" % n, dev.bulk_out(1, block(0xABC, n, sig=0))[0], 0)
        c.eq("read %d" % n, dev.bulk_in(1, n), (0, data))
        c.eq("read answer %d" % n, dev.bulk_in(1, 16), (0, block(0x123, n)))
    c.eq("vendor OUT 8", dev.control(0x40, 1, 0, 0, 8, b"12345678"), (0, 8))
    c.eq("vendor IN 8", dev.control(0xC0, 2, 0, 0, 8), (0, b"12345678"))
    c.eq("vendor OUT 300", dev.control(0x40, 1, 0, 0, 300, b"x" * 300)[0], EPIPE)
    c.eq("class request", dev.control(0xA1, 1, 0, 0, 4)[0], EPIPE)
    # Halts by endpoint address.
    for addr in (0x81, 0x01):
        c.eq("halt %#x" % addr, dev.control(0x02, 3, 0, addr, 0)[0], 0)
        c.eq("status %#x" % addr, dev.control(0x82, 0, 0, addr, 2), (0, b"\x01\x00"))
        c.eq("clear %#x" % addr, dev.control(0x02, 1, 0, addr, 0)[0], 0)
        c.eq("status %#x after" % addr, dev.control(0x82, 0, 0, addr, 2), (0, b"\x00\x00"))
    # The interrupt endpoints are described and never used: a read waits until the host unlinks
    # it. Isochronous packets of an endpoint with nothing to send come back empty, one a frame.
    seq = dev.submit(2, DIR_IN, 64)
    c.eq("unlink of an interrupt read", dev.wait(dev.unlink(seq))[2], ECONNRESET)
    st, data, iso = dev.iso_in(3, [512, 512, 512])
    c.eq("isochronous packets", (st, data, [p[2] for p in iso]), (0, b"", [0, 0, 0]))
    # A host's transmit queue may send a URB's unlink ahead of the URB itself: the unlink takes
    # it, and the URB that follows has no reply of its own.
    get_dev = struct.pack("<BBHHH", 0x80, 6, 0x0100, 0, 18)
    u = dev.unlink(dev.seq + 2)
    c.eq("an unlink ahead of its URB", dev.submit(0, DIR_IN, 18, setup=get_dev), u + 1)
    c.eq("takes it", dev.reply()[:3], ("unlink", u, ECONNRESET))
    w = dev.submit(0, DIR_IN, 18, setup=get_dev)
    r = dev.reply()
    c.eq("the next reply is the next URB's", (r[0], r[1], r[2], len(r[3])), ("submit", w, 0, 18))
    # A read of 16385 bytes is refused: nothing comes back, and the host unlinks its read.
    c.eq("read command 16385", dev.bulk_out(1, block(0xABC, 16385))[0], 0)
    seq = dev.submit(1, DIR_IN, 16)
    u = dev.wait(dev.unlink(seq))
    c.eq("unlink of the unanswered read", u[2], ECONNRESET)
    # The host vanishes mid-transfer: a write announced, half of it sent.
    dev.bulk_out(1, block(0x123, 4096))
    dev.submit(1, DIR_OUT, data=b"\0" * 1024)
    dev.close()

    dev = Device(port)
    st, desc = dev.get_descriptor(1, 0, 18)
    c.eq("the next host enumerates", (st, len(desc)), (0, 18))
    c.eq("configured again", dev.control(0x00, 9, 1, 0, 0)[0], 0)
    data = os.urandom(100)
    dev.bulk_out(1, block(0x123, 100))
    c.eq("write after a new host", dev.bulk_out(1, data), (0, 100))
    c.eq("its answer", dev.bulk_in(1, 16), (0, block(0xABC, 100)))
    dev.close()


# ---- the web camera: a UVC and UAC host ----
SET_CUR, GET_CUR, GET_MIN, GET_MAX, GET_RES, GET_LEN, GET_INFO, GET_DEF = (
    0x01, 0x81, 0x82, 0x83, 0x84, 0x85, 0x86, 0x87)
PROBE, COMMIT = 1, 2
# Request error codes of the video-control interface.
ERR_NONE, ERR_INVALID_CONTROL, ERR_INVALID_REQUEST, ERR_INVALID_VALUE = 0, 6, 7, 8


def probe_record(fmt=1, frame=1, interval=333333, quality=5000, payload=512):
    return struct.pack("<HBBIHHHHHII", 0, fmt, frame, interval, 0, 0, quality, 0, 0, 0, payload)


def unpack_probe(b):
    f = struct.unpack("<HBBIHHHHHII", b)
    return dict(format=f[1], frame=f[2], interval=f[3], quality=f[6], frame_size=f[9],
                payload=f[10])


def frame_bytes(k):
    """The stand-in encoder's frame k: a JPEG's markers round its number and a pattern."""
    n = 2000 + (k % 7) * 613
    body = bytes((k * 29 + i * 7 + (i >> 8)) & 0xFF for i in range(n - 10))
    return b"\xff\xd8" + struct.pack("<I", k) + body + b"\x00\x00\xff\xd9"


class Camera:
    """The class-specific requests of a UVC or UAC function over an imported device."""

    def __init__(self, dev):
        self.dev = dev

    def get(self, req, entity, selector, length, intf=0):
        return self.dev.control(0xA1, req, selector << 8, entity << 8 | intf, length)

    def set(self, entity, selector, data, intf=0):
        return self.dev.control(0x21, SET_CUR, selector << 8, entity << 8 | intf, len(data),
                                data)[0]

    def vs_get(self, req, selector, length=26):
        return self.get(req, 0, selector, length, intf=1)

    def vs_set(self, selector, data):
        return self.set(0, selector, data, intf=1)

    def error_code(self):
        st, b = self.get(GET_CUR, 0, 2, 1)
        return b[0] if st == 0 and b else None

    def alt(self, intf, alt):
        return self.dev.control(0x01, 11, alt, intf, 0)[0]

    def payloads(self, ep, packets, mps=512):
        """Isochronous IN packets, each as the host's controller delivers it."""
        st, data, iso = self.dev.iso_in(ep, [mps] * packets)
        out, at = [], 0
        for p in iso:
            out.append(data[at:at + p[2]])
            at += p[2]
        return st, out


def control_table(c, cam, name, entity, rows):
    """Rows of (request, selector, data of a SET or length of a GET, the GET's answer)."""
    for req, sel, arg, ans in rows:
        if req == SET_CUR:
            c.eq("%s SET %#x %s" % (name, sel, arg.hex()), cam.set(entity, sel, arg), 0)
        else:
            c.eq("%s %#x of %#x" % (name, req, sel), cam.get(req, entity, sel, arg), (0, ans))


def reassemble(packets):
    """UVC payloads to frames: (frame id, bytes) per frame that ended with its end-of-frame bit,
    and the count of frames whose id did not toggle or that ended without the bit."""
    frames, cur, fid, faults = [], b"", None, 0
    for p in packets:
        if len(p) < 2 or p[0] < 2 or p[0] > len(p):
            continue
        hl, bits = p[0], p[1]
        if fid is not None and bits & 1 != fid and cur:
            faults += 1  # a new frame began before the last one ended
            cur = b""
        fid = bits & 1
        cur += p[hl:]
        if bits & 2:
            frames.append((fid, cur))
            cur = b""
    return frames, faults


def check_descriptors(c, dev, want):
    """The configuration at both speeds: its total, and the class headers' totals."""
    st, cfg = dev.get_descriptor(2, 0, 1024)
    c.eq("configuration", (st, len(cfg), cfg[2] | cfg[3] << 8), (0, want[0], want[0]))
    st, other = dev.get_descriptor(7, 0, 1024)
    c.eq("other speed", (st, len(other), other[2] | other[3] << 8), (0, want[1], want[1]))
    return cfg, other


def class_headers(cfg):
    """The class-specific interface headers' totals: (VC or AC, VS) in the order met."""
    at, out = 0, []
    while at < len(cfg):
        n, t = cfg[at], cfg[at + 1]
        if n == 0:
            break
        if t == 0x24 and cfg[at + 2] == 0x01 and n in (9, 13):
            out.append(cfg[at + 5] | cfg[at + 6] << 8)
        if t == 0x24 and cfg[at + 2] == 0x01 and n in (14, 15):
            out.append(cfg[at + 4] | cfg[at + 5] << 8)
        at += n
    return out


def check_uvc(port, c):
    d = devlist(port)[0]
    c.eq("UVC product", d["idProduct"], 0x0011)
    c.eq("UVC interfaces", d["interfaces"], [(0x0E, 0x01, 0), (0x0E, 0x02, 0)])
    dev = Device(port)
    st, desc = dev.get_descriptor(1, 0, 18)
    c.eq("device class", (st, tuple(desc[4:7])), (0, (0xEF, 0x02, 0x01)))
    hs, fs = check_descriptors(c, dev, (344, 266))
    c.eq("VC and VS totals, high speed", class_headers(hs), [78, 203])
    c.eq("VC and VS totals, full speed", class_headers(fs), [78, 125])
    c.eq("full speed interface 0 endpoints", fs[17 + 4], 1)
    st, s2 = dev.get_descriptor(3, 2)
    c.eq("product", s2[2::2].decode(), "UVC 1.0 Device")
    c.eq("SET_CONFIGURATION 1", dev.control(0x00, 9, 1, 0, 0)[0], 0)
    cam = Camera(dev)

    # Probe and commit.
    c.eq("probe GET_INFO", cam.vs_get(GET_INFO, PROBE, 1), (0, b"\x03"))
    st, b = cam.vs_get(GET_CUR, PROBE)
    c.eq("probe GET_CUR before any probe", (st, len(b), unpack_probe(b)["payload"]), (0, 26, 512))
    st, b = cam.vs_get(GET_DEF, PROBE)
    c.eq("probe GET_DEF", (st, unpack_probe(b)["payload"], unpack_probe(b)["quality"]),
         (0, 192, 10000))
    c.eq("probe GET_MIN quality", unpack_probe(cam.vs_get(GET_MIN, PROBE)[1])["quality"], 2000)
    c.eq("probe GET_MAX frame", unpack_probe(cam.vs_get(GET_MAX, PROBE)[1])["frame"], 2)
    st, b = cam.vs_get(GET_CUR, PROBE, 200)
    c.eq("a GET longer than the answer is cut", (st, len(b)), (0, 26))
    c.eq("probe of format 3", cam.vs_set(PROBE, probe_record(fmt=3)), 0)
    c.eq("format 3 is kept out", unpack_probe(cam.vs_get(GET_CUR, PROBE)[1])["format"], 1)
    c.eq("probe of YUY2", cam.vs_set(PROBE, probe_record(fmt=2)), EPIPE)
    c.eq("its error code", cam.error_code(), ERR_INVALID_VALUE)
    c.eq("commit of YUY2", cam.vs_set(COMMIT, probe_record(fmt=2)), EPIPE)
    c.eq("format stays Motion JPEG", unpack_probe(cam.vs_get(GET_CUR, PROBE)[1])["format"], 1)
    c.eq("the error code after an answered request", cam.error_code(), ERR_NONE)
    for q, want in ((7000, 7000), (500, 500)):
        c.eq("probe quality %d" % q, cam.vs_set(PROBE, probe_record(quality=q)), 0)
        c.eq("quality %d kept" % q, unpack_probe(cam.vs_get(GET_CUR, PROBE)[1])["quality"], want)
    for asked, snapped in ((1, 333333), (700000, 666666), (10 ** 9, 2000000)):
        cam.vs_set(PROBE, probe_record(interval=asked))
        c.eq("interval %d snaps" % asked,
             unpack_probe(cam.vs_get(GET_CUR, PROBE)[1])["interval"], snapped)
    c.eq("commit frame 2 at 15 fps",
         cam.vs_set(COMMIT, probe_record(frame=2, interval=666666, quality=500)), 0)
    c.eq("commit GET_CUR", unpack_probe(cam.vs_get(GET_CUR, COMMIT)[1])["frame"], 2)
    c.eq("unknown VS selector", cam.vs_get(GET_CUR, 3)[0], EPIPE)
    c.eq("its error code", cam.error_code(), ERR_INVALID_CONTROL)
    c.eq("probe GET_RES", cam.vs_get(GET_RES, PROBE)[0], EPIPE)
    c.eq("SET of 2049 bytes", cam.vs_set(PROBE, b"\0" * 2049), EPIPE)
    c.eq("SET of 2048 bytes", cam.vs_set(PROBE, probe_record() + b"\0" * 2022), 0)

    # The video-control interface, and an entity nobody routes (7 goes to interface requests).
    c.eq("power mode", cam.get(GET_CUR, 0, 1, 1), (0, b"\x80"))
    c.eq("power mode via entity 7", cam.get(GET_CUR, 7, 1, 1), (0, b"\x80"))
    c.eq("power mode GET_INFO", cam.get(GET_INFO, 0, 1, 1), (0, b"\x03"))
    c.eq("error code GET_INFO", cam.get(GET_INFO, 0, 2, 1), (0, b"\x01"))
    c.eq("unknown interface", cam.get(GET_CUR, 0, 1, 1, intf=5)[0], EPIPE)
    c.eq("vendor request to the device", dev.control(0x40, 1, 0, 0, 0)[0], 0)

    # The processing unit's five controls; the camera terminal offers none.
    pu = [  # (request, selector, data or length, answer)
        (SET_CUR, 0x02, b"\x9c\xff", None), (GET_CUR, 0x02, 2, b"\x9c\xff"),
        (GET_MIN, 0x02, 2, b"\x00\xff"), (GET_MAX, 0x08, 2, b"\x05\x00"),
        (GET_DEF, 0x03, 2, b"\x40\x00"), (GET_RES, 0x06, 2, b"\x01\x00"),
        (GET_INFO, 0x07, 1, b"\x03"), (GET_DEF, 0x07, 2, b"\x40\x00"),
        (SET_CUR, 0x08, b"\x09\x00", None), (GET_CUR, 0x08, 2, b"\x05\x00"),
        (SET_CUR, 0x03, b"\x00\x40", None), (GET_CUR, 0x03, 2, b"\x00\x01"),
        (SET_CUR, 0x06, b"\x00\x80", None), (GET_CUR, 0x06, 2, b"\x80\xff"),
        (GET_CUR, 0x02, 64, b"\x9c\xff"),
    ]
    control_table(c, cam, "PU", 5, pu)
    c.eq("PU SET of the gain stalls", cam.set(5, 0x04, b"\0\0"), EPIPE)
    c.eq("its error code", cam.error_code(), ERR_INVALID_CONTROL)
    c.eq("PU SET of one byte", cam.set(5, 0x02, b"\x01"), EPIPE)
    c.eq("its error code", cam.error_code(), ERR_INVALID_VALUE)
    for req, sel in ((GET_CUR, 0x04), (GET_LEN, 0x02), (GET_CUR, 0x13)):
        c.eq("PU %#x of %#x stalls" % (req, sel), cam.get(req, 5, sel, 2)[0], EPIPE)
    for sel in (0x02, 0x0C, 0x12):
        c.eq("input terminal selector %#x" % sel, cam.get(GET_CUR, 1, sel, 2)[0], EPIPE)
    c.eq("the error code after them", cam.error_code(), ERR_INVALID_CONTROL)
    # Every kind of request goes through after a stall of either direction.
    stalls = (("a GET", lambda: cam.get(GET_CUR, 5, 0x04, 2)[0]),
              ("a SET", lambda: cam.set(5, 0x04, b"\0\0")))
    nexts = (("a SET with data", lambda: cam.set(5, 0x02, b"\x9c\xff")),
             ("a request without data", lambda: dev.control(0x40, 0x01, 0, 0, 0)[0]),
             ("a GET", lambda: cam.get(GET_CUR, 5, 0x02, 2)[0]))
    for stalled, stall in stalls:
        for what, go in nexts:
            c.eq("%s stalls" % stalled, stall(), EPIPE)
            c.eq("%s after %s that stalled" % (what, stalled), go(), 0)
        # What the SET after the stall carried is what the unit holds.
        for value in (b"\x05\x00", b"\x9c\xff"):
            c.eq("%s stalls" % stalled, stall(), EPIPE)
            c.eq("a SET after %s that stalled" % stalled, cam.set(5, 0x02, value), 0)
            c.eq("its value after %s that stalled" % stalled, cam.get(GET_CUR, 5, 0x02, 2), (0, value))

    # The stream: alternate setting 1 starts it, 0 stops it.
    c.eq("commit frame 1 at 30 fps", cam.vs_set(COMMIT, probe_record(frame=1, interval=333333)), 0)
    c.eq("alternate setting 1", cam.alt(1, 1), 0)
    packets = []
    # The bus carries a packet a frame: a URB of 64 microframes takes eight of them.
    for _ in range(80):
        st, got = cam.payloads(3, 64)
        c.eq("isochronous status", st, 0)
        packets += got
        if len(reassemble(packets)[0]) >= 8:
            break
    frames, faults = reassemble(packets)
    if os.environ.get("USBIP_TRACE"):
        print("packets", [(len(p), p[:2].hex()) for p in packets[:80]], flush=True)
        print("frames", [(f[0], len(f[1]), f[1][:8].hex()) for f in frames], flush=True)
    c.eq("frames ended in their order", faults, 0)
    c.eq("at least 8 frames", len(frames) >= 8, True)
    # The first frame may have begun before the host listened.
    frames = frames[1:]
    ids = [f[0] for f in frames]
    c.eq("frame id toggles", all(ids[i] != ids[i + 1] for i in range(len(ids) - 1)), True)
    ks = [struct.unpack("<I", f[1][2:6])[0] if len(f[1]) >= 6 else -1 for f in frames]
    c.eq("frames in order", ks == list(range(ks[0], ks[0] + len(ks))) if ks else False, True)
    c.eq("frames whole", all(f[1] == frame_bytes(k) for f, k in zip(frames, ks)), True)
    c.eq("every packet a header", all(len(p) == 0 or p[0] == 2 for p in packets), True)
    c.eq("alternate setting 0", cam.alt(1, 0), 0)
    for _ in range(3):
        cam.payloads(3, 64)
    st, got = cam.payloads(3, 16)
    c.eq("nothing after the stop", (st, sum(len(p) for p in got)), (0, 0))
    # The picture the application is left with.
    c.eq("brightness -100", cam.set(5, 0x02, struct.pack("<h", -100)), 0)
    dev.close()


def check_uac(port, c):
    d = devlist(port)[0]
    c.eq("UAC product", d["idProduct"], 0x0013)
    dev = Device(port)
    hs, fs = check_descriptors(c, dev, (116, 116))
    c.eq("AC total", class_headers(hs)[:1], [38])
    c.eq("SET_CONFIGURATION 1", dev.control(0x00, 9, 1, 0, 0)[0], 0)
    cam = Camera(dev)
    fu = [  # (request, selector, data or length, answer)
        (GET_MIN, 2, 2, b"\x00\x80"), (GET_MAX, 2, 2, b"\xff\x7f"), (GET_RES, 2, 2, b"\x01\x00"),
        (SET_CUR, 2, b"\x00\xc0", None), (GET_CUR, 2, 2, b"\x00\xc0"),
        (SET_CUR, 1, b"\x01", None), (GET_CUR, 1, 1, b"\x01"),
        (SET_CUR, 1, b"\x00", None), (SET_CUR, 4, b"\x05", None), (GET_CUR, 4, 1, b"\x05"),
        (GET_MIN, 4, 1, b"\x80"),
    ]
    control_table(c, cam, "FU", 9, fu)
    c.eq("alternate setting 1", cam.alt(1, 1), 0)
    c.eq("alternate setting 0", cam.alt(1, 0), 0)
    c.eq("FU selector 3 stalls", cam.get(GET_CUR, 9, 3, 1)[0], EPIPE)
    c.eq("FU GET_DEF of volume stalls", cam.get(GET_DEF, 9, 2, 2)[0], EPIPE)
    c.eq("FU SET of the mute without its byte", cam.set(9, 1, b""), EPIPE)
    dev.close()


def check_proprietary(port, c):
    d = devlist(port)[0]
    c.eq("proprietary product", d["idProduct"], 0x0008)
    dev = Device(port)
    check_descriptors(c, dev, (41, 41))
    c.eq("SET_CONFIGURATION 1", dev.control(0x00, 9, 1, 0, 0)[0], 0)
    c.eq("SET_INTERFACE does nothing", Camera(dev).alt(1, 1), 0)
    dev.close()


def check_uvc_pull(port, c):
    """The stream runs until the cable is pulled under it: the connection ends with the device."""
    dev = Device(port)
    c.eq("SET_CONFIGURATION 1", dev.control(0x00, 9, 1, 0, 0)[0], 0)
    cam = Camera(dev)
    c.eq("commit", cam.vs_set(COMMIT, probe_record(frame=1, interval=333333)), 0)
    c.eq("alternate setting 1", cam.alt(1, 1), 0)
    got = 0
    try:
        while True:
            st, packets = cam.payloads(3, 64)
            got += sum(len(p) for p in packets)
    except (UsbIpError, OSError):
        pass
    c.eq("payloads came before the cable left", got > 0, True)


def check_uvc_frames(port, c):
    """A PC's capture: once the recorder offers the camera, commit Motion JPEG of the frame
    index given (1 is 320x240, 2 is 640x480), start the stream and keep the number of whole
    frames asked for, each written as a JPEG file into the folder given."""
    out, want, frame = sys.argv[3], int(sys.argv[4]), int(sys.argv[5])
    wait_exported(port)
    dev = Device(port)
    c.eq("SET_CONFIGURATION 1", dev.control(0x00, 9, 1, 0, 0)[0], 0)
    cam = Camera(dev)
    c.eq("probe", cam.vs_set(PROBE, probe_record(frame=frame, interval=333333)), 0)
    c.eq("commit", cam.vs_set(COMMIT, probe_record(frame=frame, interval=333333)), 0)
    c.eq("alternate setting 1", cam.alt(1, 1), 0)
    packets, frames = [], []
    for _ in range(20000):
        st, got = cam.payloads(3, 64)
        if st != 0:
            break
        packets += got
        frames, faults = reassemble(packets)
        # The first frame may have begun before the host listened.
        if len(frames) > want:
            break
    c.eq("alternate setting 0", cam.alt(1, 0), 0)
    frames = frames[1:want + 1]
    c.eq("frames kept", len(frames), want)
    for i, f in enumerate(frames):
        with open(os.path.join(out, "frame-%03d.jpg" % i), "wb") as fh:
            fh.write(f[1])
    print("frames %d" % len(frames), flush=True)
    dev.close()


def wait_exported(port):
    for _ in range(6000):
        try:
            if devlist(port):
                return
        except OSError:
            pass
        time.sleep(0.05)


def check_uac_capture(port, c):
    """A PC records the microphone: once the recorder offers it, alternate setting 1 of the
    streaming interface, then the given seconds of 48 kHz mono 16-bit samples from the
    isochronous endpoint written raw into the file given."""
    out, seconds = sys.argv[3], float(sys.argv[4])
    want = int(48000 * 2 * seconds)
    wait_exported(port)
    dev = Device(port)
    c.eq("SET_CONFIGURATION 1", dev.control(0x00, 9, 1, 0, 0)[0], 0)
    cam = Camera(dev)
    c.eq("alternate setting 1", cam.alt(1, 1), 0)
    got = b""
    for _ in range(20000):
        st, packets = cam.payloads(3, 64)
        if st != 0:
            break
        got += b"".join(packets)
        if len(got) >= want:
            break
    c.eq("alternate setting 0", cam.alt(1, 0), 0)
    c.eq("samples kept", len(got) >= want, True)
    with open(out, "wb") as fh:
        fh.write(got[:want])
    print("bytes %d" % min(len(got), want), flush=True)
    dev.close()


CHECKS = dict(simple=check_simple, uvc=check_uvc, uac=check_uac, proprietary=check_proprietary,
              uvc_pull=check_uvc_pull, uvc_frames=check_uvc_frames,
              uac_capture=check_uac_capture)


def main():
    port = int(sys.argv[1])
    c = Checks()
    try:
        CHECKS[sys.argv[2] if len(sys.argv) > 2 else "simple"](port, c)
    except (UsbIpError, OSError) as e:
        print("FAIL: %s" % e, flush=True)
        return 1
    print("%d failed" % c.failed, flush=True)
    return 1 if c.failed else 0


if __name__ == "__main__":
    sys.exit(main())
