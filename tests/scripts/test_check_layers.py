#!/usr/bin/env python3
"""scripts/check-layers.py passes on the tree as it is and fails on each kind
of include that breaks the layers, and on each ring of modules, planted in a
copy of the tree."""

import shutil
import subprocess
import sys
import tempfile
import unittest
from pathlib import Path

ROOT = Path(__file__).resolve().parent.parent.parent
SCRIPT = ROOT / "scripts" / "check-layers.py"


def run_check(root):
    return subprocess.run([sys.executable, str(SCRIPT), str(root)], capture_output=True, text=True)


def plant_include(root, file, header):
    path = root / file
    path.write_text(f'#include "{header}"\n' + path.read_text())


class CheckLayers(unittest.TestCase):
    def copy_of_tree(self):
        """What the check reads (CMakeLists.txt and src/), copied to a scratch directory."""
        tmp = Path(tempfile.mkdtemp(prefix="vesk-layers-"))
        self.addCleanup(shutil.rmtree, tmp)
        shutil.copy(ROOT / "CMakeLists.txt", tmp / "CMakeLists.txt")
        shutil.copytree(ROOT / "src", tmp / "src")
        return tmp

    def test_the_tree_keeps_its_layers(self):
        r = run_check(ROOT)
        self.assertEqual(r.returncode, 0, r.stderr)

    def test_includes_that_break_the_layers_fail(self):
        cases = [
            # (what, file, header, words the report has)
            ("upward from a source", "src/vesk/helpers/textfmt.cpp", "vesk/archive.h",
             ["src/vesk/helpers/textfmt.cpp (vesk_core)", "vesk/archive.h (vesk_engine)"]),
            ("from the core into logging", "src/vesk/helpers/errors.cpp", "vesk/logger.h",
             ["src/vesk/helpers/errors.cpp (vesk_core)", "vesk/logger.h (vesk_log)"]),
            ("from the core into the system", "src/vesk/helpers/text.cpp", "vesk/platform/posix.h",
             ["src/vesk/helpers/text.cpp (vesk_core)", "vesk/platform/posix.h (vesk_os)"]),
            ("upward from a header", "src/vesk/item.h", "vesk/repository.h",
             ["src/vesk/item.h (vesk_crypto)", "vesk/repository.h (vesk_repository)"]),
            ("into the command line", "src/vesk/manifest.cpp", "vesk/helpers/argparse.h",
             ["src/vesk/manifest.cpp (vesk_engine)", "(vesk_cli)"]),
            ("beside, into a layer not used", "src/veskstore/store.cpp", "veskhash/hashtable.h",
             ["src/veskstore/store.cpp (veskstore)", "veskhash/hashtable.h (veskhash)"]),
            ("from the self-test into the engine", "src/vesk/testsuite/selftest.cpp", "vesk/cache.h",
             ["(vesk_selftest)", "vesk/cache.h (vesk_engine)"]),
        ]
        for what, file, header, words in cases:
            with self.subTest(what):
                tmp = self.copy_of_tree()
                plant_include(tmp, file, header)
                r = run_check(tmp)
                self.assertEqual(r.returncode, 1, r.stderr)
                for w in words:
                    self.assertIn(w, r.stderr)

    def test_a_layer_may_use_what_its_layers_use(self):
        tmp = self.copy_of_tree()
        # The command line uses the engine, which uses the repository, which uses the hash index.
        plant_include(tmp, "src/vesk/archiver/list_cmd.cpp", "veskhash/hashtable.h")
        r = run_check(tmp)
        self.assertEqual(r.returncode, 0, r.stderr)

    def test_rings_of_modules_in_a_layer_fail(self):
        cases = [
            # (what, file, header planted, what the report has)
            ("two modules, from a source", "src/vesk/helpers/textfmt.cpp", "vesk/helpers/errors.h",
             ["a ring of 2 modules in layer vesk_core: vesk/helpers/errors vesk/helpers/textfmt (",
              "one way round: vesk/helpers/errors -> vesk/helpers/textfmt -> vesk/helpers/errors"]),
            ("three modules, from a header", "src/vesk/helpers/fdio.h", "vesk/workerpool.h",
             ["a ring of 3 modules in layer vesk_os: vesk/helpers/fdio vesk/helpers/threads vesk/workerpool (",
              "one way round: vesk/helpers/fdio -> vesk/workerpool -> vesk/helpers/threads -> vesk/helpers/fdio"]),
            # Every back end uses the contract and the store reaches them all
            # through the registry: the whole family is one ring again.
            ("the back-end contract and the store", "src/veskstore/backend.cpp", "veskstore/store.h",
             ["a ring of 12 modules in layer veskstore: veskstore/backend veskstore/backends/curllib ",
              " veskstore/registry veskstore/store (",
              "one way round: veskstore/backend -> veskstore/store -> veskstore/backend"]),
        ]
        for what, file, header, words in cases:
            with self.subTest(what):
                tmp = self.copy_of_tree()
                plant_include(tmp, file, header)
                r = run_check(tmp)
                self.assertEqual(r.returncode, 1, r.stderr)
                for w in words:
                    self.assertIn(w, r.stderr)
                self.assertIn("layer check: 1 problem(s)", r.stderr)

    def test_each_ring_is_reported(self):
        tmp = self.copy_of_tree()
        plant_include(tmp, "src/vesk/helpers/textfmt.cpp", "vesk/helpers/errors.h")
        plant_include(tmp, "src/vesk/helpers/fdio.h", "vesk/workerpool.h")
        r = run_check(tmp)
        self.assertEqual(r.returncode, 1, r.stderr)
        rings = [line for line in r.stderr.splitlines() if line.startswith("a ring of ")]
        self.assertEqual(len(rings), 2, r.stderr)
        self.assertIn("layer vesk_core", rings[0])
        self.assertIn("layer vesk_os", rings[1])

    def test_includes_in_a_layer_without_a_way_back_pass(self):
        tmp = self.copy_of_tree()
        # Within a layer without a way back, and downwards: no ring.
        plant_include(tmp, "src/vesk/helpers/progress.cpp", "vesk/helpers/sysinfo.h")
        plant_include(tmp, "src/vesk/helpers/fs.h", "vesk/logger.h")
        r = run_check(tmp)
        self.assertEqual(r.returncode, 0, r.stderr)

    def test_a_failure_outside_the_error_modules_needs_the_root(self):
        cases = [
            # (what, text planted, what the report has; None: passes)
            ("a standard base", "class Stray : public std::runtime_error {\n  using runtime_error::runtime_error;\n};\n",
             "src/vesk/cache.h:1: Stray derives from std::runtime_error"),
            ("one of two bases", "struct Twice final : Other, std::exception {};\n",
             "src/vesk/cache.h:1: Twice derives from std::exception"),
            ("the program's own family", "class Fine : public Error {\n  using Error::Error;\n};\n", None),
            ("a standard base in a comment", "// class Said : public std::exception {};\n", None),
        ]
        for what, planted, words in cases:
            with self.subTest(what):
                tmp = self.copy_of_tree()
                header = tmp / "src/vesk/cache.h"
                header.write_text(planted + header.read_text())
                r = run_check(tmp)
                if words is None:
                    self.assertEqual(r.returncode, 0, r.stderr)
                else:
                    self.assertEqual(r.returncode, 1, r.stderr)
                    self.assertIn(words, r.stderr)

    def test_a_module_outside_every_layer_fails(self):
        tmp = self.copy_of_tree()
        (tmp / "src/vesk/helpers/stray.cpp").write_text('#include "vesk/helpers/textfmt.h"\n')
        r = run_check(tmp)
        self.assertEqual(r.returncode, 1)
        self.assertIn("src/vesk/helpers/stray.cpp belongs to no layer", r.stderr)

    def test_a_layer_that_uses_a_later_one_fails(self):
        tmp = self.copy_of_tree()
        cmake = tmp / "CMakeLists.txt"
        text = cmake.read_text()
        self.assertIn("vesk_layer(vesk_crypto USES vesk_os ", text)
        cmake.write_text(text.replace("vesk_layer(vesk_crypto USES vesk_os ", "vesk_layer(vesk_crypto USES vesk_engine "))
        r = run_check(tmp)
        self.assertEqual(r.returncode, 1)
        self.assertIn("layer vesk_crypto uses vesk_engine, which is not a layer below it", r.stderr)


if __name__ == "__main__":
    unittest.main()
