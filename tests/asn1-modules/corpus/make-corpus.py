#!/usr/bin/env python3
"""Writes the seed files of the module fuzz targets (run by hand; the files are kept)."""
import os

def tlv(tag, content):
    n = len(content)
    if n < 0x80:
        ln = bytes([n])
    else:
        b = n.to_bytes((n.bit_length() + 7) // 8, "big")
        ln = bytes([0x80 | len(b)]) + b
    return bytes.fromhex(tag) + ln + content

def oid(dotted):
    arcs = [int(a) for a in dotted.split(".")]
    out = b""
    for v in [arcs[0] * 40 + arcs[1]] + arcs[2:]:
        b = [v & 0x7F]
        v >>= 7
        while v:
            b.insert(0, 0x80 | (v & 0x7F))
            v >>= 7
        out += bytes(b)
    return tlv("06", out)

def integer(v):
    return tlv("02", v.to_bytes(max(1, (v.bit_length() + 8) // 8), "big"))

seq = lambda c: tlv("30", c)
here = os.path.dirname(os.path.abspath(__file__))

def write(folder, name, data):
    with open(os.path.join(here, folder, name), "wb") as f:
        f.write(data)

P = "0.4.0.127.0.7.2.2."
pace = seq(oid(P + "4.2.2") + integer(2) + integer(13))
dom = seq(oid(P + "4.2") + seq(oid("0.4.0.127.0.7.1.2") + integer(13)) + integer(13))
ca = seq(oid(P + "3.2.2") + integer(2) + integer(1))
pk = seq(oid(P + "1.2") + seq(seq(oid("1.2.840.10045.2.1") + oid("1.2.840.10045.3.1.7")) + tlv("03", b"\x00\x04" + b"\xAA" * 64)) + integer(1))
ta = seq(oid(P + "2") + integer(2) + seq(tlv("04", b"\x01\x1C")))
ci = seq(oid(P + "6") + tlv("16", b"http://x.test") + tlv("A0", tlv("81", b"2.2") + tlv("84", b"\xFF")))
pt = seq(oid(P + "8") + tlv("31", ca + ta))
pwd = seq(oid(P + "12.2") + seq(integer(3)) + seq(tlv("03", b"\x07\x80") + tlv("A0", integer(1)) + tlv("83", b"\x02") + tlv("84", b"\x06") + tlv("87", b"\xFF") + tlv("89", b"\x01")))
F = "fuzz_asn1_tr031xx_security_infos"
write(F, "pace.der", tlv("31", pace))
write(F, "all.der", tlv("31", b"".join(sorted([pace, dom, ca, pk, ta, ci, pt, pwd]))))
write(F, "password.der", pwd)
write(F, "cardinfo.der", ci)

G = "fuzz_asn1_eid_data_groups"
write(G, "dg01.der", seq(tlv("80", "Żółć".encode()) + tlv("81", b"Lukasz") + tlv("82", b"M") + tlv("83", b"19800214") + tlv("84", b"1402980123456") + tlv("85", b"DRV")))
write(G, "dg04.der", seq(tlv("80", b"AB1") + tlv("81", b"20200101") + tlv("82", b"20300101") + tlv("83", b"MUP")))
write(G, "dg06.der", seq(tlv("80", b"Main 1") + tlv("81", b"20100505")))
write(G, "dg07.der", seq(tlv("A0", seq(tlv("80", b"A") + tlv("81", b"20150101") + tlv("82", b"20200101")) + seq(tlv("80", b"B") + tlv("81", b"20200102")))))
write(G, "korsa.der", seq(integer(1) + tlv("0C", b"K1") + tlv("0C", b"P1") + seq(tlv("0C", b"Kim") + tlv("0C", "김".encode())) + seq(tlv("0C", b"Min") + tlv("0C", "민".encode()))))
