#!/usr/bin/env python3
"""Writes the seed inputs of the tar_* fuzz targets into fuzz/corpus/.

Small archives of every header form the reader knows, each stored plain and
compressed with gzip, bzip2, xz and zstd (the zstd command line tool, as
Python has no zstd module), plus truncated and damaged ones. The output is
the same on every run, so rerunning it changes no committed file.

Usage: fuzz/make_tar_seeds.py
"""

import bz2
import gzip
import io
import lzma
import os
import subprocess
import tarfile

CORPUS = os.path.join(os.path.dirname(os.path.abspath(__file__)), "corpus")
BLOCK = 512


def member(name, data=b"", kind=tarfile.REGTYPE, link="", mode=0o644):
    info = tarfile.TarInfo(name)
    info.type = kind
    info.mode = mode
    info.size = len(data) if kind == tarfile.REGTYPE else 0
    info.linkname = link
    info.mtime = 1700000000
    info.uname = info.gname = "fuzz"
    return info, data


def archive(members, fmt, pax_headers=None):
    """The archive with its two zero blocks but without tarfile's padding
    to 10 KiB records, which only makes seeds larger."""
    out = io.BytesIO()
    with tarfile.open(fileobj=out, mode="w", format=fmt,
                      pax_headers=pax_headers or {}) as tar:
        for info, data in members:
            tar.addfile(info, io.BytesIO(data) if data else None)
        end = tar.offset
    return out.getvalue()[:end + 2 * BLOCK]


def header(name, size_field, kind=b"0"):
    """A ustar header whose size field holds `size_field` verbatim, with a
    valid checksum."""
    block = bytearray(BLOCK)
    block[0:len(name)] = name
    block[100:108] = b"0000644\0"
    block[124:136] = size_field
    block[136:148] = b"14531236000\0"
    block[156:157] = kind
    block[257:265] = b"ustar\x0000"
    block[148:156] = b" " * 8
    block[148:156] = b"%06o\0 " % sum(block)
    return bytes(block)


def plain_archives():
    text = b"#!/bin/sh\necho hello\n"
    long_name = "deep/" * 24 + "tool-1.2.3-x86_64-unknown-linux-gnu"
    kinds = archive([
        member("tool/", kind=tarfile.DIRTYPE, mode=0o755),
        member("tool/bin/tool", text, mode=0o755),
        member("tool/bin/alias", kind=tarfile.SYMTYPE, link="tool"),
        member("tool/bin/hard", kind=tarfile.LNKTYPE, link="tool/bin/tool"),
        member("tool/empty"),
        member("tool/README", b"x" * 700),
    ], tarfile.USTAR_FORMAT)
    gnu = archive([
        member(long_name, text, mode=0o755),
        member("link", kind=tarfile.SYMTYPE, link=long_name),
    ], tarfile.GNU_FORMAT)
    pax = archive([
        member(long_name + "-\u00e9", text, mode=0o755),
        member("link", kind=tarfile.SYMTYPE, link="t\u00e4rget/" + long_name),
    ], tarfile.PAX_FORMAT, pax_headers={"comment": "global"})
    # tarfile splits a long ustar name into prefix and name.
    prefixed = archive([member("prefix/" * 15 + "tool", text)],
                       tarfile.USTAR_FORMAT)
    huge = 2**50
    base256 = header(b"petabyte", b"\x80" + huge.to_bytes(11, "big"))
    octal_huge = header(b"octal", b"%011o\0" % (8**11 - 1))
    sized, _ = member("sized", text)
    # A PAX size overrides the header's; it claims a petabyte here.
    sized.pax_headers = {"size": str(huge)}
    pax_size = archive([(sized, text)], tarfile.PAX_FORMAT)
    bad_pax = bytearray(pax)
    # The path record's length, made one too long (the global header is
    # skipped unparsed, so its records would not do).
    at = bad_pax.index(b" path=")
    length = int(bad_pax[at - 3:at])
    bad_pax[at - 3:at] = b"%03d" % (length + 1)
    bad_checksum = bytearray(kinds)
    bad_checksum[BLOCK + 10] ^= 0x20
    return {
        "kinds.tar": kinds,
        "gnu-long.tar": gnu,
        "pax.tar": pax,
        "prefix.tar": prefixed,
        "empty.tar": bytes(2 * BLOCK),
        "no-end-marker.tar": kinds[:-2 * BLOCK],
        "cut-in-data.tar": kinds[:3 * BLOCK + 100],
        "cut-in-header.tar": kinds[:BLOCK + 300],
        "bad-checksum.tar": bytes(bad_checksum),
        "bad-pax-length.tar": bytes(bad_pax),
        "base256-petabyte.tar": base256 + text,
        "octal-max-size.tar": octal_huge + text,
        "pax-petabyte.tar": pax_size,
    }


def zstd(data, *options):
    return subprocess.run(["zstd", "-q", "-c", "--no-check", *options],
                          input=data, stdout=subprocess.PIPE,
                          check=True).stdout


def gzip_bytes(data, name=None):
    out = io.BytesIO()
    # mtime fixed, so that reruns give the same bytes.
    with gzip.GzipFile(filename=name or "", mode="wb", fileobj=out,
                       mtime=1700000000) as f:
        f.write(data)
    return out.getvalue()


def xz_bytes(data, check=lzma.CHECK_CRC64):
    # A dictionary no larger than the input, as the xz tool picks for small
    # files: the 8 MiB of the default preset would make each fuzzer run
    # allocate (and the sanitizer poison) that much.
    filters = [{"id": lzma.FILTER_LZMA2, "preset": 6, "dict_size": 1 << 16}]
    return lzma.compress(data, format=lzma.FORMAT_XZ, check=check,
                         filters=filters)


COMPRESSORS = {
    "gzip": ("tar.gz", gzip_bytes),
    "bzip2": ("tar.bz2", lambda d: bz2.compress(d, 9)),
    "xz": ("tar.xz", xz_bytes),
    "zstd": ("tar.zst", zstd),
}


def damaged(compressed):
    """Cut short and with a flipped byte in the middle."""
    flipped = bytearray(compressed)
    flipped[len(flipped) // 2] ^= 0x55
    return {
        "cut": compressed[:len(compressed) * 2 // 3],
        "flipped": bytes(flipped),
    }


def compressed_archives(kind, plain):
    ext, compress = COMPRESSORS[kind]
    seeds = {}
    for name in ("kinds", "gnu-long", "pax", "empty", "base256-petabyte"):
        seeds[f"{name}.{ext}"] = compress(plain[name + ".tar"])
    for how, data in damaged(seeds[f"kinds.{ext}"]).items():
        seeds[f"kinds-{how}.{ext}"] = data
    # Bytes after the first stream, which only zstd goes on to decode.
    second = compress(plain["gnu-long.tar"])
    seeds[f"two-streams.{ext}"] = seeds[f"kinds.{ext}"] + second
    seeds[f"trailing-garbage.{ext}"] = seeds[f"kinds.{ext}"] + b"garbage"
    if kind == "gzip":
        seeds["file-name.tar.gz"] = gzip_bytes(plain["pax.tar"],
                                               name="archive.tar")
    if kind == "xz":
        seeds["sha256-check.tar.xz"] = xz_bytes(plain["kinds.tar"],
                                                lzma.CHECK_SHA256)
        seeds["no-check.tar.xz"] = xz_bytes(plain["prefix.tar"],
                                            lzma.CHECK_NONE)
    if kind == "zstd":
        seeds["checksum.tar.zst"] = zstd(plain["pax.tar"], "--check")
        # Frames of 1 KiB blocks, as parallel compressors make.
        seeds["many-frames.tar.zst"] = b"".join(
            zstd(plain["kinds.tar"][i:i + 1024])
            for i in range(0, len(plain["kinds.tar"]), 1024))
    return seeds


def write(target, seeds):
    directory = os.path.join(CORPUS, target)
    os.makedirs(directory, exist_ok=True)
    for name, data in seeds.items():
        with open(os.path.join(directory, name), "wb") as f:
            f.write(data)


def main():
    plain = plain_archives()
    # Compressed archives in the plain target exercise the sniffing.
    sniffed = dict(plain)
    for kind in COMPRESSORS:
        ext, compress = COMPRESSORS[kind]
        sniffed[f"sniff.{ext}"] = compress(plain["empty.tar"])
    write("tar_raw", sniffed)
    for kind in COMPRESSORS:
        write(f"tar_{kind}", compressed_archives(kind, plain))


if __name__ == "__main__":
    main()
