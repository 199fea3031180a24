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

With --do it also runs debugger commands against the debug agent (port 1) and the object
browser (port 2), one after the other, and prints their answers: list the kernel's tasks and
objects, attach a context to a task, stop it, read its registers, continue it (its next stop is
reported), plant a breakpoint, read memory. "done" follows the last answer.

  tools/dbghost.py SOCKET [--root DIR] [--log FILE] [--do "connect; dump; attach 1 TASK; ..."]
  tools/dbghost.py --parse-dump FILE [--tasks IDS ...] [--counts]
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
READ_REQ, READ_ACCEPT, READ_BLOCK_REQ, READ_BLOCK, READ_END = 0x04, 0x03, 0xF0, 0x0A, 0x0B
DBG_PORT, BRS_PORT = 1, 2
FS_MODULE = 3  # the file system's slot among the browser's modules
REQUEST, REPLY, ERROR_REPLY, NO_PORT = 1, 2, 4, 8
FRAGMENT = 1400
HOST_ADDR = 0x0A000001
FILES, TERMINAL, VTTY_SERVER = 0x4001, 0x4002, 4
VTTY_OK, VTTY_ERROR, VTTY_OPEN, VTTY_ATTACH, VTTY_WRITE, VTTY_READ, VTTY_CLOSED, VTTY_DATA = (
    1, 2, 3, 5, 6, 7, 9, 10)
# The target runs in its own time, which a busy host machine stretches without bound in wall
# time: a frame is sent again every ACK_TIMEOUT seconds while it has no acknowledgement, and given
# up only after LINK_GIVE_UP seconds, a bound that only ends a hang. A request's answer holds back
# the next request for up to REQUEST_GAP seconds (a request sent while the target's receive task
# waits for its last answer's acknowledgement is lost to it), again only a hang's bound; the first
# request goes once the target's link has answered a keep-alive probe (or spoken first).
ACK_TIMEOUT, LINK_GIVE_UP = 2.0, 120.0
REQUEST_GAP = 120.0
WAIT_POLL = 0.1    # seconds between two looks at the board's clock while waiting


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


# ---- the object browser's kernel dump ----
KINDS = ("task", "sem", "flg", "dtq", "mbx", "mtx", "mpf", "mpl", "cyc", "alm")
# Fixed words of each kind's record before its lists of waiting tasks, and how many lists follow.
FIXED = {"task": (27, 0), "sem": (6, 1), "flg": (4, 1), "dtq": (6, 2), "mbx": (6, 1),
         "mtx": (4, 1), "mpf": (7, 1), "mpl": (8, 1), "cyc": (8, 0), "alm": (6, 0)}


def parse_dump(data):
    """The kernel object dump as a dict: header words, the four id lists, each kind's records
    (fixed words and waiting-task lists) by id, and the handler sections."""
    words = struct.unpack("<%dI" % (len(data) // 4), data[:len(data) // 4 * 4])
    pos = 0

    def take(n):
        nonlocal pos
        if pos + n > len(words):
            raise ValueError("the dump ends early at word %d" % pos)
        out = words[pos:pos + n]
        pos += n
        return list(out)

    def id_list():
        return take(take(1)[0])

    d = {"header": take(27)}
    d["ready"], d["timeout"], d["cyclic"], d["alarm"] = id_list(), id_list(), id_list(), id_list()
    for kind in KINDS:
        fixed, lists = FIXED[kind]
        recs = {}
        for _ in range(take(1)[0]):
            rec = take(fixed)
            recs[rec[0]] = {"w": rec, "waiting": [id_list() for _ in range(lists)]}
        d[kind] = recs
    d["interrupts"] = [take(3) for _ in range(take(1)[0])]
    d["exceptions"] = [take(3) for _ in range(take(1)[0])]
    d["routines"] = [take(4) for _ in range(take(1)[0])]
    return d


def dump_lines(d, sel):
    """The dump in lines of text, for the kinds and ids asked."""
    def ids(v):
        return ",".join(str(i) for i in v) or "-"

    out = []
    for t in sel.get("task", []):
        w = d["task"][t]["w"]
        out.append("task %d state %d pri %d bpri %d wait %d obj %d act %d wup %d sus %d" % (
            t, w[11], w[12], w[13], w[14], w[16], w[21], w[22], w[23]))
    for s in sel.get("sem", []):
        r = d["sem"][s]
        out.append("sem %d count %d waiting %s" % (s, r["w"][4], ids(r["waiting"][0])))
    for f in sel.get("flg", []):
        r = d["flg"][f]
        out.append("flg %d pattern %d waiting %s" % (f, r["w"][3], ids(r["waiting"][0])))
    for q in sel.get("dtq", []):
        r = d["dtq"][q]
        out.append("dtq %d count %d send %s recv %s" % (q, r["w"][4], ids(r["waiting"][0]),
                                                          ids(r["waiting"][1])))
    for p in sel.get("mpl", []):
        r = d["mpl"][p]
        out.append("mpl %d size %d waiting %s" % (p, r["w"][2], ids(r["waiting"][0])))
    if sel:
        out.append("ready %s" % ids(d["ready"]))
        out.append("timeout %s" % ids(d["timeout"]))
        h = d["header"]
        out.append("header stack %d words %d %d" % (h[3], h[9], h[10]))
    return out


# ---- the object browser's file-system dump ----
FAT_TYPES = {12: "FAT12", 16: "FAT16", 32: "FAT32"}


def parse_fs_dump(data):
    """The file system's dump: its header and the mounted volumes, each with its open files
    and folders."""
    def cstr(b):
        return b.split(b"\0", 1)[0].decode("latin-1")

    if len(data) < 20:
        raise ValueError("the file-system dump is %d bytes" % len(data))
    magic, version, state, nvol, short = struct.unpack_from("<5I", data, 0)
    if magic != 0x44534650 or version != 1:
        raise ValueError("not a file-system dump (%#x version %d)" % (magic, version))
    d = {"state": state, "short_of_room": short, "volumes": []}
    pos = 20
    for _ in range(nvol):
        if pos + 52 > len(data):
            raise ValueError("the file-system dump ends early at byte %d" % pos)
        w = struct.unpack_from("<9I", data, pos)
        nrec = struct.unpack_from("<I", data, pos + 48)[0]
        v = {"letter": chr(w[0]), "fat": w[1], "flags": w[2], "sector": w[3], "spc": w[4],
             "clusters": w[5], "free": w[6], "files": w[7], "dirs": w[8],
             "label": cstr(data[pos + 36:pos + 48]).strip(), "records": []}
        pos += 52
        for _ in range(nrec):
            if pos + 48 > len(data):
                raise ValueError("the file-system dump ends early at byte %d" % pos)
            kind, users, size, cluster, attr = struct.unpack_from("<5I", data, pos)
            v["records"].append({"kind": "file" if kind == 1 else "folder", "users": users,
                                 "size": size, "cluster": cluster, "attr": attr,
                                 "name": cstr(data[pos + 20:pos + 36]),
                                 "date": cstr(data[pos + 36:pos + 48])})
            pos += 48
        d["volumes"].append(v)
    return d


def fs_dump_lines(d):
    out = []
    for v in d["volumes"]:
        out.append("volume %s %s clusters %d free %d sector %d spc %d files %d folders %d" % (
            v["letter"], FAT_TYPES.get(v["fat"], str(v["fat"])), v["clusters"], v["free"],
            v["sector"], v["spc"], v["files"], v["dirs"]))
        for r in v["records"]:
            out.append("%s %s size %d cluster %d users %d date %s" % (
                r["kind"], r["name"], r["size"], r["cluster"], r["users"], r["date"]))
    if d["short_of_room"]:
        out.append("more than the dump holds")
    return out


def board_ms(d):
    """The board's clock in the dump's header (the kernel's system time, in milliseconds)."""
    h = d["header"]
    return h[25] | h[26] << 32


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
        self.unacked = {}  # link sequence -> [frame bytes, time sent, tries, time first sent]
        self.outbox = []   # data frames waiting for the one in flight
        # Sequence 0 would tell the target that the host restarted, ending the exchanges it has
        # under way (the mount of /host among them); a board boots afresh for every connection.
        self.dseq = 1
        self.inbound = {}  # (sender, message id) -> gathered request data
        self.files = {}
        self.reads = []    # (terminal, task, wanted) reads the firmware waits on
        self.stdin_open = True
        self.asked = {}    # datagram sequence -> (port, data, reply limit) of our requests
        self.later = []    # (time, port, data, reply limit, answer's use): requests to make again
        self.waiting = {}  # datagram sequence -> what to do with the answer
        self.script = []   # debugger commands still to run (--do)
        self.busy = False  # a command waits for its answer
        self.bulk = None   # the bulk read under way: [address, length, data, block, done]
        self.bulk_seq = 0x50
        # Requests go one at a time, and the first once the target's link has answered: the
        # target's receive task answers a request it cannot serve itself, and a data frame that
        # arrives while it waits for that answer's acknowledgement is lost to it.
        self.heard = False
        self.probed = None      # when the last keep-alive probe went, until the target answers
        self.pending_req = []   # requests not sent yet
        self.timers = []        # (time, what to do then)
        self.req_open = None    # (datagram sequence, time sent) of the request under way
        self.deferred = set()   # sequences of requests whose answer comes at a later event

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
        # Nor during a bulk read: the target's receive task reads nothing but the read's own
        # frames then, and a data frame ends the read and is lost with it.
        if self.unacked or not self.outbox or self.bulk:
            return
        payload = self.outbox.pop(0)
        self.link_seq = (self.link_seq + 1) & 0xFF
        f = link_hdr(DATA, self.link_seq, len(payload)) + payload
        now = time.monotonic()
        self.unacked[self.link_seq] = [f, now, 1, now]
        self.send_link(f)

    def retry(self):
        now = time.monotonic()
        if not self.heard and (self.probed is None or now - self.probed >= ACK_TIMEOUT):
            # The probe's answer comes from the receive task once it reads the link.
            self.probed = now
            self.send_link(link_hdr(PING, 0))
        if self.bulk:
            return
        for seq, item in list(self.unacked.items()):
            if now - item[1] < ACK_TIMEOUT:
                continue
            if now - item[3] >= LINK_GIVE_UP:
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
        if not self.heard:
            self.heard = True
            self.next_request()
        if ftype in (READ_ACCEPT, READ_BLOCK) and self.bulk:
            self.on_bulk(ftype, p)
        elif ftype == ACK:
            self.unacked.pop(seq, None)
            self.pump()
        elif ftype == PING:
            self.send_link(link_hdr(PONG, seq))
        elif ftype == DATA:
            body = p[12:12 + length]
            dtype = struct.unpack_from("<H", body)[0] if len(body) >= 24 else None
            # The board's time stands while it waits for this acknowledgement, so it is sent
            # after what the frame leads to is on its way: the reply to the target's request
            # (a file's bytes, a terminal's write), or the script's next request after an
            # answer. Acknowledged first, the board would run on while this program works, and
            # how far would depend on how fast the host is. A datagram from the target's
            # receive task itself (no such port) is acknowledged first, as it reads nothing
            # else until then.
            later = dtype in (REQUEST, REPLY, ERROR_REPLY)
            if seq == self.last_rx or not later:
                self.send_link(link_hdr(ACK, seq))
            if seq == self.last_rx:
                return
            self.last_rx = seq
            if dtype is not None:
                self.on_dgram(body)
            if later:
                self.send_link(link_hdr(ACK, seq))

    # ---- datagrams ----
    def next_dseq(self):
        s = self.dseq
        self.dseq = (self.dseq + 1) & 0xFFFF or 1
        return s

    def request(self, port, data, reply_max=16, deferred=False, first=False):
        s = self.next_dseq()
        self.asked[s] = (port, data, reply_max)
        if deferred:
            self.deferred.add(s)
        self.pending_req.insert(0 if first else len(self.pending_req),
                                dgram(REQUEST, port, reply_max, s, 0, data, s or 0xFFFF))
        self.next_request()

    def next_request(self):
        now = time.monotonic()
        if self.req_open and now - self.req_open[1] > REQUEST_GAP:
            self.say("request %d: no answer, the next goes" % self.req_open[0])
            self.req_open = None   # an answer that comes later (a deferred one) still counts
        # A request the target had no port for yet goes again first, in its place.
        if self.req_open or not self.heard or not self.pending_req or self.later:
            return
        d = self.pending_req.pop(0)
        seq = struct.unpack_from("<H", d, 8)[0]
        # A request answered only later (a continue, answered at the next stop) holds nothing
        # back: the board runs meanwhile, and a gap in the host's time would let it run on.
        self.req_open = None if seq in self.deferred else (seq, now)
        self.deferred.discard(seq)
        self.send_data(d)

    def after(self, seconds, fn):
        self.timers.append((time.monotonic() + seconds, fn))

    def again(self):
        now = time.monotonic()
        due = [t for t in self.timers if t[0] <= now]
        self.timers = [t for t in self.timers if t[0] > now]
        for _, fn in due:
            fn()
        due = [r for r in self.later if r[0] <= now]
        self.later = [r for r in self.later if r[0] > now]
        for _, port, data, reply_max, then in due:
            if then:
                self.waiting[self.dseq] = then
            self.request(port, data, reply_max, first=True)

    def reply(self, port, req_seq, data, dtype=REPLY):
        q = len(data) // FRAGMENT
        for i in range(q + 1):
            part = data[i * FRAGMENT:(i + 1) * FRAGMENT]
            self.send_data(dgram(dtype, port, req_seq, self.next_dseq(), q - i, part))

    def on_dgram(self, d):
        dtype, port, length, w6, seq, _, sender, follow, msg_id, _ = struct.unpack_from(
            "<HHHHHHIIHH", d)
        data = d[24:24 + length]
        if dtype != REQUEST and self.req_open and self.req_open[0] == w6:
            self.req_open = None
            self.next_request()
        if dtype != REQUEST:
            asked = self.asked.pop(w6, None)
            then = self.waiting.pop(w6, None)
            if then and dtype != NO_PORT:
                then(dtype, data)
                return
            if dtype == NO_PORT:
                # The target's server is not up yet: ask again in a while.
                self.say("target: no port %d yet" % port)
                if asked:
                    self.later.append((time.monotonic() + 0.2,) + asked + (then,))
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


    # ---- the debugger's requests (--do) ----
    def ask(self, port, words, then, reply_max=1400, raw=b"", deferred=False):
        s = self.dseq
        self.waiting[s] = then
        self.request(port, struct.pack("<%dI" % len(words), *words) + raw, reply_max, deferred)

    def show(self, text):
        sys.stdout.write(text + "\n")
        sys.stdout.flush()

    def next_command(self):
        """Runs the script's next command once the one before has its answer."""
        while self.script and not self.busy:
            cmd = self.script.pop(0).split()
            if cmd:
                try:
                    args = [x if x.startswith("pri=") else int(x, 0) for x in cmd[1:]]
                except ValueError:
                    self.done("bad arguments: %s" % " ".join(cmd))
                    continue
                self.command(cmd[0], args)
        if not self.script and not self.busy and self.exit_after:
            self.show("done")
            self.exit_after = False

    def done(self, text):
        self.show(text)
        self.busy = False
        self.next_command()

    def command(self, name, a):
        w = lambda data, i: struct.unpack_from("<i", data, 4 * i)[0] if len(data) >= 4 * i + 4 else None
        self.busy = True
        if name == "connect":
            self.ask(DBG_PORT, [0x20010], lambda t, d: self.done("connect %d %#x %d" % (
                w(d, 0), w(d, 1), w(d, 2))))
        elif name == "attach" and isinstance(a[1], str):  # attach CONTEXT pri=P
            pri = int(a[1][4:], 0)

            def pick(d, _n):
                ids = [t for t, r in d["task"].items() if r["w"][13] == pri]
                if len(ids) != 1:
                    return self.done("attach %d no single task at priority %d" % (a[0], pri))
                self.show("task %d at priority %d" % (ids[0], pri))
                self.command("attach", [a[0], ids[0]])
            self.dump_then(pick)
        elif name == "wait":        # wait MS of the board's time, read from the kernel dump
            def first(d, _n):
                until = board_ms(d) + a[0]

                def again(d2, _n):
                    if board_ms(d2) >= until:
                        return self.done("waited %d at %d" % (a[0], board_ms(d2)))
                    # The board runs on between two looks at its clock.
                    self.after(WAIT_POLL, lambda: self.dump_then(again))
                self.dump_then(again)
            self.dump_then(first)
        elif name == "attach":      # attach CONTEXT TASK (-1: every task)
            self.ask(DBG_PORT, [0x2000D, a[0], a[1] & 0xFFFFFFFF, 0],
                     lambda t, d: self.done("attach %d %d" % (a[0], w(d, 0))))
        elif name == "detach":
            self.ask(DBG_PORT, [0x2000E, a[0]], lambda t, d: self.done("detach %d %d" % (a[0], w(d, 0))))
        elif name == "stop":
            self.ask(DBG_PORT, [0x20016, a[0]], lambda t, d: self.done("stop %d %d" % (a[0], w(d, 0))))
        elif name == "cont":        # continue CONTEXT; its next stop is reported
            def report(t, d):
                if len(d) >= 44:
                    self.show("report %d reason %d task %d pc %#x" % (a[0], w(d, 0), w(d, 2),
                                                                     w(d, 3) & 0xFFFFFFFF))
                else:
                    self.show("cont %d %d" % (a[0], w(d, 0)))
            self.ask(DBG_PORT, [0x20008, a[0], 0, 0, 0, 0, 0, 0, 0], report, 512, deferred=True)
            self.done("cont %d sent" % a[0])
        elif name == "regs":        # regs CONTEXT MASK
            n = bin(a[1] & 0x3FFFF).count("1")
            self.ask(DBG_PORT, [0x20004, a[0], n, a[1]], lambda t, d: self.done(
                "regs %d %s" % (a[0], " ".join("%#x" % (w(d, i) & 0xFFFFFFFF)
                                                for i in range(1, len(d) // 4)) or w(d, 0))))
        elif name == "bp":          # bp CONTEXT ADDRESS (an ARM stop breakpoint)
            self.ask(DBG_PORT, [0x20006, 1, a[0], a[1], 1, 0, 0],
                     lambda t, d: self.done("bp %d %#x %d" % (a[0], a[1], w(d, 0))))
        elif name == "read":        # read ADDRESS LENGTH
            self.ask(DBG_PORT, [0x40009, 0, a[0], a[1], 4], lambda t, d: self.done(
                "read %#x %d %s" % (a[0], w(d, 0), d[4:].hex())))
        elif name == "dump":        # the kernel objects, by the object browser
            def show(d, length):
                for t, rec in sorted(d["task"].items()):
                    x = rec["w"]
                    self.show("task %d state %d pri %d wait %d obj %d" % (t, x[11], x[12], x[14], x[16]))
                self.show("ready %s" % ",".join(str(i) for i in d["ready"]))
                self.show("objects " + " ".join("%s %d" % (k, len(d[k])) for k in KINDS[1:]))
                self.done("dump %d bytes" % length)
            self.dump_then(show)
        elif name == "fsdump":      # the mounted volumes and open files, by the object browser
            def show_fs(d, length):
                for line in fs_dump_lines(d):
                    self.show(line)
                self.done("fsdump %d bytes" % length)
            self.dump_then(show_fs, FS_MODULE, parse_fs_dump)
        else:
            self.done("unknown command %s" % name)

    def dump_then(self, then, module=1, parse=None):
        """Enables a browser module (the kernel object module unless told), has it write a dump,
        reads the dump and frees it on the target, then calls then(dump, its length)."""
        w = lambda data, i: struct.unpack_from("<i", data, 4 * i)[0] if len(data) >= 4 * i + 4 else None

        def made(t, d):
            if w(d, 0) != 0 or w(d, 2) is None:
                return self.done("dump refused: status %s" % w(d, 0))
            self.fetch(w(d, 1) & 0xFFFFFFFF, w(d, 2), then, module, parse or parse_dump)
        self.ask(BRS_PORT, [0x20002, module],
                 lambda t, d: self.ask(BRS_PORT, [0x20005, module], made, 12), 12)

    def fetch(self, addr, length, then, module, parse):
        """Reads the dump with the link's bulk read, then frees it on the target."""
        def finished(data):
            d = parse(data)

            def freed(t, r):
                then(d, length)
            self.ask(BRS_PORT, [0x20006, module, addr], freed, 12)
        self.bulk = [addr, length, b"", 1, finished]
        self.bulk_seq = (self.bulk_seq + 1) & 0xFF
        self.send_link(link_hdr(READ_REQ, self.bulk_seq, length, addr))

    def on_bulk(self, ftype, p):
        addr, length, got, block, finished = self.bulk
        if ftype == READ_BLOCK:
            got += p[12:]
            self.bulk[2] = got
            if len(got) >= length:
                self.send_link(link_hdr(READ_END, self.bulk_seq))
                self.bulk = None
                finished(got[:length])
                self.pump()
                return
            self.bulk[3] = block = block % 127 + 1
        n = min(1388, length - len(got))
        self.send_link(link_hdr(READ_BLOCK_REQ, self.bulk_seq, n, block))

    # ---- the loop ----
    def run(self):
        self.request(VTTY_SERVER, struct.pack("<IIII", VTTY_OPEN, 0, 0, 0))
        self.request(VTTY_SERVER, struct.pack("<IIII", VTTY_ATTACH, 0, 0, 0))
        self.next_command()
        while True:
            watch = [self.sock]
            if self.reads and self.stdin_open:
                watch.append(sys.stdin)
            ready, _, _ = select.select(watch, [], [], 0.05)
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
            self.next_request()


def connect(path):
    """The probe's socket once it listens, or None. The run command listens once its board is
    made, which a busy machine may take long to do: the bound only ends a wait for a run that
    never comes."""
    deadline = time.monotonic() + 120
    s = socket.socket(socket.AF_UNIX, socket.SOCK_STREAM)
    while True:
        try:
            s.connect(path)
            return s
        except OSError:
            if time.monotonic() > deadline:
                s.close()
                return None
            time.sleep(0.1)


def main():
    ap = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    ap.add_argument("socket", nargs="?", help="the socket of cardv --debugger")
    ap.add_argument("--root", help="the folder the target sees as /host")
    ap.add_argument("--log", help="keep the program's notes in this file")
    ap.add_argument("--do", default="",
                    help="debugger commands, separated by ';': connect, attach CTX TASK, "
                         "detach CTX, stop CTX, cont CTX, regs CTX MASK, bp CTX ADDR, "
                         "read ADDR LEN, dump, fsdump, wait MS; TASK pri=P: the task of base priority P")
    ap.add_argument("--parse-dump", metavar="FILE",
                    help="print a kernel object dump read from FILE and end")
    for kind in ("tasks", "sems", "flgs", "dtqs", "mpls"):
        ap.add_argument("--" + kind, default="", help="ids of the dump's %s to print" % kind)
    ap.add_argument("--counts", action="store_true", help="print the dump's section sizes")
    a = ap.parse_args()
    if a.parse_dump:
        with open(a.parse_dump, "rb") as f:
            d = parse_dump(f.read())
        if a.counts:
            print(" ".join("%s %d" % (k, len(d[k])) for k in KINDS),
                  "interrupts %d exceptions %d routines %d" % (
                      len(d["interrupts"]), len(d["exceptions"]), len(d["routines"])))
            return 0
        sel = {k[:-1]: [int(x) for x in getattr(a, k).split(",") if x]
               for k in ("tasks", "sems", "flgs", "dtqs", "mpls")}
        sel = {k: v for k, v in sel.items() if v}
        for line in dump_lines(d, sel):
            print(line)
        return 0
    s = connect(a.socket)
    if s is None:
        print("dbghost: nobody listens on %s" % a.socket, file=sys.stderr)
        return 1
    log = open(a.log, "a") if a.log else None
    host = Host(s, a.root, log)
    host.script = [c.strip() for c in a.do.split(";") if c.strip()]
    host.exit_after = bool(host.script)
    return host.run()


if __name__ == "__main__":
    sys.exit(main())
