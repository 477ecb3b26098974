#!/usr/bin/env python3
"""Personalises a simulated card with a PKCS#15 application: makes RSA and EC keys and certificates with
openssl, encodes the directory files with openssl's ASN.1 generator (asn1parse -genconf), and writes the
simulator's scenario file together with the values a reader of the card must find (expected.json).

Usage: personalise.py [--edition varesk] [--can CAN] [--pace-required] [--extension CERT:EXT ...] [--more-keys N]
       OUTPUT_DIR

--edition varesk makes the card look like one of the Varesk family: its ATR, its application identifier,
the user PIN, the PUK and the signature PIN, and the CAN that PACE runs with (the simulator's "pace" member;
PACE is offered, not required). With --pace-required the card answers nothing but SELECT, the reading of
EF.CardAccess and PACE itself in clear: every other command must come under secure messaging.
--more-keys N adds N key pairs under the user PIN (RSA-2048 and P-256 in turn), each with its public key and
its certificate, for a card with more containers than the usual two.
"""
import argparse
import json
import os
import subprocess
import sys

# openssl generator configurations end a value at "#": no text here may hold one.
AID = "A000000063504B43532D3135"
DF = "3F005015"
PINS = [("81", "31323334", "82"), ("82", "3132333435363738", None), ("83", "3837363534333231", None)]
# label, authId, reference, flags, protecting authId, seIdentifier
PIN_ROWS = [
    ("User PIN", "01", 0x81, [1, 4, 5], "02", 1),
    ("User PUK", "02", 0x82, [1, 4, 5, 6], None, None),
    ("Security Officer PIN", "03", 0x83, [4, 5, 7], None, None),
]
HISTORICAL = "546573736C"
ATR = None
LABEL = "Tessel test card"
APP_NAME = "Tessel PKCS-15"
PACE = None
EC_AUTH = ("01", "81")  # the EC key's authId and PIN reference
KEY_REFS = ("01", "02")  # the card's references of the RSA and the EC key
SERIAL = None  # the chip serial number of the IAS-ECC file D003 in the MF (varesk), as 5A LL serial
# The algorithms the token information announces: (reference, PKCS #11 mechanism, operation bits). The
# minidriver's key sizes come from them.
ALGORITHMS = []

# The Varesk family: the application the edition selects and the ATR it recognises (the last byte, the
# check byte, is not compared).
VARESK_AID = "A000000077010800070000FE00000100"
# The family's second application, which the card object selects once the card is read (varesk).
VARESK_SECOND_AID = "E828BD080FF250515820415750"
SECOND_AID = None
VARESK_ATR_HEAD = "3BDC960080B1FE451F830012233F54654944320F9000"


def with_check_byte(head):
    data = bytes.fromhex(head)
    check = 0
    for b in data[1:]:
        check ^= b
    return (data + bytes([check])).hex().upper()


def use_varesk(can, pace_required=False):
    global AID, PINS, PIN_ROWS, ATR, LABEL, APP_NAME, PACE, EC_AUTH, SERIAL, KEY_REFS, ALGORITHMS, SECOND_AID
    AID = VARESK_AID
    SECOND_AID = VARESK_SECOND_AID
    ATR = with_check_byte(VARESK_ATR_HEAD)
    LABEL = "Varesk test card"
    APP_NAME = "Varesk eID"
    # The user PIN (unblocked by the PUK), the PUK, and the signature PIN of the qualified key. The user PIN and
    # the PUK are the card's global ones, so the user PIN is the minidriver's user role; the signature PIN is local.
    # The PINs need padding (flag 5) to their stored length of 8 with FF, so the card holds them padded.
    PINS = [("81", "313233343536FFFF", "82"), ("82", "3132333435363738", None), ("85", "363534333231FFFF", "82")]
    PIN_ROWS = [
        ("User PIN", "01", 0x81, [4, 5], "02", 1),
        ("PUK", "02", 0x82, [4, 5, 6], None, None),
        ("Signature PIN", "03", 0x85, [1, 4, 5], "02", None),
    ]
    EC_AUTH = ("03", "85")
    # IAS-ECC sets bit 8 of a key's reference on the card (the PrKDF numbers them 1 and 2).
    KEY_REFS = ("81", "82")
    SERIAL = "0123456789ABCDEF"
    # RSA PKCS #1 (sign, decipher, generate) and ECDSA (sign, generate).
    ALGORITHMS = [(1, 0x0001, [1, 5, 7]), (2, 0x1041, [1, 7])]
    PACE = {"protocol": "0.4.0.127.0.7.2.2.4.2.2", "parameterId": 13, "can": can, "required": pace_required}


def run(*args, **kw):
    return subprocess.run(args, check=True, capture_output=True, **kw).stdout


class Der:
    """One DER element built by openssl from a generator configuration."""

    def __init__(self, workdir):
        self.workdir = workdir
        self.count = 0

    def build(self, top, sections):
        self.count += 1
        conf = os.path.join(self.workdir, "gen%d.cnf" % self.count)
        out = os.path.join(self.workdir, "gen%d.der" % self.count)
        with open(conf, "w") as f:
            f.write("asn1=%s\n" % top)
            for name, fields in sections.items():
                f.write("[%s]\n" % name)
                for i, value in enumerate(fields):
                    f.write("f%d=%s\n" % (i, value))
        run("openssl", "asn1parse", "-genconf", conf, "-out", out, "-noout")
        with open(out, "rb") as f:
            data = f.read()
        os.remove(conf)
        os.remove(out)
        return data


def utf8(text):
    return "UTF8:" + text


def hexocts(h):
    return "FORMAT:HEX,OCTETSTRING:" + h


def bits(*numbers):
    return "FORMAT:BITLIST,BITSTRING:" + ",".join(str(n) for n in numbers)


def path_section(name, efid):
    return {name: [hexocts(efid)]}


def common(prefix, label, flags=None, auth_id=None, rules=None):
    """Sections of a CommonObjectAttributes: label, flags, authId, accessControlRules."""
    fields = [utf8(label)]
    sections = {}
    if flags:
        fields.append(bits(*flags))
    if auth_id:
        fields.append(hexocts(auth_id))
    if rules:
        fields.append("SEQUENCE:%s_rules" % prefix)
        rule_names = []
        for i, (modes, condition) in enumerate(rules):
            rname = "%s_rule%d" % (prefix, i)
            rule_names.append("SEQUENCE:" + rname)
            cond = "NULL" if condition is None else hexocts(condition)
            sections[rname] = [bits(*modes), cond]
        sections["%s_rules" % prefix] = rule_names
    sections[prefix + "_coa"] = fields
    return sections


def read(path):
    with open(path, "rb") as f:
        return f.read()


def pem_to_der_cert(pem):
    return run("openssl", "x509", "-in", pem, "-outform", "DER")


def rsa_numbers(key_pem):
    text = run("openssl", "rsa", "-in", key_pem, "-noout", "-modulus").decode()
    modulus = text.strip().split("=", 1)[1]
    return modulus


def ec_point(key_pem):
    der = run("openssl", "ec", "-in", key_pem, "-pubout", "-outform", "DER")
    return der[-65:].hex().upper()  # the uncompressed point ends the SubjectPublicKeyInfo


def tlv(tag, value):
    """One DER element (definite length)."""
    n = len(value)
    if n < 0x80:
        length = bytes([n])
    else:
        raw = n.to_bytes((n.bit_length() + 7) // 8, "big")
        length = bytes([0x80 | len(raw)]) + raw
    return bytes([tag]) + length + value


def minidriver_files(card_id):
    """The minidriver root files a card of the family carries in its application: the file-system
    description FF00 (the system's FileSystem type) naming "cardid" and "cardcf", and the two files, each
    value wrapped as a KSPDataValue (SEQUENCE { OCTET STRING })."""
    entries = (("cardid", "A013", card_id, 3), ("cardcf", "A012", bytes(6), 1))
    efs = b""
    for name, fid, _, condition in entries:
        efs += tlv(0x30, tlv(0x0C, name.encode()) + tlv(0x04, bytes.fromhex(fid)) + tlv(0x0A, bytes([condition])) +
                   tlv(0x03, b"\x00") + tlv(0x02, b"\x40"))
    description = tlv(0x30, tlv(0x30, efs))
    return [("FF00", description)] + [(fid, tlv(0x30, tlv(0x04, value))) for _, fid, value, _ in entries]


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--edition", choices=["generic", "varesk"], default="generic")
    parser.add_argument("--can", default="123456", help="the card access number of PACE (varesk)")
    parser.add_argument("--ecdh", action="store_true",
                        help="a third key: a P-256 key for key agreement only (derive), under the user PIN")
    parser.add_argument("--admin-key", default=None,
                        help="an administrator key of triple DES (48 hex digits), answered by challenge and response")
    parser.add_argument("--pace-required", action="store_true",
                        help="the card refuses in clear what is not SELECT, EF.CardAccess or PACE (varesk)")
    parser.add_argument("--extension", action="append", default=[], metavar="CERT:EXT",
                        help="an X.509 extension of a user certificate (rsa, ec or ecdh) as an openssl extension "
                             "line, e.g. ec:extendedKeyUsage=clientAuth,1.3.6.1.4.1.311.20.2.2")
    parser.add_argument("--more-keys", type=int, default=0, metavar="N",
                        help="N further key pairs under the user PIN, RSA-2048 and P-256 in turn, each with its "
                             "public key entry and its certificate (at most 8)")
    parser.add_argument("output")
    args = parser.parse_args()
    extensions = {}
    for item in args.extension:
        name, _, line = item.partition(":")
        if name not in ("rsa", "ec", "ecdh") or "=" not in line:
            sys.exit("--extension takes CERT:NAME=VALUE with CERT rsa, ec or ecdh")
        extensions.setdefault(name, []).append(line)
    if not 0 <= args.more_keys <= 8:
        sys.exit("--more-keys takes 0 to 8")
    if args.edition == "varesk":
        if not (args.can.isdigit() and len(args.can) == 6):
            sys.exit("the CAN has six digits")
        use_varesk(args.can, args.pace_required)
    elif args.pace_required:
        sys.exit("only the varesk edition has PACE")
    out = os.path.abspath(args.output)
    os.makedirs(out, exist_ok=True)
    der = Der(out)
    ossl = lambda *a: run("openssl", *a)
    keys = {}
    p256 = ["-algorithm", "EC", "-pkeyopt", "ec_paramgen_curve:prime256v1"]
    for name, alg in (("rsa", ["-algorithm", "RSA", "-pkeyopt", "rsa_keygen_bits:2048"]), ("ec", p256),
                      ("ca", p256)) + ((("ecdh", p256),) if args.ecdh else ()):
        keys[name] = os.path.join(out, name + ".pem")
        ossl("genpkey", *alg, "-out", keys[name])
    ca = os.path.join(out, "ca.crt")
    # The further keys: (name, RSA or not, the id of their objects, the card's reference, their certificate
    # file, the file of an EC key's point).
    extra = []
    for i in range(args.more_keys):
        rsa = i % 2 == 0
        name = "more%d" % i
        ref = (0x84 if KEY_REFS[0] == "81" else 0x04) + i
        extra.append((name, rsa, "B%d" % i, "%02X" % ref, "%04X" % (0x4310 + i), "%04X" % (0x4C10 + i)))
        keys[name] = os.path.join(out, name + ".pem")
        ossl("genpkey", *(["-algorithm", "RSA", "-pkeyopt", "rsa_keygen_bits:2048"] if rsa else p256),
             "-out", keys[name])
    ossl("req", "-x509", "-new", "-key", keys["ca"], "-subj", "/CN=Tessel test CA", "-days", "3650", "-out", ca)
    certs = {"ca": ca}
    for name, cn in (("rsa", "Tessel RSA user"), ("ec", "Tessel EC user")) + \
            ((("ecdh", "Tessel ECDH user"),) if args.ecdh else ()) + \
            tuple((e[0], "Tessel user key %d" % n) for n, e in enumerate(extra)):
        csr = os.path.join(out, name + ".csr")
        ossl("req", "-new", "-key", keys[name], "-subj", "/CN=" + cn, "-out", csr)
        certs[name] = os.path.join(out, name + ".crt")
        extension_args = []
        if name in extensions:
            extfile = os.path.join(out, name + ".ext")
            with open(extfile, "w") as f:
                f.write("[user]\n" + "\n".join(extensions[name]) + "\n")
            extension_args = ["-extfile", extfile, "-extensions", "user"]
        ossl("x509", "-req", "-in", csr, "-CA", ca, "-CAkey", keys["ca"], "-CAcreateserial", "-days", "3650",
             "-out", certs[name], *extension_args)
        os.remove(csr)

    files = []

    def ef(fid, data, folder=DF):
        files.append({"path": "/".join([folder[i:i + 4] for i in range(0, len(folder), 4)] + [fid]),
                      "type": "EF", "data": data.hex().upper()})

    # Authentication objects: user PIN (protected by the PUK), PUK, security officer PIN, fingerprint.
    aodf = b""
    for label, auth_id, ref, flags, protector, se in PIN_ROWS:
        s = common("p", label, [0, 1], protector)
        cls = [hexocts(auth_id)]
        if se:
            cls.append("IMPLICIT:0,INT:%d" % se)
        s["p_cls"] = cls
        s["p_pwd"] = [bits(*flags), "ENUMERATED:1", "INT:4", "INT:8", "INT:8", "IMPLICIT:0,INT:0x%X" % ref,
                      hexocts("FF"), "GENERALIZEDTIME:20240131120000Z", "SEQUENCE:p_path"]
        s["p_path"] = [hexocts(DF)]
        s["p_top"] = ["SEQUENCE:p_coa", "SEQUENCE:p_cls", "EXPLICIT:1,SEQUENCE:p_pwd"]
        aodf += der.build("SEQUENCE:p_top", s)
    template = der.build("IMPLICIT:96A,SET:bit", {
        "bit": ["IMPLICIT:3,FORMAT:HEX,OCTETSTRING:91", "IMPLICIT:1,SET:bht"],
        "bht": ["IMPLICIT:1,FORMAT:HEX,OCTETSTRING:08", "IMPLICIT:2,FORMAT:HEX,OCTETSTRING:05",
                "IMPLICIT:7,FORMAT:HEX,OCTETSTRING:0101", "IMPLICIT:8,FORMAT:HEX,OCTETSTRING:0005"]})
    group = der.build("INT:1", {}) + template
    s = common("b", "Fingerprint", [0, 1])
    s["b_cls"] = [hexocts("04"), "INT:0x11"]
    s["b_top"] = ["SEQUENCE:b_coa", "SEQUENCE:b_cls", "EXPLICIT:1,IMPLICIT:97A,FORMAT:HEX,OCTETSTRING:" + group.hex()]
    aodf += der.build("IMPLICIT:0,SEQUENCE:b_top", s)
    if args.admin_key:
        # The administrator key: an authentication key object under the card's reference 02.
        s = common("a", "Administrator key", [0, 1])
        s["a_cls"] = [hexocts("0A"), "INT:2"]
        s["a_key"] = ["BOOL:FALSE", hexocts("0A")]
        s["a_top"] = ["SEQUENCE:a_coa", "SEQUENCE:a_cls", "EXPLICIT:1,SEQUENCE:a_key"]
        aodf += der.build("IMPLICIT:1,SEQUENCE:a_top", s)
    ef("4401", aodf)

    # Private keys.
    s = common("k", "RSA key", [0], "01", [([2, 7, 9], "01")])
    s["k_cka"] = [hexocts("A1"), bits(1, 2, 5), "FORMAT:BITLIST,BITSTRING:0,2,3,4", "INT:1"]
    s["k_rsa"] = ["SEQUENCE:k_path", "INT:2048"]
    s["k_path"] = [hexocts(DF)]
    s["k_top"] = ["SEQUENCE:k_coa", "SEQUENCE:k_cka", "EXPLICIT:1,SEQUENCE:k_rsa"]
    prkdf = der.build("SEQUENCE:k_top", s)
    s = common("e", "EC key", [0], EC_AUTH[0], [([2, 5], EC_AUTH[0])])
    s["e_cka"] = [hexocts("A2"), bits(2, 9), "FORMAT:BITLIST,BITSTRING:0,2,3,4", "INT:2"]
    s["e_ec"] = ["SEQUENCE:e_path", "SEQUENCE:e_info"]
    s["e_path"] = [hexocts(DF)]
    s["e_info"] = ["OID:prime256v1"]
    s["e_top"] = ["SEQUENCE:e_coa", "SEQUENCE:e_cka", "EXPLICIT:1,SEQUENCE:e_ec"]
    prkdf += der.build("IMPLICIT:0,SEQUENCE:e_top", s)
    if args.ecdh:
        s = common("h", "ECDH key", [0], "01", [([2, 5], "01")])
        s["h_cka"] = [hexocts("A3"), bits(8), "FORMAT:BITLIST,BITSTRING:0,2,3,4", "INT:3"]
        s["h_ec"] = ["SEQUENCE:h_path", "SEQUENCE:h_info"]
        s["h_path"] = [hexocts(DF)]
        s["h_info"] = ["OID:prime256v1"]
        s["h_top"] = ["SEQUENCE:h_coa", "SEQUENCE:h_cka", "EXPLICIT:1,SEQUENCE:h_ec"]
        prkdf += der.build("IMPLICIT:0,SEQUENCE:h_top", s)
    for n, (name, rsa, cid, ref, _, _) in enumerate(extra):
        s = common("m", "User key %d" % n, [0], "01", [([2, 7, 9] if rsa else [2, 5], "01")])
        s["m_cka"] = [hexocts(cid), bits(1, 2, 5) if rsa else bits(2, 9), "FORMAT:BITLIST,BITSTRING:0,2,3,4",
                      "INT:%d" % (int(ref, 16) & 0x7F)]
        s["m_path"] = [hexocts(DF)]
        if rsa:
            s["m_key"] = ["SEQUENCE:m_path", "INT:2048"]
            s["m_top"] = ["SEQUENCE:m_coa", "SEQUENCE:m_cka", "EXPLICIT:1,SEQUENCE:m_key"]
            prkdf += der.build("SEQUENCE:m_top", s)
        else:
            s["m_key"] = ["SEQUENCE:m_path", "SEQUENCE:m_info"]
            s["m_info"] = ["OID:prime256v1"]
            s["m_top"] = ["SEQUENCE:m_coa", "SEQUENCE:m_cka", "EXPLICIT:1,SEQUENCE:m_key"]
            prkdf += der.build("IMPLICIT:0,SEQUENCE:m_top", s)
    ef("4402", prkdf)

    # Public keys: RSA with its value in the entry, EC in a file of its own.
    modulus = rsa_numbers(keys["rsa"])
    s = common("r", "RSA public key", [])
    s["r_cka"] = [hexocts("A1"), bits(0, 4, 6)]
    s["r_raw"] = ["INT:0x" + modulus, "INT:65537"]
    s["r_attr"] = ["EXPLICIT:0,SEQUENCE:r_raw", "INT:2048"]
    s["r_top"] = ["SEQUENCE:r_coa", "SEQUENCE:r_cka", "EXPLICIT:1,SEQUENCE:r_attr"]
    pukdf = der.build("SEQUENCE:r_top", s)
    point = ec_point(keys["ec"])
    s = common("q", "EC public key", [])
    s["q_cka"] = [hexocts("A2"), bits(6)]
    s["q_attr"] = ["SEQUENCE:q_path", "SEQUENCE:q_info"]
    s["q_path"] = [hexocts(DF + "4C02")]
    s["q_info"] = ["OID:prime256v1"]
    s["q_top"] = ["SEQUENCE:q_coa", "SEQUENCE:q_cka", "EXPLICIT:1,SEQUENCE:q_attr"]
    pukdf += der.build("IMPLICIT:0,SEQUENCE:q_top", s)
    for n, (name, rsa, cid, _, _, pointFile) in enumerate(extra):
        s = common("u", "User public key %d" % n, [])
        if rsa:
            s["u_cka"] = [hexocts(cid), bits(0, 4, 6)]
            s["u_raw"] = ["INT:0x" + rsa_numbers(keys[name]), "INT:65537"]
            s["u_attr"] = ["EXPLICIT:0,SEQUENCE:u_raw", "INT:2048"]
            s["u_top"] = ["SEQUENCE:u_coa", "SEQUENCE:u_cka", "EXPLICIT:1,SEQUENCE:u_attr"]
            pukdf += der.build("SEQUENCE:u_top", s)
        else:
            s["u_cka"] = [hexocts(cid), bits(6)]
            s["u_attr"] = ["SEQUENCE:u_path", "SEQUENCE:u_info"]
            s["u_path"] = [hexocts(DF + pointFile)]
            s["u_info"] = ["OID:prime256v1"]
            s["u_top"] = ["SEQUENCE:u_coa", "SEQUENCE:u_cka", "EXPLICIT:1,SEQUENCE:u_attr"]
            pukdf += der.build("IMPLICIT:0,SEQUENCE:u_top", s)
            ef(pointFile, ossl("ec", "-in", keys[name], "-pubout", "-outform", "DER"))
    ef("4403", pukdf)
    # The EC key's file holds its SubjectPublicKeyInfo (a form the entry's value may take), so that a reader finds
    # the curve beside the point.
    ef("4C02", ossl("ec", "-in", keys["ec"], "-pubout", "-outform", "DER"))

    # Certificates.
    cdf = b""
    for label, cid, fid, name, authority in (("RSA certificate", "A1", "4301", "rsa", False),
                                             ("EC certificate", "A2", "4302", "ec", False),
                                             ("Tessel test CA", "C0", "4303", "ca", True)) + \
            ((("ECDH certificate", "A3", "4306", "ecdh", False),) if args.ecdh else ()) + \
            tuple(("User certificate %d" % n, e[2], e[4], e[0], False) for n, e in enumerate(extra)):
        s = common("c", label, [])
        s["c_cca"] = [hexocts(cid)] + (["BOOL:TRUE"] if authority else [])
        s["c_x509"] = ["SEQUENCE:c_path"]
        s["c_path"] = [hexocts(DF + fid)]
        s["c_top"] = ["SEQUENCE:c_coa", "SEQUENCE:c_cca", "EXPLICIT:1,SEQUENCE:c_x509"]
        cdf += der.build("SEQUENCE:c_top", s)
        ef(fid, pem_to_der_cert(certs[name]))
    ef("4404", cdf)

    # Data containers.
    dodf = b""
    for label, flags, auth_id, fid, rules in (("Tessel data", [1], None, "4501", [([0], None), ([1], "01")]),
                                             ("Tessel private data", [0, 1], "01", "4502",
                                              [([0], "01"), ([1], "03")])):
        s = common("d", label, flags, auth_id, rules)
        s["d_cls"] = [utf8("Tessel app"), "OID:1.3.6.1.4.1.99999.1"]
        s["d_path"] = [hexocts(DF + fid)]
        s["d_top"] = ["SEQUENCE:d_coa", "SEQUENCE:d_cls", "EXPLICIT:1,SEQUENCE:d_path"]
        dodf += der.build("SEQUENCE:d_top", s)
        ef(fid, ("%s content" % label).encode())
    ef("4405", dodf)

    # Object directory, token information and the application directory.
    odf = b""
    for tag, fid in ((8, "4401"), (0, "4402"), (1, "4403"), (4, "4404"), (7, "4405")):
        odf += der.build("EXPLICIT:%d,SEQUENCE:odf_path" % tag, {"odf_path": [hexocts(DF + fid)]})
    ef("5031", odf)
    if SERIAL:
        for fid, data in minidriver_files(os.urandom(16)):
            ef(fid, data)
    token = {"ti": ["INT:0", hexocts("0123456789ABCDEF"), utf8("Tessel"), "IMPLICIT:0,UTF8:" + LABEL, bits(1)]}
    if ALGORITHMS:
        token["ti"].append("IMPLICIT:2,SEQUENCE:algs")
        token["algs"] = []
        for n, (ref, mechanism, operations) in enumerate(ALGORITHMS):
            token["algs"].append("SEQUENCE:alg%d" % n)
            token["alg%d" % n] = ["INT:%d" % ref, "INT:%d" % mechanism, "NULL", bits(*operations)]
    ef("5032", der.build("SEQUENCE:ti", token))
    if PACE and PACE["required"]:
        # Such a card also keeps EF.CardAccess in its application, where the edition reads it once the
        # application is selected (the simulator keeps its own copy under the MF).
        ef("011C", der.build("SET:ca", {"ca": ["SEQUENCE:info"],
                                       "info": ["OID:" + PACE["protocol"], "INT:2", "INT:%d" % PACE["parameterId"]]}))
    dir_record = der.build("IMPLICIT:1A,SEQUENCE:dir", {
        "dir": ["IMPLICIT:15A,FORMAT:HEX,OCTETSTRING:" + AID, "IMPLICIT:16A,UTF8:" + APP_NAME,
                "IMPLICIT:17A,FORMAT:HEX,OCTETSTRING:" + DF]})

    scenario = {
        "protocol": "T=1",
        "historical": HISTORICAL,
        "files": [{"path": "3F00/2F00", "type": "EF", "data": dir_record.hex().upper()},
                  {"path": "3F00/5015", "type": "DF", "aid": AID}] + files,
        "pins": [dict({"ref": ref, "value": value, "tries": 3}, **({"unblockedBy": unblock} if unblock else {}))
                 for ref, value, unblock in PINS],
        "keys": [{"ref": KEY_REFS[0], "pem": keys["rsa"], "pin": "81"},
                 {"ref": KEY_REFS[1], "pem": keys["ec"], "pin": EC_AUTH[1]}],
    }
    if SECOND_AID:
        scenario["files"].append({"path": "3F00/5016", "type": "DF", "aid": SECOND_AID})
    if args.admin_key:
        scenario["adminKey"] = {"des3": args.admin_key.upper(), "ref": "02"}
    if args.ecdh:
        # IAS-ECC numbers it 3 in the PrKDF and sets bit 8 on the card, as the others.
        scenario["keys"].append({"ref": "83" if KEY_REFS[0] == "81" else "03", "pem": keys["ecdh"], "pin": "81"})
    for name, _, _, ref, _, _ in extra:
        scenario["keys"].append({"ref": ref, "pem": keys[name], "pin": "81"})
    if SERIAL:
        scenario["files"].insert(1, {"path": "3F00/D003", "type": "EF", "data": "5A%02X%s" % (len(SERIAL) // 2, SERIAL)})
    if ATR:
        scenario["atr"] = ATR
    if PACE:
        scenario["pace"] = PACE
    if args.edition == "varesk":
        # A card of the family writes key SDOs, generates key pairs on the card and creates and deletes files: its
        # IAS-ECC commands are on. The card's own keys above stay bound to their PINs.
        scenario["ias"] = {}
    with open(os.path.join(out, "scenario.json"), "w") as f:
        json.dump(scenario, f, indent=1)
    # What the card declares, as a reader must find it (paths as hexadecimal file identifiers).
    expected = {
        "modulus": modulus.upper(),
        "ecPoint": point,
        "certificates": {name: pem_to_der_cert(certs[name]).hex().upper() for name in certs},
        "aid": AID,
        "atr": ATR or "",
        "pins": [{"label": row[0], "ref": "%02X" % row[2]} for row in PIN_ROWS],
    }
    if PACE:
        expected["can"] = PACE["can"]
    if SERIAL:
        expected["serial"] = SERIAL
    with open(os.path.join(out, "expected.json"), "w") as f:
        json.dump(expected, f, indent=1)


if __name__ == "__main__":
    main()
