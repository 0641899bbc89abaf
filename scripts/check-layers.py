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
    a cycle),
  - modules of one layer form a ring: a module is a header and its source,
    and an include of b.h from a.h or a.cpp makes a use b; a ring of them
    can only be built, tested and understood as a whole, so it is reported
    with its modules and one way round it,
  - a class outside the error modules (ROOT_MODULES) derives straight from a
    standard exception: every failure of the program derives from the root
    there, which tells its wire class, exit code and whether it means damage,
    so that the server, the command frame and the recovery never have to
    guess at a bare standard exception.

    scripts/check-layers.py [ROOT]     ROOT defaults to the repository
"""

import re
import sys
from pathlib import Path

INCLUDE = re.compile(r'^\s*#\s*include\s+"([^"]+)"', re.M)
KEYWORDS = ("USES", "SOURCES")
# The top layer of the foundation, whose headers the binding modules may use.
FOUNDATION = "vesk_app"
# The modules that define the program's exception root and its standard-based
# families; only they may name a standard exception as a base.
ROOT_MODULES = ("src/vesk/helpers/exception", "src/vesk/helpers/errors")
STD_EXCEPTIONS = ("exception", "runtime_error", "logic_error", "invalid_argument", "out_of_range",
                  "domain_error", "range_error", "overflow_error", "underflow_error", "length_error",
                  "bad_alloc", "system_error")
# "class X : public std::runtime_error" or "struct X final : Y, std::exception {".
STD_BASE = re.compile(r"\b(?:class|struct)\s+(\w+)(?:\s+final)?\s*:(?!:)([^;{]*)\{")
STD_NAME = re.compile(r"\bstd::(" + "|".join(STD_EXCEPTIONS) + r")\b")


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


def rings(uses):
    """The strongly connected sets of more than one module in uses ({module: {module}})."""
    index, low, stack, on_stack, found = {}, {}, [], set(), []
    for start in sorted(uses):
        if start in index:
            continue
        index[start] = low[start] = len(index)
        stack.append(start)
        on_stack.add(start)
        work = [(start, iter(sorted(uses.get(start, ()))))]
        while work:  # Tarjan's walk without recursion: rings can be deep
            node, todo = work[-1]
            step = next(todo, None)
            if step is not None:
                if step not in index:
                    index[step] = low[step] = len(index)
                    stack.append(step)
                    on_stack.add(step)
                    work.append((step, iter(sorted(uses.get(step, ())))))
                elif step in on_stack:
                    low[node] = min(low[node], index[step])
                continue
            work.pop()
            if work:
                low[work[-1][0]] = min(low[work[-1][0]], low[node])
            if low[node] == index[node]:
                ring = set()
                while True:
                    m = stack.pop()
                    on_stack.discard(m)
                    ring.add(m)
                    if m == node:
                        break
                if len(ring) > 1:
                    found.append(sorted(ring))
    return sorted(found)


def way_round(uses, ring):
    """A shortest path from the ring's first module back to it, inside the ring."""
    first, members = ring[0], set(ring)
    came_from, frontier = {first: None}, [first]
    while frontier:
        nxt = []
        for m in frontier:
            for u in sorted(uses.get(m, ())):
                if u == first:
                    path = [m]
                    while came_from[path[-1]] is not None:
                        path.append(came_from[path[-1]])
                    return list(reversed(path)) + [first]
                if u in members and u not in came_from:
                    came_from[u] = m
                    nxt.append(u)
        frontier = nxt
    return ring  # not reached: a ring always leads back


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

    def module_of(rel):  # "src/vesk/helpers/fs.cpp" -> "vesk/helpers/fs"
        return rel[len("src/"):].rsplit(".", 1)[0]

    uses = {}  # module -> modules of its own layer it includes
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
            elif used == layer and module_of(target) != module_of(rel):
                uses.setdefault(module_of(rel), set()).add(module_of(target))
    for path in files:
        rel = path.relative_to(root).as_posix()
        if rel.rsplit(".", 1)[0] in ROOT_MODULES:
            continue
        text = re.sub(r"//[^\n]*", "", path.read_text(errors="replace"))
        for m in STD_BASE.finditer(text):
            base = STD_NAME.search(m.group(2))
            if base:
                line = text.count("\n", 0, m.start()) + 1
                errors.append(f"{rel}:{line}: {m.group(1)} derives from std::{base.group(1)}: derive it from one"
                              " of the program's failures (vesk/helpers/errors.h) instead")
    for ring in rings(uses):
        layer = layer_of("src/" + ring[0] + ".cpp")
        errors.append(f"a ring of {len(ring)} modules in layer {layer}: {' '.join(ring)}"
                      f" (one way round: {' -> '.join(way_round(uses, ring))})")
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
