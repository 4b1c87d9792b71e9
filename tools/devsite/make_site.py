#!/usr/bin/env python3
"""Builds the stand-in site's files and the header that names them for the build.

  make_site.py archives --ffmpeg BIN --overdeck BIN --page HTML --obs-password FILE --out DIR
  make_site.py header --site DIR --public-key FILE --installers URL --main URL
                      --br URL --na URL --eu URL --out HEADER
"""
import argparse
import hashlib
import io
import json
import os
import secrets
import sys
import zipfile

FIXED_TIME = (2024, 1, 1, 0, 0, 0)


OBS_README = (b"Stand-in for the portable OBS Studio that the installers host serves.\n"
              b"bin/64bit/obs starts this machine's OBS Studio with the arguments it is given.\n") * 16


# The profiles and scene collections the program asks OBS for: its own for live
# sessions, and one per resolution a user may choose for recording jobs.
OBS_OWN = "REELVANE_Recording"
OBS_RESOLUTIONS = ["1280x720", "1600x900", "1920x1080", "2560x1440", "3840x2160"]
OBS_WEBSOCKET_PORT = 4455


def ini(sections):
    out = []
    for name, keys in sections:
        out.append("[{}]".format(name))
        out += ["{}={}".format(k, v) for k, v in keys]
        out.append("")
    return "\n".join(out).encode()


def obs_password(path):
    """The stand-in package's websocket password: made once per build folder, never
    part of the source."""
    if not os.path.exists(path):
        os.makedirs(os.path.dirname(path), exist_ok=True)
        with open(path, "w") as f:
            f.write(secrets.token_urlsafe(24))
    with open(path) as f:
        return f.read().strip()


def obs_global_ini(password):
    # OBS Studio 29's obs-websocket reads its settings from here, section [OBSWebSocket].
    return ini([
        ("General", [("FirstRun", "true"), ("LastVersion", "486539266"),
                     ("EnableAutoUpdates", "false"), ("WarnBeforeStartingStream", "false"),
                     ("WarnBeforeStoppingStream", "false"), ("WarnBeforeStoppingRecord", "false")]),
        ("Basic", [("Profile", OBS_OWN), ("ProfileDir", OBS_OWN),
                   ("SceneCollection", OBS_OWN), ("SceneCollectionFile", OBS_OWN),
                   ("ConfigOnNewProfile", "false")]),
        ("OBSWebSocket", [("FirstLoad", "false"), ("ServerEnabled", "true"),
                          ("ServerPort", str(OBS_WEBSOCKET_PORT)), ("AlertsEnabled", "false"),
                          ("AuthRequired", "true"), ("ServerPassword", password)]),
    ])


def obs_websocket_json(password):
    # Where the obs-websocket plugin of other OBS versions keeps the same settings.
    return json.dumps({"alerts_enabled": False, "auth_required": True, "first_load": False,
                       "server_enabled": True, "server_password": password,
                       "server_port": OBS_WEBSOCKET_PORT}, sort_keys=True).encode()


def obs_profile(name, width, height):
    # Advanced output with a recording encoder of its own: OBS pauses only such
    # recordings. The program writes the encoder lines and the encoder files.
    return ini([
        ("General", [("Name", name)]),
        ("Output", [("Mode", "Advanced")]),
        ("AdvOut", [("Encoder", "obs_x264"), ("RecEncoder", "obs_x264"), ("RecType", "Standard"),
                    ("RecFormat", "mkv"), ("RecTracks", "1"), ("TrackIndex", "1"),
                    ("ApplyServiceSettings", "true"), ("Rescale", "false"),
                    ("RecRescale", "false")]),
        ("Video", [("BaseCX", str(width)), ("BaseCY", str(height)), ("OutputCX", str(width)),
                   ("OutputCY", str(height)), ("FPSType", "0"), ("FPSCommon", "60")]),
        ("Audio", [("SampleRate", "48000"), ("ChannelSetup", "Stereo")]),
    ])


def obs_scene_collection(name, width, height):
    """One scene with the browser source "Navegador" (the HUD page) and the microphone
    "Mic" that the program configures."""
    def item(item_id, source):
        return {"id": item_id, "name": source, "visible": True, "locked": False,
                "pos": {"x": 0.0, "y": 0.0}, "scale": {"x": 1.0, "y": 1.0}, "rot": 0.0,
                "align": 5, "bounds_type": 0, "bounds_align": 0,
                "bounds": {"x": 0.0, "y": 0.0}, "crop_left": 0, "crop_top": 0,
                "crop_right": 0, "crop_bottom": 0}
    scene = "Escena"
    return json.dumps({
        "name": name,
        "current_scene": scene,
        "current_program_scene": scene,
        "scene_order": [{"name": scene}],
        "groups": [],
        "transitions": [],
        "sources": [
            {"id": "scene", "versioned_id": "scene", "name": scene,
             "settings": {"id_counter": 2, "items": [item(1, "Navegador"), item(2, "Mic")]}},
            {"id": "browser_source", "versioned_id": "browser_source", "name": "Navegador",
             "settings": {"url": "about:blank", "width": width, "height": height}},
            {"id": "pulse_input_capture", "versioned_id": "pulse_input_capture", "name": "Mic",
             "settings": {"device_id": "default"}},
        ],
    }, indent=2, sort_keys=True).encode()


def obs_config_entries(password):
    base = "OBS/config/obs-studio/"
    entries = [
        (base + "global.ini", obs_global_ini(password), 0o100600),
        (base + "plugin_config/obs-websocket/config.json", obs_websocket_json(password), 0o100600),
    ]
    for name, (width, height) in [(OBS_OWN, (1920, 1080))] + [
            (r, tuple(int(v) for v in r.split("x"))) for r in OBS_RESOLUTIONS]:
        entries.append((base + "basic/profiles/{}/basic.ini".format(name),
                        obs_profile(name, width, height), 0o100644))
        entries.append((base + "basic/scenes/{}.json".format(name),
                        obs_scene_collection(name, width, height), 0o100644))
    return entries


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
    ] + obs_config_entries(obs_password(args.obs_password)) + [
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
    a.add_argument("--obs-password", required=True)
    a.add_argument("--out", required=True)
    h = sub.add_parser("header")
    for name in ("site", "public-key", "installers", "main", "br", "na", "eu", "out"):
        h.add_argument("--" + name, required=True)
    args = parser.parse_args()
    archives(args) if args.command == "archives" else header(args)


if __name__ == "__main__":
    sys.exit(main())
