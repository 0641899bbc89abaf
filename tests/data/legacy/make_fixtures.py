#!/usr/bin/env python3
"""Writes the fixtures of the older repository format.

    python3 tests/data/legacy/make_fixtures.py OUTDIR

No files of the older format exist anywhere here, so the fixtures are built
byte by byte from the format's layout as written out below, with nothing but
the Python standard library (zlib's CRC-32 and an XXH64 of our own), and never
with the program's own code: a test that reads them back checks the C++
reader and writer against an independent writer.

The output is checked in beside this script (tests/data/legacy/); running it
into an empty directory must reproduce those files byte for byte.

Repositories (repo-v1/, repo-v2/): a README, an INI config (section
"repository"; option names in any letter case), the segment log under data/
(segment n in data/<n div segments_per_dir>/n) and no index, so that the
first reader replays the log. They hold the older PUT kind, PUT2s, DELETEs,
a tail that never committed and file names that are no segments.

A transfer source (transfer-v1/): a plaintext repository of version 1
(SHA-256 ids, objects of the older layout: the plaintext key's type byte,
then compressed data with its two-byte header, or old zlib data without one)
holding a manifest and one archive "fixture" of version 1 metadata (naive
times, "cmdline", four-number chunker parameters, an "items" list): a
directory, a file in one legacy lz4 object (a block of literals only), a file
in two old zlib objects (chunk entries of the older [id, size, csize] form), a
symbolic link with its target in "source", and no index.

Segment files (segments/):
    magic "VESK_SEG", then entries; every entry starts with a 9-byte header,
    little-endian: CRC-32 (4), size of the whole entry (4), tag (1).
      tag 0 PUT     key(32) value          CRC over size..end of value
      tag 1 DELETE  key(32)                CRC over size, tag, key
      tag 2 COMMIT                         CRC over size, tag
      tag 3 PUT2    key(32) hash(8) value  CRC over size, tag, key, hash;
                    hash = XXH64 (seed 0) of size, tag, key and value,
                    stored big-endian
"""
import os
import struct
import sys
import zlib

MAGIC = b"VESK_SEG"
TAG_PUT, TAG_DELETE, TAG_COMMIT, TAG_PUT2 = 0, 1, 2, 3
MAX_OBJECT_SIZE = 20971479 + 41 + 8

# ---------------------------------------------------------------- XXH64

_P1 = 11400714785074694791
_P2 = 14029467366897019727
_P3 = 1609587929392839161
_P4 = 9650029242287828579
_P5 = 2870177450012600261
_M = (1 << 64) - 1


def _rotl(x, r):
    return ((x << r) | (x >> (64 - r))) & _M


def _round(acc, lane):
    acc = (acc + lane * _P2) & _M
    return (_rotl(acc, 31) * _P1) & _M


def _merge(h, v):
    h ^= _round(0, v)
    return (h * _P1 + _P4) & _M


def xxh64(data, seed=0):
    n, i = len(data), 0
    if n >= 32:
        v = [(seed + _P1 + _P2) & _M, (seed + _P2) & _M, seed & _M, (seed - _P1) & _M]
        while i + 32 <= n:
            for k in range(4):
                v[k] = _round(v[k], struct.unpack_from("<Q", data, i + 8 * k)[0])
            i += 32
        h = (_rotl(v[0], 1) + _rotl(v[1], 7) + _rotl(v[2], 12) + _rotl(v[3], 18)) & _M
        for k in range(4):
            h = _merge(h, v[k])
    else:
        h = (seed + _P5) & _M
    h = (h + n) & _M
    while i + 8 <= n:
        h ^= _round(0, struct.unpack_from("<Q", data, i)[0])
        h = (_rotl(h, 27) * _P1 + _P4) & _M
        i += 8
    if i + 4 <= n:
        h ^= (struct.unpack_from("<I", data, i)[0] * _P1) & _M
        h = (_rotl(h, 23) * _P2 + _P3) & _M
        i += 4
    while i < n:
        h ^= (data[i] * _P5) & _M
        h = (_rotl(h, 11) * _P1) & _M
        i += 1
    h ^= h >> 33
    h = (h * _P2) & _M
    h ^= h >> 29
    h = (h * _P3) & _M
    h ^= h >> 32
    return h


# Published test values of XXH64, so that a slip in the code above cannot
# pass unnoticed into the fixtures.
assert xxh64(b"") == 0xEF46DB3751D8E999
assert xxh64(b"a") == 0xD24EC4F1A98C6E5B
assert xxh64(b"abc") == 0x44BC2CF5AD770999
assert xxh64(b"Nobody inspects the spammish repetition") == 0xFBCEA83C8A378BF1

# ---------------------------------------------------------------- entries


def crc32(data):
    return zlib.crc32(data) & 0xFFFFFFFF


def put2(key, value):
    assert len(key) == 32
    size_tag = struct.pack("<IB", 49 + len(value), TAG_PUT2)
    digest = struct.pack(">Q", xxh64(size_tag + key + value))
    return struct.pack("<I", crc32(size_tag + key + digest)) + size_tag + key + digest + value


def put(key, value):
    assert len(key) == 32
    size_tag = struct.pack("<IB", 41 + len(value), TAG_PUT)
    return struct.pack("<I", crc32(size_tag + key + value)) + size_tag + key + value


def delete(key):
    assert len(key) == 32
    size_tag = struct.pack("<IB", 41, TAG_DELETE)
    return struct.pack("<I", crc32(size_tag + key)) + size_tag + key


def commit():
    size_tag = struct.pack("<IB", 9, TAG_COMMIT)
    return struct.pack("<I", crc32(size_tag)) + size_tag


def raw_header(size, tag):
    """A header whose CRC covers only its own size and tag."""
    size_tag = struct.pack("<IB", size, tag)
    return struct.pack("<I", crc32(size_tag)) + size_tag


def stored_object(meta, data):
    """A value shaped as a stored object: a 24-byte header (meta length, data
    length, XXH64 of each, big-endian), the metadata, the data."""
    header = struct.pack("<II", len(meta), len(data)) + struct.pack(">QQ", xxh64(meta), xxh64(data))
    return header + meta + data


def flip(data, index):
    b = bytearray(data)
    b[index] ^= 0x01
    return bytes(b)


KEY_A = bytes(range(0x01, 0x21))
KEY_B = bytes(range(0x41, 0x61))
KEY_C = bytes([0x5A]) * 32
MANIFEST_ID = bytes(32)

OBJECT_A = stored_object(b"meta of object a", b"the data part of object a, which reading without data skips")
VALUE_B = stored_object(b"", b"a value of key b without metadata")


def segments():
    """{file name: bytes} of every segment fixture."""
    e_put_a = put2(KEY_A, OBJECT_A)
    e_put_b = put2(KEY_B, VALUE_B)
    out = {}
    # Good segments, written as the program writes them (but the old PUT).
    out["commit-only.seg"] = MAGIC + commit()
    out["put2-delete.seg"] = MAGIC + e_put_a + delete(KEY_B) + put2(KEY_C, stored_object(b"", b"")) + commit()
    out["manifest.seg"] = MAGIC + put2(MANIFEST_ID, stored_object(b"manifest meta", b"the manifest")) + delete(KEY_A) + commit()
    out["legacy-put.seg"] = MAGIC + put(KEY_A, b"a value of the older entry kind") + e_put_b + commit()
    # Damaged ones.
    good = MAGIC + e_put_a + e_put_b + commit()
    last_value_byte = len(MAGIC) + len(e_put_a) - 1
    out["bad-value-byte.seg"] = flip(good, last_value_byte)
    out["bad-key-byte.seg"] = flip(good, len(MAGIC) + 9 + 5)
    out["bad-cut-header.seg"] = (MAGIC + e_put_a + e_put_b)[: len(MAGIC) + len(e_put_a) + 5]
    out["bad-cut-value.seg"] = good[: len(MAGIC) + len(e_put_a) - 10]
    out["bad-size-too-big.seg"] = MAGIC + raw_header(MAX_OBJECT_SIZE + 1, TAG_PUT2) + bytes(64)
    out["bad-tag-4.seg"] = MAGIC + e_put_a + raw_header(9, 4) + commit()
    middle = put2(KEY_B, VALUE_B)
    out["bad-middle-entry.seg"] = MAGIC + e_put_a + flip(middle, len(middle) - 1) + delete(KEY_C) + commit()
    return out


README = b"This is a Vesk Backup repository.\nSee the documentation of the program that wrote it.\n"

VALUE_B2 = stored_object(b"second meta", b"the second value of key b")
EMPTY_OBJECT = stored_object(b"", b"")


def config(version, per_dir, extra=""):
    # Mixed letter case on purpose: option names are case-insensitive.
    return (
        "[repository]\n"
        "Version = %d\n"
        "SEGMENTS_PER_DIR = %d\n"
        "max_segment_size = 500M\n"
        "id = %s\n"
        "%s"
        "\n" % (version, per_dir, "ab" * 32, extra)
    ).encode()


def repositories():
    """{relative path: bytes} of the repository fixtures."""
    out = {}
    # Version 2, two segments per directory. Expected content: KEY_B ->
    # VALUE_B2, KEY_C -> EMPTY_OBJECT; KEY_A was deleted, and its later PUT2
    # in segment 2 never committed.
    v2 = "repo-v2/"
    out[v2 + "README"] = README
    out[v2 + "config"] = config(2, 2, "additional_free_space = 0\n")
    out[v2 + "data/0/0"] = MAGIC + put(KEY_A, b"a value of the older entry kind") + put2(KEY_B, VALUE_B) + commit()
    out[v2 + "data/0/1"] = MAGIC + delete(KEY_A) + delete(KEY_B) + put2(KEY_B, VALUE_B2) + put2(KEY_C, EMPTY_OBJECT) + commit()
    out[v2 + "data/1/2"] = MAGIC + put2(KEY_A, OBJECT_A)
    # Names that are no segments: not decimal, a leading zero, a suffix, and
    # an empty file (a deletion that stopped after truncating).
    out[v2 + "data/0/notes"] = b"not a segment\n"
    out[v2 + "data/0/01"] = MAGIC + put2(KEY_A, OBJECT_A) + commit()
    out[v2 + "data/1/3.tmp"] = MAGIC + put2(KEY_A, OBJECT_A) + commit()
    out[v2 + "data/1/5"] = b""
    # Version 1 (objects of the older layout), hints of version 1 and no
    # index. Expected content: KEY_A -> "v1 value a"; KEY_B was deleted.
    v1 = "repo-v1/"
    out[v1 + "README"] = README
    out[v1 + "config"] = config(1, 1000)
    out[v1 + "data/0/0"] = MAGIC + put(KEY_A, b"v1 value a") + put(KEY_B, b"v1 value b") + commit()
    out[v1 + "data/0/1"] = MAGIC + delete(KEY_B) + commit()
    # {"version": 1, "segments": {0: 1, 1: 0}, "compact": [0, 1]}
    out[v1 + "hints.1"] = (
        b"\x83\xa7version\x01\xa8segments\x82\x00\x01\x01\x00\xa7compact\x92\x00\x01"
    )
    return out


# ---------------------------------------------------------------- transfer source

def msgpack(v):
    """The MessagePack bytes of None, bool, int, str (str family), bytes
    (bin family), list and dict (keys in the order given)."""
    if v is None:
        return b"\xc0"
    if v is True:
        return b"\xc3"
    if v is False:
        return b"\xc2"
    if isinstance(v, int):
        if 0 <= v < 128:
            return bytes([v])
        if -32 <= v < 0:
            return struct.pack("b", v)
        for lo, hi, code, fmt in ((0, 0xFF, 0xCC, ">B"), (0, 0xFFFF, 0xCD, ">H"), (0, 0xFFFFFFFF, 0xCE, ">I"),
                                  (0, 0xFFFFFFFFFFFFFFFF, 0xCF, ">Q"), (-0x80, 0x7F, 0xD0, ">b"),
                                  (-0x8000, 0x7FFF, 0xD1, ">h"), (-0x80000000, 0x7FFFFFFF, 0xD2, ">i"),
                                  (-(1 << 63), (1 << 63) - 1, 0xD3, ">q")):
            if lo <= v <= hi:
                return bytes([code]) + struct.pack(fmt, v)
        raise ValueError(v)
    if isinstance(v, str):
        b = v.encode()
        if len(b) < 32:
            return bytes([0xA0 | len(b)]) + b
        if len(b) < 256:
            return b"\xd9" + bytes([len(b)]) + b
        return b"\xda" + struct.pack(">H", len(b)) + b
    if isinstance(v, bytes):
        if len(v) < 256:
            return b"\xc4" + bytes([len(v)]) + v
        return b"\xc5" + struct.pack(">H", len(v)) + v
    if isinstance(v, list):
        head = bytes([0x90 | len(v)]) if len(v) < 16 else b"\xdc" + struct.pack(">H", len(v))
        return head + b"".join(msgpack(x) for x in v)
    if isinstance(v, dict):
        head = bytes([0x80 | len(v)]) if len(v) < 16 else b"\xde" + struct.pack(">H", len(v))
        return head + b"".join(msgpack(k) + msgpack(x) for k, x in v.items())
    raise TypeError(type(v))


PLAINTEXT_TYPE = b"\x02"


def lz4_literals(data):
    """A legacy lz4 form: header (type 1, level 255), then an lz4 block of
    one sequence that holds only literals."""
    n = len(data)
    if n < 15:
        block = bytes([n << 4])
    else:
        rest = n - 15
        block = b"\xf0" + b"\xff" * (rest // 255) + bytes([rest % 255])
    return b"\x01\xff" + block + data


def transfer_source():
    """{relative path: bytes} of the transfer source, and its archive id."""
    import hashlib

    objects = []  # (id, stored bytes)

    def put_obj(plain, compressed):
        oid = hashlib.sha256(plain).digest() if plain is not None else MANIFEST_ID
        objects.append((oid, PLAINTEXT_TYPE + compressed))
        return oid

    lz4_content = b"".join(b"line %d of the lz4 file\n" % i for i in range(40))
    zlib_parts = [b"".join(b"zlib part %d line %d\n" % (p, i) for i in range(30)) for p in range(2)]
    lz4_id = put_obj(lz4_content, lz4_literals(lz4_content))
    zlib_chunks = []
    for part in zlib_parts:
        z = zlib.compress(part, 6)
        zlib_chunks.append([put_obj(part, z), len(part), len(z)])
    mtime = 1577934245 * 1000000000
    common = {"uid": 0, "gid": 0, "user": "root", "group": "root", "mtime": mtime}
    items = [
        dict(path="data", mode=0o40755, **common),
        dict(path="data/lz4", mode=0o100644, chunks=[[lz4_id, len(lz4_content), len(lz4_content) + 5]], **common),
        dict(path="data/zlib", mode=0o100600, chunks=zlib_chunks, **common),
        dict(path="data/link", mode=0o120777, source="lz4", **common),
    ]
    stream = b"".join(msgpack(i) for i in items)
    stream_id = put_obj(stream, zlib.compress(stream, 6))
    meta = {
        "version": 1, "name": "fixture", "items": [stream_id], "cmdline": ["vesk", "create", "::fixture", "data"],
        "hostname": "fixturehost", "username": "fixtureuser", "time": "2020-01-02T03:04:05.000000",
        "time_end": "2020-01-02T03:04:06.000000", "chunker_params": [19, 23, 21, 4095],
    }
    packed_meta = msgpack(meta)
    archive_id = put_obj(packed_meta, zlib.compress(packed_meta, 6))
    manifest = {"version": 1, "archives": {"fixture": {"id": archive_id, "time": meta["time"]}},
                "timestamp": "2020-01-02T03:05:00.000000", "config": {}}
    put_obj(None, zlib.compress(msgpack(manifest), 6))
    out = {"transfer-v1/README": README, "transfer-v1/config": config(1, 1000)}
    out["transfer-v1/data/0/0"] = MAGIC + b"".join(put(k, v) for k, v in objects) + commit()
    return out


def main(argv):
    if len(argv) != 2:
        sys.stderr.write("usage: make_fixtures.py OUTDIR\n")
        return 2
    seg_dir = os.path.join(argv[1], "segments")
    os.makedirs(seg_dir, exist_ok=True)
    for name, data in sorted(segments().items()):
        with open(os.path.join(seg_dir, name), "wb") as f:
            f.write(data)
    for rel, data in sorted(list(repositories().items()) + list(transfer_source().items())):
        path = os.path.join(argv[1], rel)
        os.makedirs(os.path.dirname(path), exist_ok=True)
        with open(path, "wb") as f:
            f.write(data)
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv))
