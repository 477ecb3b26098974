#!/usr/bin/env python3
"""Finds files that a card's command log selects or reads twice.

The log (the simulator's "commandLog": one command in hexadecimal per line) is followed with the directory
that each SELECT leaves current (by AID, the MF, a child directory, a path from the MF), so that one file
identifier in two directories counts as two files. A READ BINARY counts per file and offset.
Prints the selections of each directory; exits 1 naming every repeated file selection or read.
Usage: repeated_selections.py LOG [NUMBER_OF_LINES]
"""
import sys


def main():
    lines = [line.strip() for line in open(sys.argv[1]) if line.strip()]
    if len(sys.argv) > 2:
        lines = lines[: int(sys.argv[2])]
    directory, current = ("?",), None
    seen, repeated, directories = set(), [], {}
    for line in lines:
        apdu = bytes.fromhex(line)
        # Commands of the reader (class FF) and of secure messaging (class 0C) name no file in the clear.
        if len(apdu) < 4 or apdu[0] not in (0x00, 0x10):
            continue
        ins, p1, p2 = apdu[1], apdu[2], apdu[3]
        data = apdu[5 : 5 + apdu[4]] if len(apdu) > 5 else b""
        if ins == 0xA4:
            if p1 == 0x04:
                directory, current = ("AID " + data.hex().upper(),), None
            elif p1 == 0x00 and data in (b"", b"\x3f\x00"):
                directory, current = ("MF",), None
            elif p1 == 0x01:
                directory, current = directory + (data.hex().upper(),), None
            elif p1 in (0x08, 0x09):
                ids = [data[i : i + 2].hex().upper() for i in range(0, len(data), 2)]
                if ids and ids[0] == "3F00":
                    ids = ids[1:]
                directory = ("MF",) + tuple(ids[:-1])
                current = (directory, ids[-1]) if ids else None
            else:
                current = (directory, data.hex().upper())
            if current is None:
                directories[directory] = directories.get(directory, 0) + 1
                continue
            key = ("SELECT", "/".join(current[0]) + "/" + current[1])
        elif ins in (0xB0, 0xB1) and current is not None:
            key = ("READ BINARY", "/".join(current[0]) + "/" + current[1], "at %02X%02X" % (p1, p2))
        else:
            continue
        if key in seen:
            repeated.append(" ".join(key))
        seen.add(key)
    print("directory selections: " + ", ".join("%s x%d" % ("/".join(d), n) for d, n in directories.items()))
    if repeated:
        print("repeated: " + "; ".join(repeated))
        return 1
    return 0


if __name__ == "__main__":
    sys.exit(main())
