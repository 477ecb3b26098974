#!/usr/bin/env python3
"""Checks a built Windows DLL through objdump: its export names, the DLLs it imports, and its version
resource (fixed file and product version, translation, strings).

Usage: pe-check.py --objdump TOOL FILE [--exports A,B] [--imports X.dll,...] [--system-imports-only]
                   [--forbid-import X.dll ...] [--imported-function X.dll:Name ...]
                   [--file-version 1.2.3.4] [--product-version 1.2.3.4] [--string Name=Value ...]
                   [--split-debug]
--forbid-import: the file must not import that DLL (letter case aside).
--imported-function: the file imports that function from that DLL (by name).
--split-debug: the file carries no debug sections and a debug link to FILE.debug beside it, which holds
them and whose CRC-32 the link gives.
Exits non-zero with one line per failed check.
"""
import argparse
import re
import struct
import os
import subprocess
import sys
import zlib


def objdump(tool, *args):
    return subprocess.run([tool, *args], check=True, capture_output=True, text=True).stdout


# DLLs every Windows installation has; anything else imported (a mingw runtime DLL, a dependency built
# as a DLL) would have to be shipped beside the library.
SYSTEM_DLLS = {
    "advapi32.dll", "bcrypt.dll", "comctl32.dll", "credui.dll", "crypt32.dll", "gdi32.dll", "kernel32.dll",
    "msvcrt.dll", "ncrypt.dll", "ntdll.dll", "ole32.dll", "oleaut32.dll", "rpcrt4.dll", "secur32.dll",
    "shell32.dll", "shlwapi.dll", "user32.dll", "userenv.dll", "version.dll", "winscard.dll", "ws2_32.dll",
    "wtsapi32.dll", "powrprof.dll", "uxtheme.dll",
}


def export_names(private_headers):
    names = []
    in_table = False
    for line in private_headers.splitlines():
        if line.startswith("[Ordinal/Name Pointer] Table"):
            in_table = True
            continue
        if in_table:
            m = re.match(r"\s*\[\s*\d+\]\s+(\S+)", line)
            if not m:
                break
            names.append(m.group(1))
    return names


def imported_dlls(private_headers):
    return [m.group(1) for m in re.finditer(r"DLL Name:\s+(\S+)", private_headers)]


def imported_functions(private_headers):
    """(dll, function) pairs of the import tables, DLL names in lower case."""
    pairs = set()
    dll = None
    for line in private_headers.splitlines():
        m = re.match(r"\s*DLL Name:\s+(\S+)", line)
        if m:
            dll = m.group(1).lower()
            continue
        m = re.match(r"\s*[0-9a-fA-F]+\s+\d+\s+(\S+)\s*$", line)
        if dll and m:
            pairs.add((dll, m.group(1)))
    return pairs


def section_bytes(dump):
    data = bytearray()
    for line in dump.splitlines():
        m = re.match(r"^\s*[0-9a-f]+\s+((?:[0-9a-f]{2,8}\s){1,4})", line)
        if m:
            for word in m.group(1).split():
                data += bytes.fromhex(word)
    return bytes(data)


def align4(n):
    return (n + 3) & ~3


def parse_block(buf, off):
    """One node of a version resource: (key, value, children, end offset)."""
    length, value_length, value_type = struct.unpack_from("<HHH", buf, off)
    end = off + length
    pos = off + 6
    key_end = pos
    while buf[key_end:key_end + 2] != b"\0\0":
        key_end += 2
    key = buf[pos:key_end].decode("utf-16-le")
    pos = align4(key_end + 2)
    if value_type == 1:
        raw = buf[pos:pos + 2 * value_length]
        value = raw.decode("utf-16-le").split("\0", 1)[0]
        pos += 2 * value_length
    else:
        value = buf[pos:pos + value_length]
        pos += value_length
    pos = align4(pos)
    children = []
    while pos < end:
        child = parse_block(buf, pos)
        children.append(child)
        if child[3] <= pos:
            break
        pos = align4(child[3])
    return key, value, children, end


def section_vma(dump):
    for line in dump.splitlines():
        m = re.match(r"^\s*([0-9a-f]+)\s+(?:[0-9a-f]{2,8}\s)", line)
        if m:
            return int(m.group(1), 16)
    return None


def resources(rsrc, rsrc_rva):
    """{(type, id): data} from the resource directory tree (numeric types and ids only)."""
    found = {}

    def directory(off):
        named, numbered = struct.unpack_from("<HH", rsrc, off + 12)
        for i in range(named + numbered):
            name, target = struct.unpack_from("<II", rsrc, off + 16 + 8 * i)
            yield name, target

    for type_id, type_target in directory(0):
        if not type_target & 0x80000000 or type_id & 0x80000000:
            continue
        for res_id, res_target in directory(type_target & 0x7FFFFFFF):
            if not res_target & 0x80000000 or res_id & 0x80000000:
                continue
            for _, lang_target in directory(res_target & 0x7FFFFFFF):
                rva, size = struct.unpack_from("<II", rsrc, lang_target & 0x7FFFFFFF)
                start = rva - rsrc_rva
                found[(type_id, res_id)] = rsrc[start:start + size]
                break
    return found


def version_resource(rsrc):
    marker = "VS_VERSION_INFO".encode("utf-16-le")
    at = rsrc.find(marker)
    if at < 6:
        return None
    return parse_block(rsrc, at - 6)


def section_names(tool, path):
    return re.findall(r"^\s*\d+\s+(\S+)\s", objdump(tool, "-h", path), re.M)


def split_debug_failures(tool, path):
    failures = []
    names = section_names(tool, path)
    left = [n for n in names if n.startswith(".debug_")]
    if left:
        failures.append(f"debug sections left in the file: {left}")
    if ".gnu_debuglink" not in names:
        return failures + ["no debug link (.gnu_debuglink)"]
    link = section_bytes(objdump(tool, "-s", "-j", ".gnu_debuglink", path))
    name = link.split(b"\0", 1)[0].decode()
    want = os.path.basename(path) + ".debug"
    if name != want:
        failures.append(f"the debug link names {name!r}, expected {want!r}")
    crc_at = align4(len(name) + 1)
    debug = os.path.join(os.path.dirname(path), want)
    if not os.path.isfile(debug):
        return failures + [f"no debug file {debug}"]
    with open(debug, "rb") as f:
        crc = zlib.crc32(f.read())
    if len(link) < crc_at + 4 or struct.unpack_from("<I", link, crc_at)[0] != crc:
        failures.append(f"the debug link's CRC does not match {want}")
    if ".debug_info" not in section_names(tool, debug):
        failures.append(f"{want} holds no debug information")
    return failures


def dotted(ms, ls):
    return f"{ms >> 16}.{ms & 0xFFFF}.{ls >> 16}.{ls & 0xFFFF}"


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--objdump", required=True)
    ap.add_argument("file")
    ap.add_argument("--exports")
    ap.add_argument("--imports")
    ap.add_argument("--system-imports-only", action="store_true")
    ap.add_argument("--forbid-import", action="append", default=[])
    ap.add_argument("--imported-function", action="append", default=[])
    ap.add_argument("--file-version")
    ap.add_argument("--product-version")
    ap.add_argument("--string", action="append", default=[])
    ap.add_argument("--icon-group", help="ID:COUNT, an icon group with that many images")
    ap.add_argument("--resource", action="append", default=[], help="TYPE:ID that must be present")
    ap.add_argument("--split-debug", action="store_true")
    a = ap.parse_args()

    failures = []
    if a.split_debug:
        failures += split_debug_failures(a.objdump, a.file)
    headers = objdump(a.objdump, "-p", a.file)
    if a.exports is not None:
        want = sorted(a.exports.split(","))
        have = sorted(export_names(headers))
        if want != have:
            failures.append(f"exports {have}, expected {want}")
    if a.imports is not None:
        want = sorted(x.lower() for x in a.imports.split(","))
        have = sorted(x.lower() for x in imported_dlls(headers))
        if want != have:
            failures.append(f"imports {have}, expected {want}")

    forbidden = sorted(x for x in imported_dlls(headers) if x.lower() in {f.lower() for f in a.forbid_import})
    if forbidden:
        failures.append(f"imports {forbidden}, which it must not")

    if a.system_imports_only:
        others = sorted(x for x in imported_dlls(headers) if x.lower() not in SYSTEM_DLLS)
        if others:
            failures.append(f"imports DLLs that are not part of Windows: {others}")

    if a.imported_function:
        have = imported_functions(headers)
        for item in a.imported_function:
            dll, _, name = item.partition(":")
            if (dll.lower(), name) not in have:
                failures.append(f"does not import {name} from {dll}")

    if a.file_version or a.product_version or a.string:
        root = version_resource(section_bytes(objdump(a.objdump, "-s", "-j", ".rsrc", a.file)))
        if root is None:
            failures.append("no version resource")
        else:
            _, fixed, children, _ = root
            sig, _, fv_ms, fv_ls, pv_ms, pv_ls, _, _, file_os, file_type = struct.unpack_from("<10I", fixed)
            if sig != 0xFEEF04BD:
                failures.append("no fixed version information")
            if a.file_version and dotted(fv_ms, fv_ls) != a.file_version:
                failures.append(f"fixed file version {dotted(fv_ms, fv_ls)}, expected {a.file_version}")
            if a.product_version and dotted(pv_ms, pv_ls) != a.product_version:
                failures.append(f"fixed product version {dotted(pv_ms, pv_ls)}, expected {a.product_version}")
            if file_os != 0x40004 or file_type != 2:
                failures.append(f"file os {file_os:#x} / type {file_type}, expected 0x40004 / 2 (NT, DLL)")
            strings = {}
            translation = None
            for key, _, kids, _ in children:
                if key == "StringFileInfo":
                    for table_key, _, entries, _ in kids:
                        if table_key.lower() == "040904b0":
                            strings = {k: v for k, v, _, _ in entries}
                elif key == "VarFileInfo":
                    for var_key, value, _, _ in kids:
                        if var_key == "Translation" and len(value) >= 4:
                            translation = struct.unpack_from("<HH", value)
            if translation != (0x0409, 0x04B0):
                failures.append(f"translation {translation}, expected (0x409, 0x4b0)")
            for item in a.string:
                name, _, value = item.partition("=")
                if strings.get(name) != value:
                    failures.append(f"{name} is {strings.get(name)!r}, expected {value!r}")

    if a.icon_group or a.resource:
        dump = objdump(a.objdump, "-s", "-j", ".rsrc", a.file)
        image_base = int(re.search(r"ImageBase\s+([0-9a-fA-F]+)", headers).group(1), 16)
        found = resources(section_bytes(dump), section_vma(dump) - image_base)
        for item in a.resource:
            kind, _, ident = item.partition(":")
            if (int(kind), int(ident)) not in found:
                failures.append(f"no resource of type {kind} with id {ident}")
        if a.icon_group:
            ident, _, count = a.icon_group.partition(":")
            group = found.get((14, int(ident)))
            if group is None:
                failures.append(f"no icon group {ident}")
            else:
                images = struct.unpack_from("<HHH", group)[2]
                if images != int(count):
                    failures.append(f"icon group {ident} has {images} images, expected {count}")
                for i in range(images):
                    icon_id = struct.unpack_from("<H", group, 6 + 14 * i + 12)[0]
                    if (3, icon_id) not in found:
                        failures.append(f"icon group {ident} names the missing icon {icon_id}")

    for f in failures:
        print(f"{a.file}: {f}", file=sys.stderr)
    return 1 if failures else 0


if __name__ == "__main__":
    sys.exit(main())
