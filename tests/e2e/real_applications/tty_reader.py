"""Runs in a terminal: puts its tty in raw mode, so Return, ^C and ESC arrive as bytes
instead of acting, writes every byte it receives to the file named first, and echoes the
printable ones so the terminal shows them (and its cursor follows)."""
import os
import sys
import termios
import tty

fd = sys.stdin.fileno()
tty.setraw(fd)
with open(sys.argv[1], "ab", buffering=0) as out:
    out.write(b"")
    os.write(sys.stdout.fileno(), b"ready> ")
    with open(sys.argv[1] + ".ready", "w"):
        pass
    while True:
        data = os.read(fd, 4096)
        if not data:
            break
        out.write(data)
        os.write(sys.stdout.fileno(), bytes(b for b in data if b >= 0x20 and b != 0x7F))
