#!/usr/bin/env bash
# The layering check against a copy of src/ with one forbidden include put in at a time:
# each must fail the check, and the failure must name the file and the two folders. An
# allowed include (app anything, linux another linux folder or the engine, ui core) must pass.
set -u
src="$1"
check="$2"
root="$(mktemp -d)"
trap 'rm -rf "$root"' EXIT
status=0

# The first source file of a folder, and the first header of another (to include).
first() { (cd "$src" && find "$1" -maxdepth 1 -name "$2" | sort | head -n1); }

# from-folder  included-folder  expected (fail|pass)
cases=(
  "core linux/x11 fail"
  "core ui fail"
  "core app fail"
  "linux/http ui fail"
  "linux/dbus app fail"
  "ui linux/dbus fail"
  "ui app fail"
  "engine core fail"
  "engine linux/http fail"
  "core engine fail"
  "ui engine fail"
  "linux/http engine pass"
  "app engine pass"
  "app linux/wayland pass"
  "linux/atspi linux/wayland pass"
  "ui core pass"
)
for case in "${cases[@]}"; do
  read -r from to expect <<<"$case"
  file="$(first "$from" '*.cpp')"
  header="$(first "$to" '*.h')"
  if [ -z "$file" ] || [ -z "$header" ]; then
    echo "FAIL [$case]: no .cpp in src/$from or no .h in src/$to"; status=1; continue
  fi
  copy="$root/$from-$to"
  rm -rf "$copy"; mkdir -p "$copy"; cp -r "$src/." "$copy/"
  printf '#include "%s"\n' "$header" >>"$copy/$file"
  out="$(cmake -DMURMURLY_SOURCE="$copy" -P "$check" 2>&1)"; rc=$?
  if [ "$expect" = fail ]; then
    if [ $rc -eq 0 ]; then
      echo "FAIL [$case]: src/$file including \"$header\" passed the check"; status=1
    elif ! grep -qF "src/$file: includes \"$header\": $from may not include $to" <<<"$out"; then
      echo "FAIL [$case]: the failure does not name the include:"; echo "$out"; status=1
    fi
  elif [ $rc -ne 0 ]; then
    echo "FAIL [$case]: an allowed include failed the check:"; echo "$out"; status=1
  fi
done
# A file outside the layer folders is named too.
copy="$root/stray"; mkdir -p "$copy"; cp -r "$src/." "$copy/"; mkdir -p "$copy/platform"
printf '#pragma once\n' >"$copy/platform/stray.h"
out="$(cmake -DMURMURLY_SOURCE="$copy" -P "$check" 2>&1)" &&
  { echo "FAIL: a file outside the layer folders passed"; status=1; }
grep -qF "src/platform/stray.h: lies in no layer folder" <<<"$out" ||
  { echo "FAIL: the stray file is not named:"; echo "$out"; status=1; }
[ $status -eq 0 ] && echo "ok"
exit $status
