#!/usr/bin/env python3
"""Writes the seed corpus of every fuzz target into corpus/<target>/: valid inputs and near
misses of each reader. Inputs that a fuzzer found (crash-*, kept by hand) are left alone."""

import base64
import copy
import hashlib
import io
import json
import pathlib
import struct
import zipfile

from cryptography.hazmat.primitives.asymmetric.ed25519 import Ed25519PrivateKey

ROOT = pathlib.Path(__file__).resolve().parent / "corpus"

# The key of minisign_fuzz.cpp.
SEED = b"zephyr cast fuzz signing seed  ."
KEY_ID = bytes(range(1, 9))
SIGNED_DATA = b"zephyr cast fuzz data\n"


def write(target, name, data):
    folder = ROOT / target
    folder.mkdir(parents=True, exist_ok=True)
    if isinstance(data, str):
        data = data.encode()
    (folder / name).write_bytes(data)


def json_text():
    cases = {
        "empty_object": "{}",
        "empty_array": "[]",
        "scalars": '[null,true,false,0,-0,1.5e-7,1e308,-9223372036854775808,'
        '18446744073709551615,"\\u00e9\\ud83d\\ude00\\n\\"\\\\"]',
        "nested": '{"b":{"y":[1,{"z":null}],"x":"\u00e9"},"a":[[],{}]}',
        "repeated_key": '{"a":1,"b":2,"a":{"a":3,"a":4}}',
        "byte_order_mark": "\ufeff{}",
        "depth_512": "[" * 512 + "]" * 512,
        "depth_513": "[" * 513 + "]" * 513,
        "missing_value": '{"a":}',
        "lone_surrogate": '"\\ud800"',
        "trailing_text": "{} x",
        "blanks": " \t\r\n{ \"a\" : [ 1 , 2 ] } \n",
        "invalid_utf8": b'"\xff\xfe"',
        "control_character": '"a\x01b"',
        "big_number": "1" * 400,
        "empty": "",
    }
    for name, text in cases.items():
        write("json_text", name, text)


def zip_bytes(entries, compression=zipfile.ZIP_DEFLATED, comment=b"", zip64=False):
    out = io.BytesIO()
    with zipfile.ZipFile(out, "w", compression) as archive:
        archive.comment = comment
        for name, data in entries:
            info = zipfile.ZipInfo(name, date_time=(2025, 1, 2, 3, 4, 6))
            info.compress_type = zipfile.ZIP_STORED if name.endswith("/") else compression
            if zip64:
                with archive.open(info, "w", force_zip64=True) as f:
                    f.write(data)
            else:
                archive.writestr(info, data)
    return out.getvalue()


def zip_archives():
    files = [("ffmpeg/", b""), ("ffmpeg/bin/ffmpeg.exe", b"MZ" + b"x" * 200),
             ("ffmpeg/bin/readme.txt", b"hello\n" * 20)]
    write("zip", "empty", zip_bytes([]))
    write("zip", "deflate", zip_bytes(files))
    write("zip", "stored", zip_bytes(files, zipfile.ZIP_STORED))
    write("zip", "bzip2", zip_bytes(files[1:], zipfile.ZIP_BZIP2))
    write("zip", "lzma", zip_bytes(files[1:], zipfile.ZIP_LZMA))
    write("zip", "utf8_name", zip_bytes([("caf\u00e9.txt", b"x")]))
    write("zip", "comment", zip_bytes(files[1:], comment=b"a comment PK\x05\x06"))
    write("zip", "zip64", zip_bytes(files[1:], zip64=True))
    write("zip", "unsafe_names", zip_bytes([("../evil.exe", b"x"), ("/abs.txt", b"y"),
                                            ("a/../b.txt", b"z")]))
    good = zip_bytes(files)
    write("zip", "truncated", good[: len(good) - 10])
    write("zip", "no_directory", good[: good.rfind(b"PK\x01\x02")])
    damaged = bytearray(good)
    damaged[good.find(b"PK\x01\x02")] = 0
    write("zip", "bad_directory_signature", bytes(damaged))
    end = good.rfind(b"PK\x05\x06")
    overcount = bytearray(good)
    struct.pack_into("<HH", overcount, end + 8, 9, 9)
    write("zip", "entry_count_too_high", bytes(overcount))
    outside = bytearray(good)
    struct.pack_into("<I", outside, end + 16, len(good))
    write("zip", "directory_outside", bytes(outside))
    write("zip", "not_a_zip", b"this is a text file, not an archive\n")


def http_range():
    def case(size, header=None):
        return struct.pack("<Q", size) + (header.encode() if header is not None else b"")
    cases = {
        "first_bytes": case(1000, "bytes=0-99"),
        "open_end": case(1000, "bytes=100-"),
        "suffix": case(1000, "bytes=-500"),
        "suffix_longer_than_file": case(10, "bytes=-500"),
        "one_byte": case(1, "bytes=0-0"),
        "reversed": case(1000, "bytes=5-2"),
        "several": case(1000, "bytes=0-1,5-6"),
        "blanks": case(1000, "  bytes= 1 - 2 "),
        "other_unit": case(1000, "items=0-1"),
        "past_the_end": case(1000, "bytes=1000-"),
        "empty_file": case(0, "bytes=0-"),
        "empty_file_suffix": case(0, "bytes=-1"),
        "huge_numbers": case(2**64 - 1, "bytes=18446744073709551614-18446744073709551615"),
        "overflow": case(1000, "bytes=18446744073709551616-"),
        "empty_header": case(1000, ""),
        "no_header": b"\x01\x02",
    }
    for name, data in cases.items():
        write("http_range", name, data)


def minisign_files():
    key = Ed25519PrivateKey.from_private_bytes(SEED)
    public = key.public_key().public_bytes_raw()
    b64 = lambda data: base64.b64encode(data).decode()

    def signature_file(data, comment, prehashed=True, line_end="\n"):
        signed = hashlib.blake2b(data, digest_size=64).digest() if prehashed else data
        signature = key.sign(signed)
        algorithm = b"ED" if prehashed else b"Ed"
        global_signature = key.sign(signature + comment.encode())
        return line_end.join(["untrusted comment: signature from minisign secret key",
                              b64(algorithm + KEY_ID + signature),
                              "trusted comment: " + comment, b64(global_signature)]) + line_end

    comment = "timestamp:1700000000\tfile:zephyr-cast\tplatform:linux-x86_64\tversion:1.8.0"
    write("minisign", "prehashed", signature_file(SIGNED_DATA, comment))
    write("minisign", "legacy", signature_file(SIGNED_DATA, comment, prehashed=False))
    write("minisign", "crlf", signature_file(SIGNED_DATA, comment, line_end="\r\n"))
    write("minisign", "other_data", signature_file(b"other data", comment))
    good = signature_file(SIGNED_DATA, comment)
    write("minisign", "changed_comment", good.replace("version:1.8.0", "version:1.9.0"))
    write("minisign", "three_lines", "\n".join(good.split("\n")[:3]))
    write("minisign", "bad_base64", good.replace("=", "", 1))
    write("minisign", "public_key",
          "untrusted comment: minisign public key\n" + b64(b"Ed" + KEY_ID + public) + "\n")
    write("minisign", "public_key_short",
          "untrusted comment: minisign public key\n" + b64(b"Ed" + KEY_ID + public[:31]) + "\n")
    write("minisign", "base64", b64(b"any bytes \x00\xff"))


def semver_texts():
    cases = {
        "release": "1.7.2",
        "pre_release_order": "1.0.0-alpha\n1.0.0-alpha.1\n1.0.0-alpha.beta",
        "numbers_below_words": "1.0.0-beta.11\n1.0.0-beta.2\n1.0.0-rc.1",
        "build": "1.8.0-beta.1+build.5\n1.8.0+other\n1.8.0",
        "leading_zero": "01.0.0\n1.0.0-01",
        "overflow": "18446744073709551616.0.0\n18446744073709551615.0.0",
        "empty_parts": "1.0.0+\n1.0.0-\n1..0",
        "words": "v1.0.0\n1.0\n1.0.0.0",
    }
    for name, text in cases.items():
        write("semver", name, text)


def update_manifests():
    key = Ed25519PrivateKey.from_private_bytes(SEED)
    signature = base64.b64encode(key.sign(b"x")).decode()
    manifest = {
        "version": "1.8.0",
        "notes": "{\"force_update\": true}\n---\n  Faster renders.  ",
        "pub_date": "2025-01-02T03:04:05.123Z",
        "platforms": {"linux-x86_64": {"url": "https://example.invalid/zephyr-cast",
                                       "signature": signature}},
    }
    cases = {"newer": manifest}
    for name, change in {
        "same_version": {"version": "1.7.2"},
        "older": {"version": "1.6.0"},
        "pre_release": {"version": "1.8.0-rc.1"},
        "offset_date": {"pub_date": "2025-12-31T23:59:60+05:30"},
        "bad_date": {"pub_date": "2025-02-30T00:00:00Z"},
        "notes_without_head": {"notes": "Just notes"},
        "no_platform": {"platforms": {"windows-x86_64": {"url": "u", "signature": "s"}}},
        "platforms_not_object": {"platforms": []},
        "version_number": {"version": 2},
    }.items():
        changed = copy.deepcopy(manifest)
        changed.update(change)
        cases[name] = changed
    for name, value in cases.items():
        write("update_manifest", name, json.dumps(value))
    text = json.dumps(manifest)
    write("update_manifest", "repeated_key", text[:-1] + ', "version": "9.0.0"}')
    write("update_manifest", "not_object", "[1, 2]")


def libs_replies():
    reply = {"code": 20000, "message": "ok", "data": {
        "platform": "linux", "extra": 1,
        "libs": [{"name": "ffmpeg", "version": "7.1", "downloadUrl": "https://e.invalid/f.zip",
                  "size": 5},
                 {"name": "ffprobe", "version": "7.1", "downloadUrl": "https://e.invalid/p.zip"}]}}
    write("libs_check", "accepted", json.dumps(reply))
    write("libs_check", "empty_list", json.dumps({"code": 20000, "data": {"platform": "linux",
                                                                           "libs": []}}))
    write("libs_check", "refused_code", json.dumps({"code": 40001, "message": "no", "data": {
        "platform": "linux", "libs": []}}))
    write("libs_check", "missing_data", json.dumps({"code": 40001, "message": "no"}))
    missing = copy.deepcopy(reply)
    del missing["data"]["libs"][0]["downloadUrl"]
    write("libs_check", "missing_url", json.dumps(missing))
    write("libs_check", "fractional_code", json.dumps({**reply, "code": 20000.5}))
    write("libs_check", "repeated_field",
          '{"code":20000,"code":20000,"data":{"platform":"linux","libs":[]}}')
    write("libs_check", "repeated_unread_key",
          '{"code":20000,"x":1,"x":2,"data":{"platform":"linux","libs":[]}}')
    write("libs_check", "array_reply", "[]")


def render_requests():
    video = {"path": "/videos/in put.mp4", "name": "in put.mp4",
             "streams": [{"codec_type": "video", "coded_width": 1920, "coded_height": 1080,
                          "r_frame_rate": "30000/1001",
                          "side_data_list": [{"rotation": -90}]},
                         {"codec_type": "audio", "codec_name": "aac"}],
             "format": {"duration": "15.2", "bit_rate": "800000"}, "fps": 29.97}
    plain = {"video": video, "isPreview": False, "outputPath": "/out/in put_1.mp4",
             "options": {}}
    write("request", "plain", json.dumps(plain))
    full = copy.deepcopy(plain)
    full["video"]["subtitleInfo"] = {"path": "/subs/it's: a [b], c; d\\e.srt"}
    full["options"] = {
        "videoConcatOptions": {"enableConcat": True, "concatVideoPath": "clip.mp4",
                               "concatMode": "vertical"},
        "audioOptions": {"addBackgroundMusic": True, "musicFile": "/dev/null",
                         "adjustVolume": True, "volumeLevelMin": 80, "volumeLevelMax": 120,
                         "backgroundMusicVolumeMin": "20", "backgroundMusicVolumeMax": 40},
        "watermarkOptions": {"mediaWatermark": True, "watermarkFile": "/marks/100%.png",
                             "watermarkSize": 15, "watermarkPosition": "custom",
                             "customX": 12.5, "customY": "80", "watermarkOpacity": 0.8},
        "subtitleOptions": {"hardcodingSubtitle": True, "hardcodingSubtitleFontSize": 24,
                            "hardcodingSubtitleFontColor": "#FF8800"},
        "scrollingTextOptions": {"enable": True,
                                 "text": " Hi: 'A' [x],y;z %{pts} 50% \\ end\n ",
                                 "fontSize": 30, "fontColor": "#FFFFFF",
                                 "enableBackground": True, "backgroundColor": "#000000",
                                 "backgroundOpacity": 0.5, "scrolling": True,
                                 "scrollDirection": "left", "scrollSpeedMin": 1,
                                 "scrollSpeedMax": 3},
        "videoEffectsOptions": {"videoFadeEffect": True, "fadeInDurationMin": 0.5,
                                "fadeInDurationMax": 1, "fadeOutDurationMin": 0,
                                "fadeOutDurationMax": "1.5"},
        "metadataOptions": {"metadataMode": "custom",
                            "customMetadata": {"title": "A=B", "artist": "", "year": 2020},
                            "customFields": [{"key": "genre", "value": "pop"},
                                             {"key": "", "value": "x"}]},
        "videoSpeedOptions": {"adjustSpeed": True, "speedMin": 0.8, "speedMax": 1.2},
        "randomScalingOptions": {"enableRandomScaling": True, "segmentCount": 5,
                                 "scaleMin": 1, "scaleMax": 1.3, "segmentDurationMin": 1,
                                 "segmentDurationMax": 3},
    }
    full["encoder"] = "h264_nvenc"
    write("request", "every_option", json.dumps(full))
    horizontal = copy.deepcopy(full)
    horizontal["options"]["videoConcatOptions"]["concatMode"] = "horizontal"
    horizontal["options"]["scrollingTextOptions"]["scrolling"] = False
    horizontal["options"]["watermarkOptions"]["watermarkPosition"] = "center"
    horizontal["options"]["metadataOptions"]["metadataMode"] = "remove"
    write("request", "horizontal", json.dumps(horizontal))
    odd_paths = copy.deepcopy(plain)
    odd_paths["video"]["path"] = "-i"
    odd_paths["outputPath"] = "concat:a.mp4|b.mp4"
    write("request", "option_like_paths", json.dumps(odd_paths))
    arrays = copy.deepcopy(plain)
    arrays["video"]["streams"] = [["video", 640, 360], ["audio"]]
    arrays["video"]["format"] = [10, None]
    arrays["options"] = {"videoSpeedOptions": [True, "1.25", "1.25"],
                         "videoEffectsOptions": [True, 0, 5, 0, 5]}
    write("request", "array_records", json.dumps(arrays))
    for name, group, key, value in [("infinite_scale", "randomScalingOptions", "scaleMax", "inf"),
                                    ("nan_speed", "videoSpeedOptions", "speedMax", "nan"),
                                    ("nan_fade", "videoEffectsOptions", "fadeInDurationMax",
                                     "NaN"),
                                    ("infinite_opacity", "watermarkOptions",
                                     "watermarkOpacity", "-inf")]:
        bad_number = copy.deepcopy(full)
        bad_number["options"][group][key] = value
        write("request", "non_finite_" + name, json.dumps(bad_number))
    reversed_pairs = copy.deepcopy(full)
    for group, low, high in [("videoSpeedOptions", "speedMin", "speedMax"),
                             ("randomScalingOptions", "scaleMin", "scaleMax"),
                             ("videoEffectsOptions", "fadeInDurationMin", "fadeInDurationMax")]:
        options = reversed_pairs["options"][group]
        options[low], options[high] = 3, 0.5
    write("request", "reversed_pairs", json.dumps(reversed_pairs))
    no_video = copy.deepcopy(plain)
    no_video["video"]["streams"] = [{"codec_type": "Video", "coded_width": 1,
                                     "coded_height": 1}]
    write("request", "no_video_stream", json.dumps(no_video))
    tiny = copy.deepcopy(full)
    tiny["video"]["format"]["duration"] = 0.0004
    write("request", "tiny_duration", json.dumps(tiny))
    nul = copy.deepcopy(full)
    nul["options"]["scrollingTextOptions"]["text"] = "a\u0000b"
    write("request", "nul_in_text", json.dumps(nul))
    write("request", "missing_output", json.dumps({"video": video, "options": {}}))


if __name__ == "__main__":
    json_text()
    zip_archives()
    http_range()
    minisign_files()
    semver_texts()
    update_manifests()
    libs_replies()
    render_requests()
