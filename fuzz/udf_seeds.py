#!/usr/bin/env python3
"""Seeds for fuzz_udf, written in its input form: a sparse disc, a run of records of a
little-endian 32-bit sector number followed by that sector's 2048 bytes (sectors not named read
as zeros, the highest one named is the disc's last).

  udf_seeds.py build OUTDIR       hand-made volumes: nested folders, File Entries and Extended
                                  File Entries, data embedded in the entry, directories that share
                                  one extent or link into themselves, several extents per file
  udf_seeds.py sparse IMAGE OUT   any disc image (genisoimage -udf, mkudffs) in the record form
  udf_seeds.py dense SEED IMAGE   a seed back into a plain image, for 7z or udfinfo to judge

The volumes are well formed (tags sealed with their checksum and CRC), so an outside reader
lists them: `udf_seeds.py dense SEED x.img && 7z l -tudf x.img`.
"""
import os
import struct
import sys

SECTOR = 2048
ANCHOR = 256
MAIN_VDS = 32
RESERVE_VDS = 48
INTEGRITY = 64
PART_START = 257


def crc16(data):
    crc = 0
    for b in data:
        crc ^= b << 8
        for _ in range(8):
            crc = ((crc << 1) ^ 0x1021) & 0xFFFF if crc & 0x8000 else (crc << 1) & 0xFFFF
    return crc


def seal(buf, ident, location, length):
    struct.pack_into("<HHBBHHHI", buf, 0, ident, 2, 0, 0, 0, 0, length - 16, location)
    struct.pack_into("<H", buf, 8, crc16(buf[16:length]))
    buf[4] = sum(buf[i] for i in range(16) if i != 4) & 0xFF


def entity(buf, at, ident, suffix=0):
    raw = ident.encode()[:23]
    buf[at:at + 32] = bytes([0]) + raw + bytes(23 - len(raw)) + struct.pack("<H", suffix) + bytes(6)


def dstring(buf, at, size, text):
    raw = text.encode()[: size - 2]
    buf[at:at + size] = bytes([8]) + raw + bytes(size - 2 - len(raw)) + bytes([len(raw) + 1])


def charspec(buf, at):
    buf[at:at + 64] = bytes([0]) + b"OSTA Compressed Unicode" + bytes(40)


def timestamp(buf, at):
    struct.pack_into("<HhBBBBBBBB", buf, at, 0x1000, 2024, 1, 1, 12, 0, 0, 0, 0, 0)


class Volume:
    """A UDF volume of one partition at sector 257, blocks handed out in order."""

    def __init__(self, udf_rev=0x0102):
        self.sectors = {}
        self.next_block = 2  # blocks 0 and 1: the File Set Descriptor and its terminator
        self.rev = udf_rev
        self.unique = 16

    def sector(self, lba):
        return self.sectors.setdefault(lba, bytearray(SECTOR))

    def block(self, count=1):
        first = self.next_block
        self.next_block += count
        return first

    # A directory's data: the parent entry, then one descriptor per (name, entry block, is dir).
    def directory_data(self, parent_block, children, data_block):
        out = bytearray()

        def fid(characteristics, name, block):
            ident = (bytes([8]) + name.encode()) if name else b""
            size = (38 + len(ident) + 3) & ~3
            at = len(out)
            out.extend(bytes(size))
            d = bytearray(size)
            struct.pack_into("<HBB", d, 16, 1, characteristics, len(ident))
            struct.pack_into("<IIH", d, 20, SECTOR, block, 0)
            d[38:38 + len(ident)] = ident
            seal(d, 257, data_block + at // SECTOR, size)
            out[at:at + size] = d

        fid(0x0A, "", parent_block)
        for name, block, is_dir in children:
            fid(0x02 if is_dir else 0x00, name, block)
        return bytes(out)

    # A File Entry (extended=False) or an Extended File Entry at block, for data held in extents
    # (a list of (block, length)) or embedded in the entry itself (embedded=bytes).
    def entry(self, block, parent, is_dir, length, extents=(), embedded=None, extended=False,
              ad_type=0):
        buf = bytearray(SECTOR)
        struct.pack_into("<IHHHBB", buf, 16, 0, 4, 0, 1, 0, 4 if is_dir else 5)
        struct.pack_into("<IH", buf, 28, parent, 0)
        flags = 3 if embedded is not None else ad_type
        struct.pack_into("<H", buf, 34, flags)
        struct.pack_into("<III", buf, 36, 0xFFFFFFFF, 0xFFFFFFFF, 0x14A5 if is_dir else 0x1084)
        struct.pack_into("<H", buf, 48, 1)
        struct.pack_into("<Q", buf, 56, length)
        recorded = sum((n + SECTOR - 1) // SECTOR for _, n in extents)
        if embedded is not None:
            ads = bytes(embedded)
        else:
            ads = bytearray()
            for first, n in extents:
                if ad_type == 0:
                    ads += struct.pack("<II", n, first)
                elif ad_type == 1:
                    ads += struct.pack("<IIH6x", n, first, 0)
                else:
                    ads += struct.pack("<IIIIH2x", n, n, n, first, 0)
        if extended:
            struct.pack_into("<QQ", buf, 64, length, recorded)
            for at in (80, 92, 104, 116):
                timestamp(buf, at)
            struct.pack_into("<I", buf, 128, 1)
            entity(buf, 168, "*kvxdisc seeds")
            struct.pack_into("<QII", buf, 200, self.unique, 0, len(ads))
            base, ident = 216, 266
        else:
            struct.pack_into("<Q", buf, 64, recorded)
            for at in (72, 84, 96):
                timestamp(buf, at)
            struct.pack_into("<I", buf, 108, 1)
            entity(buf, 128, "*kvxdisc seeds")
            struct.pack_into("<QII", buf, 160, self.unique, 0, len(ads))
            base, ident = 176, 261
        self.unique += 1
        buf[base:base + len(ads)] = ads
        seal(buf, ident, block, base + len(ads))
        self.sectors[PART_START + block] = buf

    def put_data(self, block, data):
        for i in range(0, len(data), SECTOR):
            chunk = data[i:i + SECTOR]
            self.sector(PART_START + block + i // SECTOR)[: len(chunk)] = chunk

    def finish(self, root_block, anchors=(True, True), main_lvd=True):
        partition_length = self.next_block
        last = PART_START + partition_length
        for i, ident in enumerate((b"BEA01", b"NSR02" if self.rev < 0x0200 else b"NSR03", b"TEA01")):
            s = self.sector(16 + i)
            s[0:7] = b"\x00" + ident + b"\x01"
        for first, with_lvd in ((MAIN_VDS, main_lvd), (RESERVE_VDS, True)):
            s, n = first, 0
            p = self.sector(s)
            struct.pack_into("<I", p, 16, n)
            dstring(p, 24, 32, "SEED")
            struct.pack_into("<HHHHII", p, 56, 1, 1, 2, 2, 1, 1)
            dstring(p, 72, 128, "SEED SET")
            charspec(p, 200)
            charspec(p, 264)
            timestamp(p, 376)
            entity(p, 388, "*kvxdisc seeds")
            seal(p, 1, s, 512)
            s, n = s + 1, n + 1
            p = self.sector(s)
            struct.pack_into("<IHH", p, 16, n, 1, 0)
            entity(p, 24, "+NSR02" if self.rev < 0x0200 else "+NSR03")
            struct.pack_into("<III", p, 184, 1, PART_START, partition_length)
            entity(p, 196, "*kvxdisc seeds")
            seal(p, 5, s, 512)
            s, n = s + 1, n + 1
            if with_lvd:
                p = self.sector(s)
                struct.pack_into("<I", p, 16, n)
                charspec(p, 20)
                dstring(p, 84, 128, "SEED")
                struct.pack_into("<I", p, 212, SECTOR)
                entity(p, 216, "*OSTA UDF Compliant", self.rev)
                struct.pack_into("<IIH", p, 248, SECTOR, 0, 0)
                struct.pack_into("<II", p, 264, 6, 1)
                entity(p, 272, "*kvxdisc seeds")
                struct.pack_into("<II", p, 432, 2 * SECTOR, INTEGRITY)
                struct.pack_into("<BBHH", p, 440, 1, 6, 1, 0)
                seal(p, 6, s, 446)
                s, n = s + 1, n + 1
            p = self.sector(s)
            struct.pack_into("<I", p, 16, n)
            seal(p, 7, s, 24)
            seal(self.sector(s + 1), 8, s + 1, 512)
        p = self.sector(INTEGRITY)
        timestamp(p, 16)
        struct.pack_into("<I", p, 28, 1)
        struct.pack_into("<Q", p, 40, self.unique)
        struct.pack_into("<IIII", p, 72, 1, 46, 0, partition_length)
        entity(p, 88, "*kvxdisc seeds")
        struct.pack_into("<IIHHH", p, 120, 1, 1, self.rev, self.rev, self.rev)
        seal(p, 9, INTEGRITY, 88 + 46)
        seal(self.sector(INTEGRITY + 1), 8, INTEGRITY + 1, 512)
        for lba, wanted in ((ANCHOR, anchors[0]), (last, anchors[1])):
            if wanted:
                p = self.sector(lba)
                struct.pack_into("<IIII", p, 16, 16 * SECTOR, MAIN_VDS, 16 * SECTOR, RESERVE_VDS)
                seal(p, 2, lba, 512)
        p = self.sector(PART_START)
        timestamp(p, 16)
        struct.pack_into("<HHIIII", p, 28, 3, 3, 1, 1, 0, 0)
        charspec(p, 48)
        dstring(p, 112, 128, "SEED")
        charspec(p, 240)
        dstring(p, 304, 32, "SEED")
        struct.pack_into("<IIH", p, 400, SECTOR, root_block, 0)
        entity(p, 416, "*OSTA UDF Compliant", self.rev)
        seal(p, 256, 0, 512)
        seal(self.sector(PART_START + 1), 8, 1, 512)
        return self.sectors


class Tree:
    """Lays out a tree of {name: bytes | dict} as one volume; per-node choices by path."""

    def __init__(self, vol, extended=False, embed=lambda path, size: False, ad_type=0,
                 split=lambda path: False):
        self.vol, self.extended, self.embed, self.ad_type, self.split = vol, extended, embed, ad_type, split

    def lay(self, node, path, parent_block, own_block=None):
        vol = self.vol
        block = own_block if own_block is not None else vol.block()
        if isinstance(node, dict):
            children = []
            for name, child in node.items():
                child_block = self.lay(child, path + "/" + name, block)
                children.append((name, child_block, isinstance(child, dict)))
            probe = vol.directory_data(parent_block, children, 0)
            if self.embed(path, len(probe)):
                data = vol.directory_data(parent_block, children, block)
                vol.entry(block, parent_block, True, len(data), embedded=data, extended=self.extended)
            else:
                first = vol.block((len(probe) + SECTOR - 1) // SECTOR)
                data = vol.directory_data(parent_block, children, first)
                vol.put_data(first, data)
                vol.entry(block, parent_block, True, len(data), [(first, len(data))],
                          extended=self.extended, ad_type=self.ad_type)
        else:
            data = node
            if self.embed(path, len(data)):
                vol.entry(block, parent_block, False, len(data), embedded=data, extended=self.extended)
            elif not data:
                vol.entry(block, parent_block, False, 0, extended=self.extended, ad_type=self.ad_type)
            else:
                sectors = (len(data) + SECTOR - 1) // SECTOR
                first = vol.block(sectors)
                vol.put_data(first, data)
                if self.split(path) and sectors > 1:
                    # Two extents, the second one before the first on the disc.
                    cut = SECTOR * (sectors // 2)
                    second = vol.block(sectors - sectors // 2)
                    vol.put_data(second, data[cut:])
                    extents = [(first, cut), (second, len(data) - cut)]
                else:
                    extents = [(first, len(data))]
                vol.entry(block, parent_block, False, len(data), extents, extended=self.extended,
                          ad_type=self.ad_type)
        return block

    def volume(self, tree, **finish):
        root = self.vol.block()
        self.lay(tree, "", root, own_block=root)
        return self.vol.finish(root, **finish)


# File contents do not matter to the listing, and zero sectors cost nothing in the record form.
def pattern(seed, size):
    return bytes(size)


def deep(levels, leaf):
    node = leaf
    for k in reversed(range(levels)):
        node = {"D%d" % k: node, "f%d.txt" % k: pattern(k, 40 + k)}
    return node


def seeds():
    tree = {
        "VIDEO_TS": {"VIDEO_TS.IFO": pattern(1, 3000), "VTS_01_1.VOB": pattern(2, 5000)},
        "a": deep(6, {"leaf.bin": pattern(3, 777), "empty": b""}),
        "readme.txt": pattern(4, 100),
    }
    out = {}
    out["nested-fe-short"] = Tree(Volume()).volume(tree)
    out["nested-fe-long"] = Tree(Volume(), ad_type=1).volume(tree)
    out["nested-fe-ext-split"] = Tree(Volume(), ad_type=2, split=lambda p: p.endswith(".VOB")).volume(tree)
    out["nested-efe-long"] = Tree(Volume(0x0201), extended=True, ad_type=1).volume(tree)
    out["embedded-fe"] = Tree(Volume(), embed=lambda p, n: n <= 1000).volume(tree)
    out["embedded-efe"] = Tree(Volume(0x0250), extended=True, embed=lambda p, n: n <= 1000).volume(tree)
    out["anchor-at-end-reserve-lvd"] = Tree(Volume()).volume(tree, anchors=(False, True), main_lvd=False)

    # Shared extents: many directory descriptors naming one directory's entry, a directory that
    # names itself and its parent, and two entries over one data extent.
    vol = Volume()
    root = vol.block()
    shared = vol.block()
    self_dir = vol.block()
    twin_a, twin_b = vol.block(), vol.block()
    data = vol.block(2)
    vol.put_data(data, pattern(5, 4000))
    vol.entry(twin_a, root, False, 4000, [(data, 4000)])
    vol.entry(twin_b, root, False, 4000, [(data, 4000)])
    inner = vol.block()
    inner_data = vol.block()
    dd = vol.directory_data(shared, [("x.dat", twin_a, False)], inner_data)
    vol.put_data(inner_data, dd)
    vol.entry(inner, shared, True, len(dd), [(inner_data, len(dd))])
    shared_data = vol.block()
    dd = vol.directory_data(root, [("inner", inner, True), ("again", shared, True)], shared_data)
    vol.put_data(shared_data, dd)
    vol.entry(shared, root, True, len(dd), [(shared_data, len(dd))])
    self_data = vol.block()
    dd = vol.directory_data(root, [("me", self_dir, True), ("up", root, True), ("y.dat", twin_b, False)],
                            self_data)
    vol.put_data(self_data, dd)
    vol.entry(self_dir, root, True, len(dd), [(self_data, len(dd))])
    root_data = vol.block()
    children = [("s%02d" % k, shared, True) for k in range(25)]
    children += [("self", self_dir, True), ("a.dat", twin_a, False), ("b.dat", twin_b, False)]
    dd = vol.directory_data(root, children, root_data)
    vol.put_data(root_data, dd)
    vol.entry(root, root, True, len(dd), [(root_data, len(dd))])
    out["shared-extents"] = vol.finish(root)
    return out


def write_sparse(sectors, path):
    with open(path, "wb") as f:
        for lba in sorted(sectors):
            body = bytes(sectors[lba])
            if any(body):
                f.write(struct.pack("<I", lba) + body)


def read_sparse(path):
    raw = open(path, "rb").read()
    out = {}
    for i in range(0, len(raw), 4 + SECTOR):
        (lba,) = struct.unpack_from("<I", raw, i)
        out.setdefault(lba, raw[i + 4:i + 4 + SECTOR].ljust(SECTOR, b"\0"))
    return out


def main(argv):
    if len(argv) == 3 and argv[1] == "build":
        os.makedirs(argv[2], exist_ok=True)
        for name, sectors in seeds().items():
            write_sparse(sectors, os.path.join(argv[2], name))
    elif len(argv) == 4 and argv[1] == "sparse":
        raw = open(argv[2], "rb").read()
        sectors = {i // SECTOR: raw[i:i + SECTOR] for i in range(0, len(raw), SECTOR)}
        last = len(sectors) - 1
        # genisoimage repeats the anchor all through its padding: keep those a reader looks at.
        for lba in [n for n, s in sectors.items() if s[:2] == b"\x02\x00" and n not in (ANCHOR, last - 256, last)]:
            del sectors[lba]
        write_sparse(sectors, argv[3])
    elif len(argv) == 4 and argv[1] == "dense":
        sectors = read_sparse(argv[2])
        with open(argv[3], "wb") as f:
            for lba in range(max(sectors) + 1 if sectors else 0):
                f.write(sectors.get(lba, bytes(SECTOR)))
    else:
        sys.exit(__doc__)


if __name__ == "__main__":
    main(sys.argv)
