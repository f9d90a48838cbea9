#!/usr/bin/env python3
# SPDX-License-Identifier: MIT
"""Writes the LDIF of a benchmark namespace: FSNs below one NCE, each with
two NFS FSLs, shaped exactly as the library's own builders write them.

Also writes the FSN UUIDs, one a line, in a shuffled order that the
benchmarks walk through.  The same seed gives the same namespace.

    make_namespace.py --nce DN --fsns N --ldif FILE --uuids FILE [--seed S]
"""

import argparse
import random
import uuid

# The constants every FSL entry carries, in the order the builder writes them.
FSL_CONSTANTS = (
    ("fedfsNfsClassChange", "0"),
    ("fedfsNfsClassFileid", "1"),
    ("fedfsNfsClassHandle", "1"),
    ("fedfsNfsClassReaddir", "1"),
    ("fedfsNfsClassSimul", "1"),
    ("fedfsNfsClassWritever", "1"),
    ("fedfsNfsCurrency", "1"),
    ("fedfsNfsGenFlagGoing", "FALSE"),
    ("fedfsNfsGenFlagSplit", "FALSE"),
    ("fedfsNfsGenFlagWritable", "FALSE"),
    ("fedfsNfsReadOrder", "1"),
    ("fedfsNfsReadRank", "2"),
    ("fedfsNfsTransFlagRdma", "FALSE"),
    ("fedfsNfsValidFor", "2"),
    ("fedfsNfsVarSub", "TRUE"),
    ("fedfsNfsWriteOrder", "4"),
    ("fedfsNfsWriteRank", "3"),
)

DEPARTMENTS = ("eng", "sales", "ops", "research", "finance", "legal")


def new_uuid(rng):
    return str(uuid.UUID(int=rng.getrandbits(128), version=4))


def fsn_entry(fsn, nce):
    return (
        f"dn: fedfsfsnuuid={fsn},{nce}\n"
        f"fedfsFsnUuid: {fsn}\n"
        "fedfsFsnTTL: 1800\n"
        "objectClass: fedfsFsn\n"
        "objectClass: top\n\n"
    )


def fsl_entry(fsn, fsl, server, path, nce):
    lines = [
        f"dn: fedfsfsluuid={fsl},fedfsfsnuuid={fsn},{nce}",
        f"fedfsNfsURI: nfs://{server}//{path.lstrip('/')}",
        f"fedfsFslUuid: {fsl}",
        f"fedfsFsnUuid: {fsn}",
    ]
    lines += [f"{name}: {value}" for name, value in FSL_CONSTANTS]
    lines += ["objectClass: fedfsFSL", "objectClass: fedfsNFsFsl", "objectClass: top"]
    return "\n".join(lines) + "\n\n"


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--nce", required=True, help="DN of the NCE the FSNs go below")
    parser.add_argument("--fsns", type=int, required=True, help="number of FSNs")
    parser.add_argument("--ldif", required=True, help="LDIF file to write")
    parser.add_argument("--uuids", required=True, help="file of FSN UUIDs to write")
    parser.add_argument("--seed", type=int, default=7532)
    args = parser.parse_args()

    rng = random.Random(args.seed)
    fsns = []
    with open(args.ldif, "w", encoding="ascii") as ldif:
        for i in range(args.fsns):
            fsn = new_uuid(rng)
            fsns.append(fsn)
            ldif.write(fsn_entry(fsn, args.nce))
            dept = DEPARTMENTS[i % len(DEPARTMENTS)]
            path = f"/export/{dept}/projects/p{i:06d}"
            # A primary and a replica on different file servers.
            for replica in range(2):
                server = f"fs{(i * 2 + replica) % 64:02d}.{dept}.example.net"
                ldif.write(fsl_entry(fsn, new_uuid(rng), server, path, args.nce))

    rng.shuffle(fsns)
    with open(args.uuids, "w", encoding="ascii") as out:
        out.write("".join(f"{fsn}\n" for fsn in fsns))


if __name__ == "__main__":
    main()
