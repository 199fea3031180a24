#!/usr/bin/env python3
"""A user-space USB/IP host: lists and imports bus id 1-1 from the board's server, enumerates the
device and runs control, bulk, interrupt and isochronous transfers over the wire protocol, with
helpers the class tests build on. Run as a script it checks the simple loop-back class:

    usbip_client.py PORT [CHECKS...]

and exits 0 when every check passed (each failure is printed)."""
import os
import socket
import struct
import sys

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


def main():
    port = int(sys.argv[1])
    c = Checks()
    try:
        check_simple(port, c)
    except (UsbIpError, OSError) as e:
        print("FAIL: %s" % e, flush=True)
        return 1
    print("%d failed" % c.failed, flush=True)
    return 1 if c.failed else 0


if __name__ == "__main__":
    sys.exit(main())
