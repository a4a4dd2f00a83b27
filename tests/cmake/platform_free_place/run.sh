#!/usr/bin/env bash
# Configures the small project from under folders named x11, atspi and dbus: the platform
# check passes for a platform-free target and still refuses one that links X11; the window
# check passes Qt and refuses xcb.
set -u
check="$1"
root="$(mktemp -d)"
trap 'rm -rf "$root"' EXIT
place="$root/x11-atspi/dbus-work/checkout"
mkdir -p "$place/include"
cp "$(dirname "$0")/CMakeLists.txt" "$place/"
cmake -S "$place" -B "$root/qt6-build" -DMURMURLY_CHECK="$check" >"$root/pass.log" 2>&1 ||
  { cat "$root/pass.log"; echo "FAIL: the checkout's own place was taken for a platform library"; exit 1; }
if cmake -S "$place" -B "$root/refused" -DMURMURLY_CHECK="$check" -DEXPECT_REFUSAL=ON >"$root/refuse.log" 2>&1; then
  echo "FAIL: a target linking X11 passed the check"; exit 1
fi
grep -q "leaky must stay platform-free but uses 'X11'" "$root/refuse.log" ||
  { cat "$root/refuse.log"; echo "FAIL: the refusal does not name the library"; exit 1; }
if cmake -S "$place" -B "$root/refused-window" -DMURMURLY_CHECK="$check" -DEXPECT_WINDOW_REFUSAL=ON \
    >"$root/refuse-window.log" 2>&1; then
  echo "FAIL: a window library linking xcb passed the check"; exit 1
fi
grep -q "leaky_window must reach the desktop through the app but uses 'xcb'" "$root/refuse-window.log" ||
  { cat "$root/refuse-window.log"; echo "FAIL: the window refusal does not name the library"; exit 1; }
echo "ok"
