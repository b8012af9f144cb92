#!/usr/bin/env bash
# Plants an upward include in a copy of the sources: the layer check must fail
# and name it.
set -u
root=$1
t=$(mktemp -d)
trap 'rm -rf "$t"' EXIT
cp -r "$root/src" "$t/"
echo '#include "app/VelProgrammerDlg.h"' >>"$t/src/firmware/HexText.cpp"
if out=$("$root/scripts/check-layers" "$t" 2>&1); then
  echo "the layer check passed a firmware file that includes the dialog"
  exit 1
fi
echo "$out"
grep -q 'src/firmware/HexText.cpp:[0-9]*: firmware may not include "app/VelProgrammerDlg.h"' <<<"$out"
