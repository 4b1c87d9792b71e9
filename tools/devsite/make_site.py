#!/usr/bin/env python3
"""Builds the stand-in site's files and the header that names them for the build.

  make_site.py archives --ffmpeg BIN --overdeck BIN --page HTML --out DIR
  make_site.py header --site DIR --public-key FILE --installers URL --main URL
                      --br URL --na URL --eu URL --out HEADER
"""
import argparse
import hashlib
import io
import json
import os
import sys
import zipfile

FIXED_TIME = (2024, 1, 1, 0, 0, 0)


OBS_README = (b"Stand-in for the portable OBS Studio that the installers host serves.\n"
              b"bin/64bit/obs starts this machine's OBS Studio with the arguments it is given.\n") * 16


def add(archive, name, data, mode, stored=False):
    info = zipfile.ZipInfo(name, FIXED_TIME)
    info.create_system = 3
    info.external_attr = (mode & 0xFFFF) << 16
    if name.endswith("/"):
        info.external_attr |= 0x10
        archive.writestr(info, b"")
    else:
        info.compress_type = zipfile.ZIP_STORED if stored else zipfile.ZIP_DEFLATED
        archive.writestr(info, data)


def write_if_changed(path, data):
    if os.path.exists(path):
        with open(path, "rb") as f:
            if f.read() == data:
                return
    tmp = path + ".tmp"
    with open(tmp, "wb") as f:
        f.write(data)
    os.replace(tmp, path)


def zip_bytes(entries, stored=()):
    buffer = io.BytesIO()
    with zipfile.ZipFile(buffer, "w") as archive:
        for name, data, mode in entries:
            add(archive, name, data, mode, name in stored)
    return buffer.getvalue()


def archives(args):
    os.makedirs(args.out, exist_ok=True)
    with open(args.ffmpeg, "rb") as f:
        ffmpeg = f.read()
    with open(args.overdeck, "rb") as f:
        overdeck = f.read()
    # ffmpeg at the archive's top level, as the program expects it.
    write_if_changed(os.path.join(args.out, "ffmpeg-7.1.5.zip"),
                     zip_bytes([("ffmpeg", ffmpeg, 0o100755)]))
    # A portable OBS layout whose program starts this machine's OBS Studio.
    # Debian's OBS reads $XDG_CONFIG_HOME/obs-studio even in portable mode, so the
    # launcher points it at the portable folder's own configuration.
    obs_launcher = (b'#!/bin/sh\n'
                    b'portable=$(cd "$(dirname "$0")/../.." && pwd)\n'
                    b'XDG_CONFIG_HOME="$portable/config" exec /usr/bin/obs "$@"\n')
    write_if_changed(os.path.join(args.out, "OBS.zip"), zip_bytes([
        ("OBS/", b"", 0o40755),
        ("OBS/bin/", b"", 0o40755),
        ("OBS/bin/64bit/", b"", 0o40755),
        ("OBS/bin/64bit/obs", obs_launcher, 0o100755),
        ("OBS/config/", b"", 0o40755),
        ("OBS/config/obs-studio/", b"", 0o40755),
        ("OBS/portable_mode.txt", b"", 0o100644),
        # Stored uncompressed, so the archive passes the smallest accepted download.
        ("OBS/README.txt", OBS_README, 0o100644),
    ], stored=("OBS/README.txt",)))
    write_if_changed(os.path.join(args.out, "overdeck.exe"), overdeck)
    note = b"Installed by the devsite's update package.\n" + b"." * 2048 + b"\n"
    write_if_changed(os.path.join(args.out, "reelvane-update.zip"),
                     zip_bytes([("devsite-update.txt", note, 0o100644)]))
    with open(args.page, "rb") as f:
        write_if_changed(os.path.join(args.out, "2d.html"), f.read())


def digest(path):
    with open(path, "rb") as f:
        return hashlib.sha256(f.read()).hexdigest()


def header(args):
    with open(args.public_key) as f:
        public_key = f.read().strip()
    values = {
        "DEVSITE_INSTALLERS_URL": args.installers,
        "DEVSITE_MAIN_URL": args.main,
        "DEVSITE_BR_URL": args.br,
        "DEVSITE_NA_URL": args.na,
        "DEVSITE_EU_URL": args.eu,
        "DEVSITE_FFMPEG_SHA256": digest(os.path.join(args.site, "ffmpeg-7.1.5.zip")),
        "DEVSITE_OBS_SHA256": digest(os.path.join(args.site, "OBS.zip")),
        "DEVSITE_HUD_SHA256": digest(os.path.join(args.site, "overdeck.exe")),
        "DEVSITE_UPDATE_PUBLIC_KEY": public_key,
    }
    lines = ["// Made by make_site.py when the stand-in site is built.", "#pragma once"]
    lines += ["#define {} {}".format(k, json.dumps(v)) for k, v in values.items()]
    write_if_changed(args.out, ("\n".join(lines) + "\n").encode())


def main():
    parser = argparse.ArgumentParser()
    sub = parser.add_subparsers(dest="command", required=True)
    a = sub.add_parser("archives")
    a.add_argument("--ffmpeg", required=True)
    a.add_argument("--overdeck", required=True)
    a.add_argument("--page", required=True)
    a.add_argument("--out", required=True)
    h = sub.add_parser("header")
    for name in ("site", "public-key", "installers", "main", "br", "na", "eu", "out"):
        h.add_argument("--" + name, required=True)
    args = parser.parse_args()
    archives(args) if args.command == "archives" else header(args)


if __name__ == "__main__":
    sys.exit(main())
