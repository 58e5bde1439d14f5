#!/usr/bin/env python3
"""Includes in src/ run downward through the layers of docs/layers.md: every
source file has a layer, and an include of a higher layer is either listed
there as an exception or an error. The kernels headers of the physics
modules, and everything they reach, include only the standard library, other
kernels headers and layer 0."""
import argparse
import fnmatch
import os
import re
import sys
import tempfile
import unittest

ARGS = None
INCLUDE = re.compile(r'^\s*#\s*include\s+"([^"]+)"', re.M)
SYSTEM_INCLUDE = re.compile(r'^\s*#\s*include\s+<([^>]+)>', re.M)
# what a kernel may take from outside the project: the C++ standard library
# and the compiler's vector intrinsics
STANDARD = {
    "algorithm", "array", "cassert", "cfloat", "climits", "cmath", "cstddef", "cstdint", "cstdio", "cstdlib", "cstring",
    "limits", "numeric", "type_traits", "utility", "immintrin.h", "emmintrin.h", "xmmintrin.h",
}


def table_after(text, heading):
    """Rows (lists of cells) of the first table after the heading (none
    without the heading)."""
    if heading not in text:
        return []
    part = text.split(heading, 1)[1]
    rows = []
    for line in part.splitlines():
        if line.startswith("|"):
            cells = [c.strip() for c in line.strip().strip("|").split("|")]
            if not all(re.fullmatch(r"-*", c) for c in cells):
                rows.append(cells)
        elif rows:
            break
    return rows[1:]  # without the header row


def read_map(text):
    """(patterns: [(pattern, layer)], exceptions: {(file, included)})."""
    patterns = []
    for layer, _, files in table_after(text, "## Layers"):
        patterns += [(p, int(layer)) for p in re.findall(r"`([^`]+)`", files)]
    exceptions = set()
    for row in table_after(text, "## Upward includes"):
        exceptions.add((row[0].strip("`"), row[1].strip("`")))
    return patterns, exceptions


def layer_of(path, patterns):
    """Layer of a path relative to src/, by the most specific pattern."""
    best, rank = None, -1
    stem = os.path.splitext(path)[0]
    for pat, layer in patterns:
        if pat.endswith("/"):
            r, hit = 0, path.startswith(pat)
        elif pat.endswith(".*"):
            r, hit = 1, stem == pat[:-2]
        else:
            r, hit = 2, path == pat
        if hit and r > rank:
            best, rank = layer, r
    return best


def read_kernels(text):
    """The patterns of the kernels table."""
    if "## Kernels" not in text:
        return []
    return [p for row in table_after(text, "## Kernels") for p in re.findall(r"`([^`]+)`", row[0])]


def includes(src, path):
    """(project includes, system includes) of a file relative to src/."""
    with open(os.path.join(src, path), errors="replace") as f:
        text = f.read()
    return ([i for i in INCLUDE.findall(text) if os.path.exists(os.path.join(src, i))], SYSTEM_INCLUDE.findall(text))


def kernel_problems(src, map_text):
    """What a kernels header reaches beyond the standard library, other kernels
    headers and layer 0, with the chain of includes that reaches it."""
    patterns, _ = read_map(map_text)
    kernels = read_kernels(map_text)
    is_kernel = lambda p: any(fnmatch.fnmatch(p, k) for k in kernels)
    out = []
    for root, _, files in os.walk(src):
        for name in sorted(files):
            path = os.path.relpath(os.path.join(root, name), src)
            if not is_kernel(path):
                continue
            seen, todo = {path}, [(path, [path])]
            while todo:
                f, chain = todo.pop()
                local, system = includes(src, f)
                for h in system:
                    if h not in STANDARD:
                        out.append(f"{' -> '.join(chain)} includes <{h}>")
                for inc in local:
                    if not (is_kernel(inc) or layer_of(inc, patterns) == 0):
                        out.append(f"{' -> '.join(chain)} includes {inc} (layer {layer_of(inc, patterns)})")
                    elif inc not in seen:
                        seen.add(inc)
                        todo.append((inc, chain + [inc]))
    return sorted(set(out))


def problems(src, map_text):
    patterns, exceptions = read_map(map_text)
    out = []
    for root, _, files in os.walk(src):
        for name in sorted(files):
            if not name.endswith((".h", ".cc")):
                continue
            path = os.path.relpath(os.path.join(root, name), src)
            mine = layer_of(path, patterns)
            if mine is None:
                out.append(f"{path}: no layer in the map")
                continue
            with open(os.path.join(src, path), errors="replace") as f:
                for inc in INCLUDE.findall(f.read()):
                    if not os.path.exists(os.path.join(src, inc)):
                        continue  # a header of a library or of the build
                    theirs = layer_of(inc, patterns)
                    if theirs is not None and theirs > mine and (path, inc) not in exceptions:
                        out.append(f"{path} (layer {mine}) includes {inc} (layer {theirs})")
    return out


class LayersTest(unittest.TestCase):
    def test_includes_of_src_run_downward(self):
        with open(ARGS.map) as f:
            found = problems(ARGS.src, f.read())
        self.assertEqual(found, [], "\n".join(found))

    def test_kernels_reach_only_the_standard_library_and_the_base_headers(self):
        with open(ARGS.map) as f:
            text = f.read()
        self.assertTrue(read_kernels(text), "the map has no kernels table")
        found = kernel_problems(ARGS.src, text)
        self.assertEqual(found, [], "\n".join(found))

    def test_kernel_check_follows_includes_to_what_they_reach(self):
        text = """## Layers
| layer | what | files |
|---|---|---|
| 0 | base | `a/base.h`, `a/base_mpi.h` |
| 1 | low | `a/` |

## Kernels
| kernels |
|---|
| `k/*_kernels.h` |
"""
        files = {
            "a/base.h": "#include <cmath>\n",
            "a/base_mpi.h": "#include <mpi.h>\n",
            "a/record.h": "",
            "k/good_kernels.h": '#include <algorithm>\n#include "a/base.h"\n#include "k/other_kernels.h"\n',
            "k/other_kernels.h": "#include <immintrin.h>\n",
            "k/mpi_kernels.h": '#include "a/base_mpi.h"\n',
            "k/record_kernels.h": '#include "a/record.h"\n#include <vector>\n',
        }
        with tempfile.TemporaryDirectory() as d:
            for name, body in files.items():
                os.makedirs(os.path.join(d, os.path.dirname(name)), exist_ok=True)
                with open(os.path.join(d, name), "w") as f:
                    f.write(body)
            self.assertEqual(kernel_problems(d, text), [
                "k/mpi_kernels.h -> a/base_mpi.h includes <mpi.h>",
                "k/record_kernels.h includes <vector>",
                "k/record_kernels.h includes a/record.h (layer 1)",
            ])

    def test_check_finds_upward_includes_and_unplaced_files(self):
        text = """## Layers
| layer | what | files |
|---|---|---|
| 0 | base | `a/base.h` |
| 1 | low | `a/` |
| 2 | high | `b/`, `a/top.*` |

## Upward includes
| file | includes | why |
|---|---|---|
| `a/allowed.cc` | `b/high.h` | listed |
"""
        files = {
            "a/base.h": '#include "a/low.h"\n',          # 0 -> 1: upward
            "a/low.h": '#include "a/base.h"\n#include <vector>\n#include "hdf5.h"\n',
            "a/top.cc": '#include "b/high.h"\n',          # 2 -> 2
            "a/allowed.cc": '#include "b/high.h"\n',      # listed
            "a/wrong.cc": '  #  include "a/top.h"\n',     # 1 -> 2 through the file row
            "a/top.h": "",
            "b/high.h": '#include "a/low.h"\n',
            "c/lost.cc": "",
        }
        with tempfile.TemporaryDirectory() as d:
            for name, body in files.items():
                os.makedirs(os.path.join(d, os.path.dirname(name)), exist_ok=True)
                with open(os.path.join(d, name), "w") as f:
                    f.write(body)
            self.assertEqual(sorted(problems(d, text)), [
                "a/base.h (layer 0) includes a/low.h (layer 1)",
                "a/wrong.cc (layer 1) includes a/top.h (layer 2)",
                "c/lost.cc: no layer in the map",
            ])


if __name__ == "__main__":
    ap = argparse.ArgumentParser()
    ap.add_argument("--src", required=True)
    ap.add_argument("--map", required=True)
    ARGS, rest = ap.parse_known_args()
    unittest.main(argv=[sys.argv[0]] + rest, verbosity=2)
