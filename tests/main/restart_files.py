"""The layout of a restart file as the tests see it, written apart from the
engine: the header, the parts of the file with the places of their items, the
seals (the 64-bit checksum that ends each part) and a checksum of the same
construction, so that a test can damage a file, or change it and seal it again
as a writer would have."""
import struct

HEADER = struct.Struct("<8s10iq")  # magic, version, tasks, task, record sizes, timers, time bins, set
SEAL = 8
TREE_NODE, TREE_POINT = 192, 32  # neighbour-tree node and imported point records
M64 = (1 << 64) - 1
P1, P2, P3, P4, P5 = (0x9E3779B185EBCA87, 0xC2B2AE3D27D4EB4F, 0x165667B19E3779F9, 0x85EBCA77C2B2AE63,
                      0x27D4EB2F165667C5)


def _rotl(x, r):
    return ((x << r) | (x >> (64 - r))) & M64


def _round(acc, lane):
    return _rotl((acc + lane * P2) & M64, 31) * P1 & M64


def checksum(data):
    """XXH64 with seed 0."""
    n, i = len(data), 0
    if n >= 32:
        v = [(P1 + P2) & M64, P2, 0, (-P1) & M64]
        words = struct.unpack_from(f"<{n // 32 * 4}Q", data)
        for k in range(0, len(words), 4):
            v = [_round(v[j], words[k + j]) for j in range(4)]
        h = (_rotl(v[0], 1) + _rotl(v[1], 7) + _rotl(v[2], 12) + _rotl(v[3], 18)) & M64
        for lane in v:
            h = ((h ^ _round(0, lane)) * P1 + P4) & M64
        i = n // 32 * 32
    else:
        h = P5
    h = (h + n) & M64
    while i + 8 <= n:
        h = (_rotl(h ^ _round(0, struct.unpack_from("<Q", data, i)[0]), 27) * P1 + P4) & M64
        i += 8
    if i + 4 <= n:
        h = (_rotl(h ^ (struct.unpack_from("<I", data, i)[0] * P1 & M64), 23) * P2 + P3) & M64
        i += 4
    while i < n:
        h = _rotl(h ^ (data[i] * P5 & M64), 11) * P1 & M64
        i += 1
    h ^= h >> 33
    h = h * P2 & M64
    h ^= h >> 29
    h = h * P3 & M64
    return h ^ (h >> 32)


assert checksum(b"") == 0xEF46DB3751D8E999


def layout(data):
    """{item: (offset, length)} of a restart file's bytes, with "seal k" for
    the checksum that ends part k (0: the header)."""
    magic, version, ntask, task, size_all, size_p, size_sphp, size_top, size_rng, size_cpu, timebins, set_id = \
        HEADER.unpack_from(data)
    items, pos = {}, 0

    def take(name, length):
        nonlocal pos
        items[name] = (pos, length)
        pos += length
        return data[items[name][0]: pos]

    def value(name, fmt):
        return struct.unpack(fmt, take(name, struct.calcsize(fmt)))[0]

    take("header", HEADER.size)
    take("seal 0", SEAL)
    take("run data", size_all)
    take("frame", 9 * 8)
    take("MaxPart", 4)
    take("MaxPartSph", 4)
    take("TotNumPart", 8)
    take("TotNumGas", 8)
    take("seal 1", SEAL)
    numpart = value("NumPart", "<i")
    take("particles", numpart * size_p)
    numgas = value("NumGas", "<i")
    take("gas records", numgas * size_sphp)
    take("generator", size_rng)
    take("timers", 3 * size_cpu)
    take("TimeBinSynchronized", 4 * timebins)
    active = [value("NActive hydro", "<i"), value("NActive gravity", "<i")]
    take("GlobalNActive", 16)
    take("active list hydro", 4 * active[0])
    take("active list gravity", 4 * active[1])
    take("next in bin hydro", 4 * numgas)
    take("next in bin gravity", 4 * numpart)
    take("previous in bin hydro", 4 * numgas)
    take("previous in bin gravity", 4 * numpart)
    take("bin counts", 2 * 4 * timebins)
    take("bin heads", 2 * 4 * timebins)
    take("bin tails", 2 * 4 * timebins)
    take("bin star formation", 8 * timebins)
    leaves = value("NTopleaves", "<i")
    nodes = value("NTopnodes", "<i")
    take("seal 2", SEAL)
    take("top nodes", nodes * size_top)
    take("task of leaf", 4 * leaves)
    take("list of leaves", 4 * leaves)
    take("first leaf of task", 4 * ntask)
    take("leaves of task", 4 * ntask)
    take("seal 3", SEAL)
    tree = dict(zip(("tree MaxPart", "tree MaxNodes", "tree NumNodes", "tree FirstNonTopLevelNode", "tree NumPartImported",
                     "tree EndOfTreePoints", "tree Ninsert"), (value(n, "<i") for n in (
                         "tree MaxPart", "tree MaxNodes", "tree NumNodes", "tree FirstNonTopLevelNode", "tree NumPartImported",
                         "tree EndOfTreePoints", "tree Ninsert"))))
    if tree["tree MaxPart"] > 0:
        imported = tree["tree NumPartImported"]
        take("tree nodes", (tree["tree NumNodes"] - nodes) * TREE_NODE)
        take("tree successors", 4 * (tree["tree MaxPart"] + leaves + imported))
        take("tree parents", 4 * (tree["tree MaxPart"] + imported))
        take("tree points", imported * TREE_POINT)
        take("tree top nodes", nodes * TREE_NODE)
        take("tree top leaves", 4 * leaves)
        take("tree top leaf siblings", 4 * leaves)
        take("tree top leaf levels", leaves)
    take("seal 4", SEAL)
    assert pos == len(data), f"the layout ends at {pos}, the file at {len(data)}"
    return items


def reseal(path):
    """Seals every part of the file at path again, as its writer would have."""
    with open(path, "rb") as f:
        data = bytearray(f.read())
    items = layout(data)
    start = 0
    for k in range(5):
        at = items[f"seal {k}"][0]
        struct.pack_into("<Q", data, at, checksum(bytes(data[start:at])))
        start = at + SEAL
    with open(path, "wb") as f:
        f.write(data)


def patch(path, offset, fmt, fn, seal=True):
    """Replaces the value at offset by fn(value); the file is sealed again
    unless seal is False."""
    with open(path, "r+b") as f:
        f.seek(offset)
        v = struct.unpack(fmt, f.read(struct.calcsize(fmt)))[0]
        f.seek(offset)
        f.write(struct.pack(fmt, fn(v)))
    if seal:
        reseal(path)


def where(path, item):
    """(offset, length) of an item of the file at path."""
    with open(path, "rb") as f:
        return layout(f.read())[item]
