#!/usr/bin/env python3
# SPDX-License-Identifier: MIT
# A small NFSv4.0 client for the tests (Python standard library only): it
# walks a path from the server's root and reports what a client crossing
# it sees, as one JSON object on standard output.
#
#   nfs4_client.py HOST PORT PATH
#
# Two COMPOUNDs over one TCP connection (ONC RPC, AUTH_SYS as root):
#   PUTROOTFH, LOOKUP each component, GETATTR {fs_locations}
#   PUTROOTFH, LOOKUP each component, GETFH
# {"lookup": STATUS, "getattr": STATUS, "fs_locations": {"fs_root": "/a/b",
#  "locations": [{"servers": [...], "rootpath": "/x"}]} or null,
#  "getfh": STATUS}
# STATUS is the NFSv4 status of that operation ("NFS4_OK",
# "NFS4ERR_MOVED", ... or the number), null when the COMPOUND stopped
# before it.  Exit status 0 when the server answered, 1 otherwise.
import json
import socket
import struct
import sys

NFS_PROGRAM, NFS_V4, NFSPROC4_COMPOUND = 100003, 4, 1
OP_GETATTR, OP_GETFH, OP_LOOKUP, OP_PUTROOTFH = 9, 10, 15, 24
FATTR4_FS_LOCATIONS = 24
# RFC 7530, section 13.1.
STATUS_NAMES = {0: "NFS4_OK", 2: "NFS4ERR_NOENT", 13: "NFS4ERR_ACCESS", 10019: "NFS4ERR_MOVED",
                10001: "NFS4ERR_BADHANDLE", 10006: "NFS4ERR_SERVERFAULT",
                10008: "NFS4ERR_DELAY", 10010: "NFS4ERR_DENIED", 10013: "NFS4ERR_GRACE",
                10016: "NFS4ERR_WRONGSEC", 10020: "NFS4ERR_NOFILEHANDLE"}


class Writer:
    def __init__(self):
        self.parts = []

    def u32(self, v):
        self.parts.append(struct.pack(">I", v))

    def opaque(self, b):
        self.u32(len(b))
        self.parts.append(b + b"\0" * (-len(b) % 4))

    def bytes(self):
        return b"".join(self.parts)


class Reader:
    def __init__(self, data):
        self.data, self.at = data, 0

    def u32(self):
        if self.at + 4 > len(self.data):
            raise ValueError("reply too short")
        (v,) = struct.unpack_from(">I", self.data, self.at)
        self.at += 4
        return v

    def opaque(self):
        n = self.u32()
        if self.at + n > len(self.data):
            raise ValueError("reply too short")
        b = self.data[self.at:self.at + n]
        self.at += n + (-n % 4)
        return b


def pathname(r):
    return "/" + "/".join(r.opaque().decode("utf-8", "replace") for _ in range(r.u32()))


def fs_locations(r):
    root = pathname(r)
    locations = []
    for _ in range(r.u32()):
        servers = [r.opaque().decode("utf-8", "replace") for _ in range(r.u32())]
        locations.append({"servers": servers, "rootpath": pathname(r)})
    return {"fs_root": root, "locations": locations}


def status_name(s):
    return STATUS_NAMES.get(s, s)


class Client:
    def __init__(self, host, port):
        self.sock = socket.create_connection((host, port), timeout=10)
        self.xid = 0x4e465334

    def call(self, ops):
        self.xid += 1
        w = Writer()
        for v in (self.xid, 0, 2, NFS_PROGRAM, NFS_V4, NFSPROC4_COMPOUND):
            w.u32(v)
        cred = Writer()  # AUTH_SYS: stamp, machine name, uid 0, gid 0, no groups
        cred.u32(0)
        cred.opaque(b"fedfs-test")
        cred.u32(0)
        cred.u32(0)
        cred.u32(0)
        w.u32(1)
        w.opaque(cred.bytes())
        w.u32(0)  # verifier AUTH_NONE
        w.opaque(b"")
        w.opaque(b"")  # COMPOUND tag
        w.u32(0)  # minor version 0
        w.u32(len(ops))
        for op in ops:
            w.parts.append(op)
        body = w.bytes()
        self.sock.sendall(struct.pack(">I", 0x80000000 | len(body)) + body)
        return Reader(self.receive())

    def receive(self):
        data = b""
        while True:
            (mark,) = struct.unpack(">I", self.exact(4))
            data += self.exact(mark & 0x7FFFFFFF)
            if mark & 0x80000000:
                return data

    def exact(self, n):
        b = b""
        while len(b) < n:
            chunk = self.sock.recv(n - len(b))
            if not chunk:
                raise ConnectionError("the server closed the connection")
            b += chunk
        return b


def op(code, *args):
    w = Writer()
    w.u32(code)
    for a in args:
        if isinstance(a, bytes):
            w.opaque(a)
        else:
            w.u32(a)
    return w.bytes()


def walk(components):
    return [op(OP_PUTROOTFH)] + [op(OP_LOOKUP, c.encode()) for c in components]


def results(r, xid):
    """The number of operation results that follow in r, past the reply's header."""
    if r.u32() != xid or r.u32() != 1:
        raise ValueError("not the reply to the call")
    if r.u32() != 0:
        raise ValueError("the call was denied")
    r.u32()
    r.opaque()  # verifier
    if r.u32() != 0:
        raise ValueError("the call was not accepted")
    r.u32()  # COMPOUND status
    r.opaque()  # tag
    return r.u32()


def main():
    host, port, path = sys.argv[1], int(sys.argv[2]), sys.argv[3]
    components = [c for c in path.split("/") if c]
    client = Client(host, port)
    out = {"lookup": None, "getattr": None, "fs_locations": None, "getfh": None}

    bitmap = Writer()
    bitmap.u32(1)
    bitmap.u32(1 << FATTR4_FS_LOCATIONS)
    r = client.call(walk(components) + [op(OP_GETATTR) + bitmap.bytes()])
    count = results(r, client.xid)
    for i in range(count):
        code, status = r.u32(), r.u32()
        if code == OP_LOOKUP:
            out["lookup"] = status_name(status)
        if code == OP_GETATTR:
            out["getattr"] = status_name(status)
            if status == 0:
                mask = [r.u32() for _ in range(r.u32())]
                attrs = Reader(r.opaque())
                if mask and mask[0] & (1 << FATTR4_FS_LOCATIONS):
                    out["fs_locations"] = fs_locations(attrs)

    r = client.call(walk(components) + [op(OP_GETFH)])
    count = results(r, client.xid)
    for i in range(count):
        code, status = r.u32(), r.u32()
        if code == OP_GETFH:
            out["getfh"] = status_name(status)
            if status == 0:
                r.opaque()
        elif status != 0:
            break
    print(json.dumps(out))


if __name__ == "__main__":
    try:
        main()
    except (OSError, ValueError) as e:
        print(json.dumps({"error": str(e)}))
        sys.exit(1)
