#!/usr/bin/env python3
"""Writes the ZIP fixtures of the provisioning tests into OUTDIR.

Every method archive holds "dir/payload.bin" (the bytes of OUTDIR/payload.bin) and the
folder "dir/empty/". Deflate64 and 7-Zip's LZMA need the 7z program; without it those
archives are left out and their tests skip.
"""
import lzma
import os
import random
import shutil
import struct
import subprocess
import sys
import tempfile
import zipfile
import zlib

FIXED_TIME = (2024, 1, 1, 0, 0, 0)


def payload():
    rng = random.Random(7)
    block = bytes(rng.getrandbits(8) for _ in range(40000))
    text = b"".join(b"line %d of the payload\n" % i for i in range(3000))
    # Repeats further back than 32 KiB exercise the 64 KiB window of deflate64.
    return block + text + block + b"z" * 70000 + block


def raw_zip(path, entries):
    """entries: (name, method, flags, data, crc, size, extra, external_attr)"""
    out = bytearray()
    central = bytearray()
    for name, method, flags, data, crc, size, extra, external in entries:
        name_b = name.encode()
        offset = len(out)
        out += struct.pack("<IHHHHHIIIHH", 0x04034B50, 63, flags, method, 0, 0x5821, crc, len(data), size,
                           len(name_b), len(extra)) + name_b + extra + data
        central += struct.pack("<IHHHHHHIIIHHHHHII", 0x02014B50, (3 << 8) | 63, 63, flags, method, 0, 0x5821, crc,
                               len(data), size, len(name_b), len(extra), 0, 0, 0, external, offset) + name_b + extra
    end = struct.pack("<IHHHHIIH", 0x06054B50, 0, 0, len(entries), len(entries), len(central), len(out), 0)
    with open(path, "wb") as f:
        f.write(bytes(out) + bytes(central) + end)


def file_attr(mode=0o100644):
    return mode << 16


def method_archives(out, data):
    for name, method in (("stored", zipfile.ZIP_STORED), ("deflate", zipfile.ZIP_DEFLATED),
                         ("bzip2", zipfile.ZIP_BZIP2), ("lzma", zipfile.ZIP_LZMA)):
        with zipfile.ZipFile(os.path.join(out, name + ".zip"), "w", method) as z:
            z.writestr(zipfile.ZipInfo("dir/empty/", FIXED_TIME), b"")
            z.writestr(zipfile.ZipInfo("dir/payload.bin", FIXED_TIME), data, compress_type=method)
    crc = zlib.crc32(data)
    xz = lzma.compress(data, format=lzma.FORMAT_XZ)
    raw_zip(os.path.join(out, "xz.zip"), [("dir/empty/", 0, 0, b"", 0, 0, b"", 0x10),
                                          ("dir/payload.bin", 95, 0, xz, crc, len(data), b"", file_attr())])
    zstd = shutil.which("zstd")
    if zstd:
        packed = subprocess.run([zstd, "-q", "-c", "-19"], input=data, stdout=subprocess.PIPE, check=True).stdout
        raw_zip(os.path.join(out, "zstd.zip"), [("dir/empty/", 0, 0, b"", 0, 0, b"", 0x10),
                                                ("dir/payload.bin", 93, 0, packed, crc, len(data), b"", file_attr())])
    seven = shutil.which("7z")
    if seven:
        with tempfile.TemporaryDirectory() as work:
            os.makedirs(os.path.join(work, "dir", "empty"))
            with open(os.path.join(work, "dir", "payload.bin"), "wb") as f:
                f.write(data)
            for name, option in (("deflate64", "-mm=Deflate64"), ("lzma_7z", "-mm=LZMA")):
                target = os.path.join(out, name + ".zip")
                if os.path.exists(target):
                    os.remove(target)
                subprocess.run([seven, "a", "-tzip", option, target, "dir"], cwd=work, check=True,
                               stdout=subprocess.DEVNULL)


def hostile_archives(out):
    body = b"must never leave the destination\n"
    crc = zlib.crc32(body)
    for name, entry in (("traversal", "../evil.txt"), ("traversal_deep", "a/../../evil.txt"),
                        ("traversal_backslash", "..\\evil.txt"), ("absolute", "/tmp/reelvane-absolute-evil.txt"),
                        ("drive", "C:/evil.txt"), ("inside", "a/../b.txt")):
        raw_zip(os.path.join(out, name + ".zip"), [(entry, 0, 0, body, crc, len(body), b"", file_attr())])
    link = b"../../outside"
    raw_zip(os.path.join(out, "symlink_out.zip"), [
        ("sub/link", 0, 0, link, zlib.crc32(link), len(link), b"", file_attr(0o120777)),
        ("sub/link/escaped.txt", 0, 0, body, crc, len(body), b"", file_attr())])
    inner = b"../target.txt"
    raw_zip(os.path.join(out, "symlink_in.zip"), [
        ("target.txt", 0, 0, body, crc, len(body), b"", file_attr()),
        ("sub/link", 0, 0, inner, zlib.crc32(inner), len(inner), b"", file_attr(0o120777))])
    # Link chains: each link checked on its own stays inside, together they lead out.
    dot, up, a_up = b".", b"..", b"a/.."
    raw_zip(os.path.join(out, "link_chain.zip"), [
        ("a", 0, 0, dot, zlib.crc32(dot), 1, b"", file_attr(0o120777)),
        ("a/b", 0, 0, up, zlib.crc32(up), 2, b"", file_attr(0o120777))])
    raw_zip(os.path.join(out, "link_through.zip"), [
        ("a", 0, 0, dot, zlib.crc32(dot), 1, b"", file_attr(0o120777)),
        ("c", 0, 0, a_up, zlib.crc32(a_up), 4, b"", file_attr(0o120777))])
    # AES: method 99, encrypted flag, the 0x9901 extra field (AE-2, 256-bit, deflate inside).
    aes_extra = struct.pack("<HHH2sBH", 0x9901, 7, 2, b"AE", 3, 8)
    cipher = bytes(random.Random(3).getrandbits(8) for _ in range(64))
    raw_zip(os.path.join(out, "aes.zip"), [("secret.txt", 99, 1, cipher, 0, 40, aes_extra, file_attr())])
    raw_zip(os.path.join(out, "bad_crc.zip"), [("file.txt", 0, 0, body, crc ^ 1, len(body), b"", file_attr())])
    with open(os.path.join(out, "not_a_zip.zip"), "wb") as f:
        f.write(b"this is not a zip archive" * 100)


def bomb_archives(out):
    """20 entries sharing one deflate stream of 200 MB, and more entries than any tool has."""
    size = 200 * 1024 * 1024
    packer = zlib.compressobj(9, zlib.DEFLATED, -15)
    chunk = bytes(1 << 20)
    stream = b"".join(packer.compress(chunk) for _ in range(size // len(chunk))) + packer.flush()
    crc = 0
    for _ in range(size // len(chunk)):
        crc = zlib.crc32(chunk, crc)
    name = b"zeros"
    local = struct.pack("<IHHHHHIIIHH", 0x04034B50, 20, 0, 8, 0, 0x5821, crc, len(stream), size, len(name), 0)
    body = local + name + stream
    central = bytearray()
    for i in range(20):
        entry = b"zeros%02d" % i
        central += struct.pack("<IHHHHHHIIIHHHHHII", 0x02014B50, (3 << 8) | 20, 20, 0, 8, 0, 0x5821, crc, len(stream),
                               size, len(entry), 0, 0, 0, 0, file_attr(), 0) + entry
    end = struct.pack("<IHHHHIIH", 0x06054B50, 0, 0, 20, 20, len(central), len(body), 0)
    with open(os.path.join(out, "bomb.zip"), "wb") as f:
        f.write(body + bytes(central) + end)
    empty = b""
    raw_zip(os.path.join(out, "many_entries.zip"),
            [("f%05d" % i, 0, 0, empty, 0, 0, b"", file_attr()) for i in range(20001)])


def tool_archives(out):
    program = b"#!/bin/sh\necho fixture ffmpeg\n" + b"#" * 4000 + b"\n"
    crc = zlib.crc32(program)
    raw_zip(os.path.join(out, "ffmpeg_root.zip"), [("ffmpeg", 0, 0, program, crc, len(program), b"",
                                                    file_attr(0o100755))])
    raw_zip(os.path.join(out, "ffmpeg_subfolder.zip"), [("bin/ffmpeg", 0, 0, program, crc, len(program), b"",
                                                         file_attr(0o100755))])
    # Made without Unix modes (as on Windows): the installer must make the programs runnable.
    raw_zip(os.path.join(out, "ffmpeg_no_modes.zip"), [("ffmpeg", 0, 0, program, crc, len(program), b"", 0)])
    raw_zip(os.path.join(out, "obs_no_modes.zip"), [
        ("OBS/", 0, 0, b"", 0, 0, b"", 0x10),
        ("OBS/bin/64bit/obs", 0, 0, program, crc, len(program), b"", 0)])
    failing = b"#!/bin/sh\nexit 3\n" + b"#" * 4000 + b"\n"
    raw_zip(os.path.join(out, "ffmpeg_failing.zip"), [("ffmpeg", 0, 0, failing, zlib.crc32(failing), len(failing), b"",
                                                       file_attr(0o100755))])
    raw_zip(os.path.join(out, "obs_good.zip"), [
        ("OBS/", 0, 0, b"", 0, 0, b"", file_attr(0o40755)),
        ("OBS/bin/64bit/obs", 0, 0, program, crc, len(program), b"", file_attr(0o100755))])
    raw_zip(os.path.join(out, "obs_outside.zip"), [
        ("OBS/bin/64bit/obs", 0, 0, program, crc, len(program), b"", file_attr(0o100755)),
        ("other/file", 0, 0, program, crc, len(program), b"", file_attr())])
    # Links stay inside OBS/: one to a sibling folder is made, one to the folder around it is not.
    up, sibling = b"..", b"64bit"
    raw_zip(os.path.join(out, "obs_link_up.zip"), [
        ("OBS/bin/64bit/obs", 0, 0, program, crc, len(program), b"", file_attr(0o100755)),
        ("OBS/config", 0, 0, up, zlib.crc32(up), len(up), b"", file_attr(0o120777))])
    raw_zip(os.path.join(out, "obs_link_inside.zip"), [
        ("OBS/bin/64bit/obs", 0, 0, program, crc, len(program), b"", file_attr(0o100755)),
        ("OBS/bin/current", 0, 0, sibling, zlib.crc32(sibling), len(sibling), b"", file_attr(0o120777))])
    raw_zip(os.path.join(out, "obs_empty.zip"), [])
    raw_zip(os.path.join(out, "obs_broken.zip"), [
        ("OBS/bin/64bit/obs", 0, 0, program, crc ^ 1, len(program), b"", file_attr(0o100755))])


def update_package(out):
    script = b'#!/bin/sh\necho "restarted:$*"\n' + b"#" * 1200 + b"\n"
    note = b"new data\n"
    raw_zip(os.path.join(out, "update_package.zip"), [
        ("update_child", 0, 0, script, zlib.crc32(script), len(script), b"", file_attr(0o100755)),
        ("data/new.txt", 0, 0, note, zlib.crc32(note), len(note), b"", file_attr())])


def update_conflict(out):
    """A package whose last file cannot take its place when a folder holds that name."""
    files = [(name, b"new %s\n" % name.encode()) for name in ("a.txt", "b.txt", "zz/blocked.txt")]
    raw_zip(os.path.join(out, "update_conflict.zip"),
            [(name, 0, 0, data, zlib.crc32(data), len(data), b"", file_attr()) for name, data in files])


def main():
    out = sys.argv[1]
    os.makedirs(out, exist_ok=True)
    data = payload()
    with open(os.path.join(out, "payload.bin"), "wb") as f:
        f.write(data)
    method_archives(out, data)
    hostile_archives(out)
    bomb_archives(out)
    tool_archives(out)
    update_package(out)
    update_conflict(out)
    with open(os.path.join(out, "stamp"), "w") as f:
        f.write("ok\n")


if __name__ == "__main__":
    main()
