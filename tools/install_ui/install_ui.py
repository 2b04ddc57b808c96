#!/usr/bin/python3
"""Reference install UI for the simulated board, shipped as install_UI.exe in customer.tar.

    install_UI.exe /tmp/progress

Reads the progress pipe named by its only argument and draws on the console: a bar for
bmaptool's "PROGRESS n" lines, bmaptool's "MSG text" lines as they are, and a failure banner
for BURN_FAIL. It ends when the installer closes its standard input (the installer ended).
"""

import os
import select
import sys

WIDTH = 40
PREFIX = "\033[1;36m[install UI]\033[m "


def draw(text):
    os.write(1, (PREFIX + text + "\r\n").encode())


def bar(percent):
    percent = max(0, min(100, percent))
    done = WIDTH * percent // 100
    return "[" + "#" * done + "." * (WIDTH - done) + f"] {percent:3d}%"


class Screen:
    """What is shown: the bar is redrawn only when it moves by a tenth or reaches 100%."""

    def __init__(self):
        self.shown = -1

    def show(self, line):
        word, _, rest = line.partition(" ")
        if word == "PROGRESS" and rest.strip().lstrip("-").isdigit():
            percent = int(rest)
            if percent // 10 > self.shown // 10 or (percent == 100 and self.shown != 100):
                self.shown = percent
                draw("writing the image " + bar(percent))
                if percent == 100:
                    draw("image written, finishing the install")
        elif word == "MSG":
            draw(rest)
        elif line == "BURN_FAIL":
            draw("\033[1;41;37m  INSTALL FAILED - do not power off, keep the USB stick  \033[m")
        elif line:
            draw("? " + line)


def main(argv):
    if len(argv) != 2:
        sys.stderr.write("usage: install_UI.exe PIPE\n")
        return 2
    pipe = os.open(argv[1], os.O_RDONLY | os.O_NONBLOCK)
    # Our own writer keeps the pipe from reading as ended between two writers.
    keeper = os.open(argv[1], os.O_WRONLY | os.O_NONBLOCK)
    screen = Screen()
    draw("installing - " + bar(0))
    pending = b""
    watched = [pipe, 0]
    while True:
        ready, _, _ = select.select(watched, [], [])
        if pipe in ready:
            try:
                pending += os.read(pipe, 4096)
            except BlockingIOError:
                pass
            *lines, pending = pending.split(b"\n")
            for line in lines:
                screen.show(line.decode(errors="replace").strip())
        if 0 in ready and not os.read(0, 4096):
            break  # the installer has ended
    os.close(keeper)
    os.close(pipe)
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv))
