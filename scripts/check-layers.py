#!/usr/bin/env python3
"""Holds every #include under src/ to the layers of CMakeLists.txt.

The layers are the vesk_layer() calls of CMakeLists.txt, lowest first: a layer
may use the layers it names and whatever those use. A header belongs to the
layer of its source file (same path, ".cpp"); the sources of add_executable()
are the program itself and may use every layer; the sources of
vesk_binding_module() (the FUSE binding modules, loaded at run time) may use
the headers of the foundation only (FOUNDATION and the layers below it). The
check fails when

  - a file includes a header of a layer its own layer does not use (a higher
    layer, or one beside it),
  - a file under src/ belongs to no layer, or to two,
  - a layer uses one that is not defined before it (the libraries would form
    a cycle).

    scripts/check-layers.py [ROOT]     ROOT defaults to the repository
"""

import re
import sys
from pathlib import Path

INCLUDE = re.compile(r'^\s*#\s*include\s+"([^"]+)"', re.M)
KEYWORDS = ("USES", "SOURCES")
# The top layer of the foundation, whose headers the binding modules may use.
FOUNDATION = "vesk_app"


def cmake_calls(text, command):
    """The argument lists of every call of command, comments removed."""
    text = re.sub(r"#[^\n]*", "", text)
    for m in re.finditer(r"(?<![\w(])" + re.escape(command) + r"\s*\(([^)]*)\)", text):
        yield m.group(1).split()


def read_layers(root):
    """(layers in order {name: {"uses": [...], "sources": [...]}}, program sources, errors)."""
    text = (root / "CMakeLists.txt").read_text()
    layers, errors = {}, []
    for args in cmake_calls(text, "vesk_layer"):
        if not args or args[0] == "name":  # the function's own definition
            continue
        name, lists, key = args[0], {k: [] for k in KEYWORDS}, None
        for a in args[1:]:
            if a in KEYWORDS:
                key = a
            elif key is None:
                errors.append(f"layer {name}: {a} comes before USES or SOURCES")
            else:
                lists[key].append(a)
        for used in lists["USES"]:
            if used not in layers:
                errors.append(f"layer {name} uses {used}, which is not a layer below it")
        if name in layers:
            errors.append(f"layer {name} is defined twice")
        layers[name] = {"uses": lists["USES"], "sources": lists["SOURCES"]}
    program = [a for args in cmake_calls(text, "add_executable") for a in args[1:] if a.startswith("src/")]
    modules = [a for args in cmake_calls(text, "vesk_binding_module") for a in args[1:] if a.startswith("src/")]
    return layers, program, modules, errors


def reachable(layers):
    """Each layer with every layer it may use, itself included."""
    out = {}
    for name, layer in layers.items():  # in order: the used ones are done already
        seen = {name}
        for used in layer["uses"]:
            seen |= out.get(used, {used})
        out[name] = seen
    return out


def check(root):
    root = Path(root)
    layers, program, modules, errors = read_layers(root)
    owner = {}
    for name, layer in layers.items():
        for src in layer["sources"]:
            if src in owner:
                errors.append(f"{src} is in layer {owner[src]} and in layer {name}")
            owner[src] = name
    top = "the program"
    for src in program:
        owner.setdefault(src, top)
    binding_modules = "the binding modules"
    for src in modules:
        owner.setdefault(src, binding_modules)
    may_use = reachable(layers)
    may_use[top] = set(layers) | {top}
    may_use[binding_modules] = {binding_modules} | may_use.get(FOUNDATION, set())

    def layer_of(rel):  # rel: path under the repository, "src/..."
        if rel.endswith(".h"):
            rel = rel[:-2] + ".cpp"
        return owner.get(rel)

    files = sorted(p for p in (root / "src").rglob("*") if p.suffix in (".h", ".cpp"))
    for path in files:
        rel = path.relative_to(root).as_posix()
        layer = layer_of(rel)
        if layer is None:
            errors.append(f"{rel} belongs to no layer: list its source under a vesk_layer() of CMakeLists.txt")
            continue
        for inc in INCLUDE.findall(path.read_text(errors="replace")):
            target = "src/" + inc
            if not (root / target).exists():
                continue  # a system or generated header
            used = layer_of(target)
            if used is None:
                continue  # reported for the header itself
            if used not in may_use[layer]:
                errors.append(f"{rel} ({layer}) includes {inc} ({used}), a layer {layer} does not use")
    return errors


def main(argv):
    root = Path(argv[1]) if len(argv) > 1 else Path(__file__).resolve().parent.parent
    errors = check(root)
    for e in errors:
        print(e, file=sys.stderr)
    if errors:
        print(f"layer check: {len(errors)} problem(s)", file=sys.stderr)
        return 1
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv))
