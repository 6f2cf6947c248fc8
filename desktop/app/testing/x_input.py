"""The keyboard, the mouse and the camera of the screen tests that drive the
real tarvo_app on a virtual X screen: xdotool and ImageMagick's import."""

import os
import subprocess
import time

# Where the pointer rests between clicks: off the window at 10,10.
PARK = ("1400", "1000")


def xdo(*args):
    subprocess.run(["xdotool", *args], check=True, timeout=30)


def focus_window():
    """Focuses the Tarvo window; its id."""
    out = subprocess.run(["xdotool", "search", "--sync", "--onlyvisible", "--name", "^Tarvo$"],
                         capture_output=True, text=True, timeout=30).stdout.split()
    assert out, "no Tarvo window"
    xdo("mousemove", *PARK)  # out of the way of the widgets
    xdo("windowfocus", "--sync", out[0])
    time.sleep(0.3)
    return out[0]


def key(*keys, pause=0.25):
    for k in keys:
        xdo("key", "--clearmodifiers", k)
        time.sleep(0.08)
    time.sleep(pause)


def type_text(text, pause=0.25):
    xdo("type", "--delay", "20", text)
    time.sleep(pause)


def click(x, y, pause=0.5):
    xdo("mousemove", str(x), str(y))
    xdo("click", "1")
    time.sleep(pause)
    xdo("mousemove", *PARK)


def shot(folder, name):
    """A screenshot of the whole screen as folder/name.png; its path."""
    path = os.path.join(folder, name + ".png")
    subprocess.run(["import", "-window", "root", path], check=True, timeout=30)
    print("shot " + path, flush=True)
    return path


def wait_until(cond, limit=20, step=0.2):
    end = time.time() + limit
    while time.time() < end:
        if cond():
            return True
        time.sleep(step)
    return cond()
