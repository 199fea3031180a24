#!/usr/bin/env python3
"""A hostile debugger host for the run command's probe socket: it acknowledges the target's data
frames (so the board's time goes on) but answers its requests with replies longer than asked and
sends, again and again while the board runs, garbage words, oversize and truncated frames, frames
whose length field lies or reads "DEP_", bad checksums, datagrams whose length passes their data,
terminal pieces shorter than their header, debugger requests with counts past their buffers and
bulk transfers outside the target's memory. It ends when the board closes the socket.

  hostile_host.py SOCKET DBGHOST_PY
"""
import os
import select
import struct
import sys
import time


def main():
    sock_path, dbghost_py = sys.argv[1], sys.argv[2]
    sys.path.insert(0, os.path.dirname(dbghost_py))
    import dbghost as h

    s = h.connect(sock_path)
    if s is None:
        return 1

    seq = [0]

    def data(payload):
        seq[0] = (seq[0] % 255) + 1
        return h.frame(h.link_hdr(h.DATA, seq[0], len(payload)) + payload)

    def request(port, body, reply_max=16, length=None):
        d = h.dgram(h.REQUEST, port, reply_max, seq[0] + 1, 0, body, seq[0] + 1)
        if length is not None:  # a length field that passes the data
            d = d[:4] + struct.pack("<H", length) + d[6:]
        return data(d)

    head = h.HEAD
    attacks = [
        b"\xff\xee\xdd\xcc" * 300,                                        # garbage words
        head + bytes([0xFF, 0xFF, 0x00, 0xFE]) + b"\0" * 64,              # oversize, truncated
        head + b"DEP_" + head + bytes([0, 0, 0, 0]) + h.TAIL,             # length reads "DEP_"
        head + bytes([0, 40, 0x55, 0x95]) + b"\1" * 40 + h.TAIL,          # bad payload sum
        h.frame(b"\x80"),                                                 # data frame shorter than its header
        request(h.VTTY_SERVER, b"\x06\0\0\0"),                            # terminal piece, L < 16
        request(h.VTTY_SERVER, struct.pack("<IIII", 6, 0, 0, 100000)),    # write asking 100000 bytes
        request(h.VTTY_SERVER, b"\0" * 16, length=1400),                  # datagram length lies
        request(h.DBG_PORT, struct.pack("<IIII", 0x20004, 1, 1000, 0x3FFFF)),  # register count lies
        request(h.DBG_PORT, struct.pack("<IIIII", 0x40009, 0, 0xC0000000, 0x7FFFFFFF, 4)),  # huge read
        request(h.DBG_PORT, struct.pack("<IIII", 0x20006, 1000, 1, 0)),   # breakpoint count lies
        request(h.BRS_PORT, struct.pack("<II", 0x20005, 7)),              # no such module
        request(h.BRS_PORT, struct.pack("<IIII", 0x10012, 1000, 7, 0)),   # filter table past its size
        request(0x7777, b"\0" * 8),                                       # no such port
        h.frame(h.link_hdr(h.READ_REQ, 0x51, 0x7FFFFFFF, 0x10)),          # bulk read outside memory
        h.frame(h.link_hdr(0x0C, 0x52, 0x7FFFFFFF, 0xC0000000)),          # bulk write past memory
        h.frame(h.link_hdr(h.CANCEL, 0x33)),                              # cancel of nothing
        h.frame(b"\x40\x07" + b"\0" * 10) + b"\x01\x02",                  # stray ack and half a word
    ]
    rounds = [0]
    try:
        attack(s, h, attacks, data, rounds)
    except (BrokenPipeError, ConnectionResetError):
        pass  # the board closed the socket while an attack was on its way
    print("rounds %d" % rounds[0])
    return 0


def attack(s, h, attacks, data, rounds):
    deframer = h.Deframer()
    next_attack = 0.0
    while True:
        now = time.monotonic()
        if now >= next_attack:
            for a in attacks:
                s.sendall(a)
            # Whole words again after the half word, so the next round starts aligned.
            s.sendall(b"\0\0")
            rounds[0] += 1
            next_attack = now + 0.3
        ready, _, _ = select.select([s], [], [], 0.05)
        if not ready:
            continue
        got = s.recv(65536)
        if not got:
            return
        for p in deframer.feed(got):
            if len(p) < 12 or p[0] != h.DATA:
                continue
            s.sendall(h.frame(h.link_hdr(h.ACK, p[1])))
            body = p[12:]
            if len(body) >= 24 and struct.unpack_from("<H", body)[0] == h.REQUEST:
                # Every request of the target gets a reply far longer than it asked for.
                dseq = struct.unpack_from("<H", body, 8)[0]
                reply = h.dgram(h.REPLY, struct.unpack_from("<H", body, 2)[0], dseq, 0x4444, 0,
                                b"\xAB" * 1400)
                s.sendall(data(reply))


if __name__ == "__main__":
    sys.exit(main())
