#!/usr/bin/env python3
"""The host end of the recorder's debugger link, on the socket of `cardv --debugger SOCKET`.

It speaks the channel frames ("DEP_HEAD" ... "END_DATA"), the link (numbered data frames,
acknowledgements, repeats dropped, keep-alive answered) and the datagram ports, and offers the
target two services:

  * the terminal (host port 0x4002): the firmware's standard output and error appear on this
    program's standard output; lines typed on its standard input answer the firmware's reads;
  * the files (host port 0x4001): the folder given with --root appears on the target as "/host".

At start it opens the target's terminal server (port 4) and attaches terminal 0 as the default
terminal of every task.

  tools/dbghost.py SOCKET [--root DIR] [--log FILE]
"""
import argparse
import errno
import os
import select
import socket
import struct
import sys
import time

HEAD, TAIL = b"DEP_HEAD", b"END_DATA"
DATA, ACK, PING, PONG, CANCEL = 0x80, 0x40, 0x02, 0x01, 0x20
REQUEST, REPLY, ERROR_REPLY, NO_PORT = 1, 2, 4, 8
FRAGMENT = 1400
HOST_ADDR = 0x0A000001
FILES, TERMINAL, VTTY_SERVER = 0x4001, 0x4002, 4
VTTY_OK, VTTY_ERROR, VTTY_OPEN, VTTY_ATTACH, VTTY_WRITE, VTTY_READ, VTTY_CLOSED, VTTY_DATA = (
    1, 2, 3, 5, 6, 7, 9, 10)
ACK_TIMEOUT, RETRIES = 2.0, 5


def frame(payload):
    n = len(payload)
    s = sum(payload) & 0xFF
    hdr = bytes([n >> 8, n & 0xFF, s, ((n >> 8) + (n & 0xFF) + s) & 0xFF])
    pad = b"\0" * (-(12 + n) % 4)
    return HEAD + hdr + payload + pad + TAIL


class Deframer:
    """Finds frames in the byte stream, word by word, as the target does."""

    def __init__(self):
        self.buf = b""

    def feed(self, data):
        self.buf += data
        out = []
        while True:
            i = self.buf.find(HEAD)
            while i > 0 and i % 4:
                i = self.buf.find(HEAD, i + 1)
            if i < 0:
                # Keep the last two words (a frame start may be arriving), on a word boundary.
                self.buf = self.buf[max(0, (len(self.buf) - 8) // 4 * 4):]
                return out
            self.buf = self.buf[i:]
            if len(self.buf) < 12:
                return out
            b8, b9, b10, b11 = self.buf[8:12]
            if (b8 + b9 + b10) & 0xFF != b11:
                self.buf = self.buf[8:]
                continue
            n = b8 << 8 | b9
            total = (12 + n + 3) // 4 * 4 + 8
            if len(self.buf) < total:
                return out
            payload = self.buf[12:12 + n]
            ok = self.buf[total - 8:total] == TAIL and sum(payload) & 0xFF == b10
            self.buf = self.buf[total:] if ok else self.buf[4:]
            if ok:
                out.append(payload)


def link_hdr(ftype, seq, length=0, arg=0):
    return struct.pack("<BBHII", ftype, seq, 0, length, arg)


def dgram(dtype, port, w6, seq, follow, data, msg_id=0):
    return struct.pack("<HHHHHHIIHH", dtype, port, len(data), w6, seq, 0, HOST_ADDR, follow,
                       msg_id, 0) + data


class Host:
    def __init__(self, sock, root, log):
        self.sock, self.root, self.log = sock, root, log
        self.deframer = Deframer()
        self.link_seq = 0
        self.last_rx = None
        self.unacked = {}  # link sequence -> [frame bytes, time sent, tries]
        self.outbox = []   # data frames waiting for the one in flight
        # Sequence 0 would tell the target that the host restarted, ending the exchanges it has
        # under way (the mount of /host among them); a board boots afresh for every connection.
        self.dseq = 1
        self.inbound = {}  # (sender, message id) -> gathered request data
        self.files = {}
        self.reads = []    # (terminal, task, wanted) reads the firmware waits on
        self.stdin_open = True
        self.asked = {}    # datagram sequence -> (port, data, reply limit) of our requests
        self.later = []    # (time, port, data, reply limit): requests to make again

    def say(self, text):
        if self.log:
            self.log.write(text + "\n")
            self.log.flush()

    # ---- the link ----
    def send_link(self, payload):
        self.sock.sendall(frame(payload))

    def send_data(self, payload):
        # One data frame in flight at a time: the next goes when the last is acknowledged.
        self.outbox.append(payload)
        self.pump()

    def pump(self):
        if self.unacked or not self.outbox:
            return
        payload = self.outbox.pop(0)
        self.link_seq = (self.link_seq + 1) & 0xFF
        f = link_hdr(DATA, self.link_seq, len(payload)) + payload
        self.unacked[self.link_seq] = [f, time.monotonic(), 1]
        self.send_link(f)

    def retry(self):
        now = time.monotonic()
        for seq, item in list(self.unacked.items()):
            if now - item[1] < ACK_TIMEOUT:
                continue
            if item[2] >= RETRIES:
                self.say("link: no acknowledgement for frame %d" % seq)
                del self.unacked[seq]
                self.pump()
                continue
            item[1], item[2] = now, item[2] + 1
            self.send_link(item[0])

    def on_frame(self, p):
        if len(p) < 12:
            return
        ftype, seq, _, length, _arg = struct.unpack_from("<BBHII", p)
        if ftype == ACK:
            self.unacked.pop(seq, None)
            self.pump()
        elif ftype == PING:
            self.send_link(link_hdr(PONG, seq))
        elif ftype == DATA:
            self.send_link(link_hdr(ACK, seq))
            if seq == self.last_rx:
                return
            self.last_rx = seq
            body = p[12:12 + length]
            if len(body) >= 24:
                self.on_dgram(body)

    # ---- datagrams ----
    def next_dseq(self):
        s = self.dseq
        self.dseq = (self.dseq + 1) & 0xFFFF or 1
        return s

    def request(self, port, data, reply_max=16):
        s = self.next_dseq()
        self.asked[s] = (port, data, reply_max)
        self.send_data(dgram(REQUEST, port, reply_max, s, 0, data, s or 0xFFFF))

    def again(self):
        now = time.monotonic()
        due = [r for r in self.later if r[0] <= now]
        self.later = [r for r in self.later if r[0] > now]
        for _, port, data, reply_max in due:
            self.request(port, data, reply_max)

    def reply(self, port, req_seq, data, dtype=REPLY):
        q = len(data) // FRAGMENT
        for i in range(q + 1):
            part = data[i * FRAGMENT:(i + 1) * FRAGMENT]
            self.send_data(dgram(dtype, port, req_seq, self.next_dseq(), q - i, part))

    def on_dgram(self, d):
        dtype, port, length, w6, seq, _, sender, follow, msg_id, _ = struct.unpack_from(
            "<HHHHHHIIHH", d)
        data = d[24:24 + length]
        if dtype != REQUEST:
            asked = self.asked.pop(w6, None)
            if dtype == NO_PORT:
                # The target's server is not up yet: ask again in a while.
                self.say("target: no port %d yet" % port)
                if asked:
                    self.later.append((time.monotonic() + 0.2,) + asked)
            elif port == VTTY_SERVER and len(data) >= 4:
                self.say("target: terminal server answered %d" % struct.unpack_from("<I", data)[0])
            return
        key = (sender, msg_id)
        whole = self.inbound.pop(key, b"") + data
        if follow:
            self.inbound[key] = whole
            self.reply(port, seq, b"")
            return
        if port == TERMINAL:
            answer = self.terminal(whole)
        elif port == FILES:
            answer = self.file_service(whole)
        else:
            self.send_data(dgram(NO_PORT, port, seq, self.next_dseq(), 0, b""))
            return
        if answer is not None:
            dtype, body = answer
            self.reply(port, seq, body[:w6], dtype)

    # ---- the terminal ----
    def terminal(self, m):
        if len(m) < 16:
            return REPLY, struct.pack("<IIII", VTTY_ERROR, 0, 0, 0)
        code, term, task, w3 = struct.unpack_from("<IIII", m)
        if code == VTTY_WRITE:
            text = m[16:]
            sys.stdout.buffer.write(text)
            sys.stdout.buffer.flush()
            return REPLY, struct.pack("<IIII", VTTY_OK, term, task, len(text))
        if code == VTTY_READ:
            self.reads.append((term, task, w3))
        return REPLY, struct.pack("<IIII", VTTY_OK, term, task, w3)

    def answer_read(self, line):
        term, _task, wanted = self.reads.pop(0)
        data = line[:wanted] if line is not None else b""
        total = len(data) if line is not None else 0xFFFFFFFF
        pieces = [data[i:i + FRAGMENT - 16] for i in range(0, len(data), FRAGMENT - 16)] or [b""]
        for piece in pieces:
            self.request(VTTY_SERVER, struct.pack("<IIII", VTTY_DATA, term, 0, total) + piece)

    # ---- the files ----
    def path(self, raw):
        rel = raw.split(b"\0", 1)[0].decode("utf-8", "replace").lstrip("/")
        full = os.path.realpath(os.path.join(self.root, rel))
        root = os.path.realpath(self.root)
        if full != root and not full.startswith(root + os.sep):
            raise OSError(errno.EACCES, "outside the folder")
        return full

    def file_service(self, m):
        def ok(body=b""):
            return REPLY, body

        def words(*w):
            return struct.pack("<%dI" % len(w), *w)

        code = struct.unpack_from("<I", m)[0]
        try:
            if code == 0x10000:
                self.say("files: %s lent as %s" % (self.root, m[8:].split(b"\0")[0].decode()))
                return ok(words(1))
            if self.root is None:
                raise OSError(errno.ENODEV, "no folder lent")
            if code == 2:
                _, _h, flags, mode = struct.unpack_from("<IIII", m)
                o = {1: os.O_RDONLY, 2: os.O_WRONLY, 3: os.O_RDWR}.get(flags & 3, os.O_RDONLY)
                o |= (os.O_APPEND if flags & 0x8 else 0) | (os.O_CREAT if flags & 0x100 else 0)
                o |= (os.O_TRUNC if flags & 0x200 else 0) | (os.O_EXCL if flags & 0x400 else 0)
                p = self.path(m[16:])
                if os.path.isdir(p):
                    fd = os.open(p, os.O_RDONLY)
                    self.files[fd] = sorted(os.listdir(p))
                else:
                    fd = os.open(p, o, 0o644)
                    self.files[fd] = None
                return ok(words(fd))
            if code == 3:
                fd = struct.unpack_from("<I", m, 8)[0]
                if fd in self.files:
                    del self.files[fd]
                    os.close(fd)
                return ok()
            if code in (4, 5):
                _, _h, fd, _w, pos, length = struct.unpack_from("<IIIIII", m)
                if fd not in self.files:
                    raise OSError(errno.EBADF, "bad descriptor")
                if code == 4:
                    data = os.pread(fd, min(length, 1276), pos)
                    return ok(words(len(data)) + data)
                return ok(words(os.pwrite(fd, m[24:24 + length], pos)))
            if code == 6:
                fd = struct.unpack_from("<I", m, 8)[0]
                st = os.stat(self.path(m[12:])) if fd == 0 and len(m) > 12 else os.fstat(fd)
                kind = 0x4000 if os.path.stat.S_ISDIR(st.st_mode) else 0x8000
                rec = words(0, 0, kind | 0x1FF, 1, 0, 0, st.st_size & 0xFFFFFFFF,
                            int(st.st_mtime) & 0xFFFFFFFF, int(st.st_mtime) & 0xFFFFFFFF,
                            int(st.st_ctime) & 0xFFFFFFFF)
                return ok(rec)
            if code == 8:
                _, _h, fd, pos = struct.unpack_from("<IIII", m)
                names = self.files.get(fd)
                n = pos // 24
                if names is None or n >= len(names):
                    raise OSError(errno.ENOENT, "no such entry")
                return ok(words(n, 0) + names[n].encode()[:17] + b"\0")
            if code == 12:
                os.unlink(self.path(m[8:]))
                return ok()
            if code == 13:
                old, new = m[8:].split(b"\0")[:2]
                os.rename(self.path(old), self.path(new))
                return ok()
            if code == 16:
                os.mkdir(self.path(m[12:]))
                return ok()
            if code == 17:
                os.rmdir(self.path(m[8:]))
                return ok()
            if code == 7:
                os.stat(self.path(m[12:]))
                return ok()
            raise OSError(errno.ENOSYS, "not offered")
        except OSError as e:
            self.say("files: request %d: %s" % (code, e))
            return ERROR_REPLY, words(e.errno or errno.EIO)

    # ---- the loop ----
    def run(self):
        self.request(VTTY_SERVER, struct.pack("<IIII", VTTY_OPEN, 0, 0, 0))
        self.request(VTTY_SERVER, struct.pack("<IIII", VTTY_ATTACH, 0, 0, 0))
        while True:
            watch = [self.sock]
            if self.reads and self.stdin_open:
                watch.append(sys.stdin)
            ready, _, _ = select.select(watch, [], [], 0.2)
            if self.sock in ready:
                data = self.sock.recv(65536)
                if not data:
                    return 0
                for p in self.deframer.feed(data):
                    self.on_frame(p)
            if sys.stdin in ready:
                line = sys.stdin.buffer.readline()
                if not line:
                    self.stdin_open = False
                    self.answer_read(None)
                else:
                    self.answer_read(line)
            self.retry()
            self.again()


def main():
    ap = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    ap.add_argument("socket", help="the socket of cardv --debugger")
    ap.add_argument("--root", help="the folder the target sees as /host")
    ap.add_argument("--log", help="keep the program's notes in this file")
    a = ap.parse_args()
    deadline = time.monotonic() + 30
    s = socket.socket(socket.AF_UNIX, socket.SOCK_STREAM)
    while True:
        try:
            s.connect(a.socket)
            break
        except OSError:
            if time.monotonic() > deadline:
                print("dbghost: nobody listens on %s" % a.socket, file=sys.stderr)
                return 1
            time.sleep(0.1)
    log = open(a.log, "a") if a.log else None
    return Host(s, a.root, log).run()


if __name__ == "__main__":
    sys.exit(main())
