#!/bin/sh
# Compiler launcher of the header checks (cmake/headercheck.cmake): runs the
# compile command it is given with -fsyntax-only, which parses and checks the
# unit but writes no object, then leaves an empty object behind, so that the
# build tool sees the check done and repeats it only when the header or
# something it includes changes (the compiler still writes the dependencies).
out=
prev=
for arg in "$@"; do
  if [ "$prev" = "-o" ]; then out=$arg; fi
  prev=$arg
done
"$@" -fsyntax-only || exit
if [ -n "$out" ]; then : >"$out"; fi
