#!/usr/bin/env python3
"""Reads a shipped Windows executable as bytes and checks what the build promises of it.

usage: pe_check.py EXE --version X.Y.Z [--string NAME=VALUE ...]

Checks, from the PE/COFF headers (a documented fixed layout, parsed here without any library):
  - DllCharacteristics has DYNAMIC_BASE, HIGH_ENTROPY_VA and NX_COMPAT, and the image keeps its
    base relocations (a .reloc section, relocations not stripped);
  - the COFF time stamp is 0 (a reproducible link);
  - no debug section is left; a .gnu_debuglink section names EXE.debug beside it, whose CRC-32 it
    carries, and that file holds the debug information;
  - the version resource (RT_VERSION) has file and product version X.Y.Z.0 and the given strings;
  - the application manifest (RT_MANIFEST 1) asks for asInvoker without UI access, declares
    Windows 10/11 and is long-path aware.
Prints one line per finding; exit status 0 only when every check held.
"""
import argparse
import os
import struct
import sys
import xml.etree.ElementTree as ET
import zlib

IMAGE_DLLCHARACTERISTICS = {
    "HIGH_ENTROPY_VA": 0x0020,
    "DYNAMIC_BASE": 0x0040,
    "NX_COMPAT": 0x0100,
}
RT_VERSION = 16
RT_MANIFEST = 24
WINDOWS_10_AND_11 = "{8e0f7a12-bfb3-4fe8-b9a5-48fd50a15a9a}"


class Pe:
    def __init__(self, data):
        self.data = data
        if data[:2] != b"MZ":
            raise ValueError("no MZ header")
        pe = struct.unpack_from("<I", data, 0x3C)[0]
        if data[pe:pe + 4] != b"PE\0\0":
            raise ValueError("no PE signature")
        coff = pe + 4
        (self.machine, count, self.timestamp, symtab, symbols, opt_size,
         self.characteristics) = struct.unpack_from("<HHIIIHH", data, coff)
        opt = coff + 20
        magic = struct.unpack_from("<H", data, opt)[0]
        if magic != 0x20B:
            raise ValueError(f"not a PE32+ image (optional header magic {magic:#x})")
        self.dll_characteristics = struct.unpack_from("<H", data, opt + 70)[0]
        dirs = struct.unpack_from("<I", data, opt + 108)[0]
        self.directories = [struct.unpack_from("<II", data, opt + 112 + 8 * i) for i in range(dirs)]
        strings = symtab + 18 * symbols if symtab else 0
        self.sections = []
        for i in range(count):
            at = opt + opt_size + 40 * i
            raw_name = data[at:at + 8].rstrip(b"\0").decode("ascii", "replace")
            vsize, vaddr, rsize, rptr = struct.unpack_from("<IIII", data, at + 8)
            name = raw_name
            if raw_name.startswith("/") and strings:
                offset = strings + int(raw_name[1:])
                name = data[offset:data.index(b"\0", offset)].decode("ascii", "replace")
            self.sections.append((name, vaddr, vsize, rptr, rsize))

    def section(self, name):
        for s in self.sections:
            if s[0] == name:
                return self.data[s[3]:s[3] + min(s[2], s[4]) if s[2] else s[3] + s[4]]
        return None

    def offset_of(self, rva):
        for _, vaddr, vsize, rptr, rsize in self.sections:
            if vaddr <= rva < vaddr + max(vsize, rsize):
                return rptr + rva - vaddr
        raise ValueError(f"RVA {rva:#x} lies in no section")

    def resource(self, type_id, name_id):
        """The bytes of the first language of resource (type_id, name_id), or None."""
        rva, size = self.directories[2]
        if not size:
            return None
        base = self.offset_of(rva)

        def entries(at):
            named, ids = struct.unpack_from("<HH", self.data, at + 12)
            for i in range(named + ids):
                yield struct.unpack_from("<II", self.data, at + 16 + 8 * i)

        def child(at, wanted):
            for ident, target in entries(at):
                if (wanted is None or ident == wanted) and not ident & 0x80000000:
                    return target
            return None

        level = base
        for wanted in (type_id, name_id, None):
            target = child(level, wanted)
            if target is None:
                return None
            if target & 0x80000000:
                level = base + (target & 0x7FFFFFFF)
            else:
                data_rva, data_size = struct.unpack_from("<II", self.data, base + target)
                at = self.offset_of(data_rva)
                return self.data[at:at + data_size]
        return None


def version_block(buf, at):
    """One VS_VERSIONINFO-style block: (key, value, children, end)."""
    length, value_length, kind = struct.unpack_from("<HHH", buf, at)
    end = at + length
    key_at = at + 6
    key_end = key_at
    while buf[key_end:key_end + 2] != b"\0\0":
        key_end += 2
    key = buf[key_at:key_end].decode("utf-16-le")
    value_at = (key_end + 2 + 3) & ~3
    value_size = value_length * 2 if kind == 1 else value_length
    value = buf[value_at:value_at + value_size]
    children = []
    child_at = (value_at + value_size + 3) & ~3
    while child_at < end:
        block = version_block(buf, child_at)
        children.append(block)
        if block[3] <= child_at:
            break
        child_at = (block[3] + 3) & ~3
    return key, value, children, end


def version_info(resource):
    key, fixed, children, _ = version_block(resource, 0)
    if key != "VS_VERSION_INFO":
        raise ValueError(f"version resource key is {key!r}")
    signature, _, file_ms, file_ls, product_ms, product_ls = struct.unpack_from("<6I", fixed)
    if signature != 0xFEEF04BD:
        raise ValueError(f"VS_FIXEDFILEINFO signature {signature:#x}")

    def dotted(ms, ls):
        return f"{ms >> 16}.{ms & 0xFFFF}.{ls >> 16}.{ls & 0xFFFF}"

    strings = {}
    for child_key, _, tables, _ in children:
        if child_key == "StringFileInfo":
            for _, _, entries, _ in tables:
                for name, value, _, _ in entries:
                    strings[name] = value.decode("utf-16-le").rstrip("\0")
    return dotted(file_ms, file_ls), dotted(product_ms, product_ls), strings


def local(tag):
    return tag.rsplit("}", 1)[-1]


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("exe")
    parser.add_argument("--version", required=True)
    parser.add_argument("--string", action="append", default=[])
    args = parser.parse_args()

    failures = []

    def check(ok, what):
        print(("ok    " if ok else "FAIL  ") + what)
        if not ok:
            failures.append(what)

    with open(args.exe, "rb") as f:
        pe = Pe(f.read())

    for name, bit in IMAGE_DLLCHARACTERISTICS.items():
        check(pe.dll_characteristics & bit == bit,
              f"DllCharacteristics {pe.dll_characteristics:#06x} has {name}")
    names = [s[0] for s in pe.sections]
    check(".reloc" in names and not pe.characteristics & 0x0001,
          f"base relocations kept (sections {names}, characteristics {pe.characteristics:#06x})")
    check(pe.timestamp == 0, f"COFF time stamp is 0 (it is {pe.timestamp:#x})")

    check(not [n for n in names if n.startswith(".debug")], f"no debug section left in {names}")
    link = pe.section(".gnu_debuglink")
    check(link is not None, ".gnu_debuglink section present")
    if link is not None:
        file_name = link[:link.index(b"\0")].decode()
        crc_at = (len(file_name) + 1 + 3) & ~3
        crc = struct.unpack_from("<I", link, crc_at)[0]
        expected_name = os.path.basename(args.exe) + ".debug"
        check(file_name == expected_name, f"debug link names {file_name!r} ({expected_name!r})")
        debug_path = os.path.join(os.path.dirname(os.path.abspath(args.exe)), file_name)
        if os.path.exists(debug_path):
            with open(debug_path, "rb") as f:
                debug = f.read()
            check(zlib.crc32(debug) == crc,
                  f"debug file's CRC-32 {zlib.crc32(debug):#010x} is the link's {crc:#010x}")
            check(".debug_info" in [s[0] for s in Pe(debug).sections],
                  f"{file_name} holds .debug_info")
        else:
            check(False, f"debug file {debug_path} exists")

    resource = pe.resource(RT_VERSION, 1)
    check(resource is not None, "version resource present")
    if resource is not None:
        file_version, product_version, strings = version_info(resource)
        wanted = args.version + ".0"
        check(file_version == wanted, f"file version {file_version} ({wanted})")
        check(product_version == wanted, f"product version {product_version} ({wanted})")
        expected = {"FileVersion": args.version, "ProductVersion": args.version}
        expected.update(s.split("=", 1) for s in args.string)
        for name, value in expected.items():
            check(strings.get(name) == value, f"{name} {strings.get(name)!r} ({value!r})")

    manifest = pe.resource(RT_MANIFEST, 1)
    check(manifest is not None, "manifest resource 1 present")
    if manifest is not None:
        root = ET.fromstring(manifest)
        levels = [e for e in root.iter() if local(e.tag) == "requestedExecutionLevel"]
        check(len(levels) == 1 and levels[0].get("level") == "asInvoker"
              and levels[0].get("uiAccess", "false") == "false",
              f"requestedExecutionLevel {[dict(e.attrib) for e in levels]}")
        systems = [e.get("Id", "").lower() for e in root.iter() if local(e.tag) == "supportedOS"]
        check(WINDOWS_10_AND_11 in systems, f"supportedOS {systems} declares Windows 10/11")
        long_paths = [(e.text or "").strip() for e in root.iter() if local(e.tag) == "longPathAware"]
        check(long_paths == ["true"], f"longPathAware {long_paths}")

    print(f"{len(failures)} failed")
    return 1 if failures else 0


if __name__ == "__main__":
    sys.exit(main())
