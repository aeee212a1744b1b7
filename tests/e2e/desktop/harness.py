"""A private desktop for driving the built program from outside: Xvfb, a session bus of
its own, optionally a real window manager (openbox), a tray host (trayer), the local
HTTPS web host on 127.0.0.1:47831, xdotool for the pointer and keyboard, xwininfo and
xprop for geometry. Everything started here is ended on exit, also when a check fails,
and HOME/XDG dirs point into a throwaway directory."""

import ctypes
import os
import re
import select
import shutil
import signal
import socket
import subprocess
import tempfile
import threading
import time

LOCAL_PORT = 47831


class CheckFailed(AssertionError):
    pass


def check(condition, message):
    if not condition:
        raise CheckFailed(message)


def wait_for(predicate, what, timeout=30.0, interval=0.1):
    deadline = time.monotonic() + timeout
    while True:
        value = predicate()
        if value:
            return value
        if time.monotonic() > deadline:
            raise CheckFailed("timed out waiting for " + what)
        time.sleep(interval)


class Output:
    """Collects a child's output lines in the background."""

    def __init__(self, stream):
        self.lines = []
        self._lock = threading.Lock()
        self._thread = threading.Thread(target=self._read, args=(stream,), daemon=True)
        self._thread.start()

    def _read(self, stream):
        for raw in iter(stream.readline, b""):
            with self._lock:
                self.lines.append(raw.decode(errors="replace").rstrip("\n"))

    def matching(self, pattern):
        with self._lock:
            return [line for line in self.lines if re.search(pattern, line)]


class Desktop:
    def __init__(self, args, scale=1, pages=None, name="e2e"):
        self.args = args
        # --wm openbox: the same checks under a real window manager (frames, minimising,
        # stacking); without it the windows are placed exactly where they ask.
        self.wm = getattr(args, "wm", None)
        self.name = name + ("-" + self.wm if self.wm else "")
        self.children = []
        self.tmp = tempfile.mkdtemp(prefix="quillet-e2e-")
        self.env = dict(os.environ)
        for var in ("DBUS_SESSION_BUS_ADDRESS", "WAYLAND_DISPLAY"):
            self.env.pop(var, None)
        runtime = os.path.join(self.tmp, "run")
        os.makedirs(runtime, mode=0o700)
        self.env.update({
            "HOME": self.tmp,
            "XDG_CONFIG_HOME": os.path.join(self.tmp, "config"),
            "XDG_DATA_HOME": os.path.join(self.tmp, "data"),
            "XDG_CACHE_HOME": os.path.join(self.tmp, "cache"),
            "XDG_RUNTIME_DIR": runtime,
            "NO_AT_BRIDGE": "1",
            "GDK_SCALE": str(scale),
        })
        # The web processes keep their bubblewrap sandbox unless this machine cannot
        # create its namespaces (unprivileged containers).
        if subprocess.run(["bwrap", "--ro-bind", "/", "/", "--unshare-all", "--die-with-parent", "true"],
                          stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL).returncode != 0:
            self.env["QUILLET_TEST_DISABLE_WEB_SANDBOX"] = "1"
        self.scale = scale
        self.pages = pages
        self.app = None
        self.app_log = os.path.join(self.tmp, "quillet.log")

    # ---- processes ---------------------------------------------------------------

    def spawn(self, argv, capture=False, **kwargs):
        child = subprocess.Popen(argv, env=self.env, stdout=subprocess.PIPE if capture else subprocess.DEVNULL,
                                 stderr=subprocess.STDOUT if capture else subprocess.DEVNULL,
                                 preexec_fn=_die_with_parent, **kwargs)
        self.children.append(child)
        return child

    def start(self, web_host=True, tray_host=True):
        self._start_display()
        self.bus_address = start_session_bus(self)
        if self.wm:
            self._start_window_manager()
        self.tray_host = self.start_tray_host() if tray_host else None
        if web_host:
            self.start_web_host()
        return self

    def start_tray_host(self):
        """trayer: an XEmbed system tray across the top of the screen."""
        return self.spawn(["trayer", "--edge", "top", "--align", "center", "--widthtype", "request",
                           "--height", "24", "--SetDockType", "true", "--expand", "false"])

    def _start_display(self):
        read_end, write_end = os.pipe()
        # -noreset: by default the server resets whenever its last client leaves, and a
        # program connecting during that reset is refused ("cannot open the X display").
        # Before a long-lived client is there, every short query (xprop, xwininfo) is the
        # last client to leave.
        self.spawn(["Xvfb", "-displayfd", str(write_end), "-screen", "0", "1440x900x24", "-nolisten", "tcp",
                    "-noreset"],
                   pass_fds=(write_end,))
        os.close(write_end)
        number = b""
        ready, _, _ = select.select([read_end], [], [], 30)
        check(ready, "Xvfb did not start")
        while not number.endswith(b"\n"):
            chunk = os.read(read_end, 16)
            if not chunk:
                break
            number += chunk
        os.close(read_end)
        check(number.strip(), "Xvfb did not report its display")
        self.display = ":" + number.decode().strip()
        self.env["DISPLAY"] = self.display

    def _start_window_manager(self):
        check(self.wm == "openbox", "unknown window manager " + self.wm)
        self.spawn(["openbox", "--sm-disable"])
        wait_for(lambda: "window id #" in self.x("xprop", "-root", "_NET_SUPPORTING_WM_CHECK"),
                 "the window manager to take the screen")

    def start_web_host(self):
        # Another run may still hold the fixed port for a moment.
        wait_for(lambda: not _port_busy(LOCAL_PORT), "port %d to be free" % LOCAL_PORT, timeout=60)
        root = self.pages or self.args.demo
        tls = self.args.tls_dir
        self.web_host = self.spawn([self.args.devserver, "--root", root, "--port", str(LOCAL_PORT),
                                    "--cert", os.path.join(tls, "cert.pem"), "--key", os.path.join(tls, "key.pem")],
                                   capture=True)
        self.web_log = Output(self.web_host.stdout)
        wait_for(lambda: self.web_log.matching("^listening"), "the web host to listen")

    def serve_plain(self, root):
        """A second web host (plain HTTP, free port); returns (port, log)."""
        server = self.spawn([self.args.devserver, "--root", root, "--port", "0"], capture=True)
        log = Output(server.stdout)
        line = wait_for(lambda: log.matching("^listening"), "the second web host to listen")[0]
        return int(re.search(r":(\d+)/$", line).group(1)), log

    def launch(self, binary=None):
        log = open(self.app_log, "wb")
        self.app = subprocess.Popen([binary or self.args.binary], env=self.env, stdout=log, stderr=subprocess.STDOUT,
                                    preexec_fn=_die_with_parent)
        self.children.append(self.app)
        return self.app

    def app_output(self):
        with open(self.app_log, errors="replace") as f:
            return f.read()

    def close(self):
        for child in reversed(self.children):
            if child.poll() is None:
                child.terminate()
        deadline = time.monotonic() + 5
        for child in reversed(self.children):
            try:
                child.wait(timeout=max(0.1, deadline - time.monotonic()))
            except subprocess.TimeoutExpired:
                child.kill()
                child.wait()
        shutil.rmtree(self.tmp, ignore_errors=True)

    def __enter__(self):
        return self

    def __exit__(self, kind, error, trace):
        if error is not None and self.app is not None:
            print("---- program output ----\n" + self.app_output())
        self.close()

    # ---- X queries and input -------------------------------------------------------

    def x(self, *argv):
        try:
            return subprocess.run(list(argv), env=self.env, capture_output=True, text=True, timeout=20).stdout
        except subprocess.TimeoutExpired:
            raise CheckFailed("no answer from " + " ".join(argv))

    def frame_extents(self, window_id):
        """The window manager's frame around a window (left, right, top, bottom)."""
        out = self.x("xprop", "-id", window_id, "_NET_FRAME_EXTENTS")
        match = re.search(r"=\s*(\d+),\s*(\d+),\s*(\d+),\s*(\d+)", out)
        return tuple(int(v) for v in match.groups()) if match else (0, 0, 0, 0)

    def geometry(self, window_id):
        """The window's outer rectangle (frame included: what placement positions),
        its client size, and whether it is on screen."""
        info = self.x("xwininfo", "-id", window_id)

        def field(name):
            match = re.search(name + r":\s+(-?\d+)", info)
            return int(match.group(1)) if match else None

        mapped = "IsViewable" in info
        left, right, top, bottom = self.frame_extents(window_id) if (self.wm and mapped) else (0, 0, 0, 0)
        x, y, width, height = (field("Absolute upper-left X"), field("Absolute upper-left Y"), field("Width"),
                               field("Height"))
        if None in (x, y, width, height):
            return {"x": None, "y": None, "width": None, "height": None, "inner_width": None,
                    "inner_height": None, "mapped": False}
        return {
            "x": x - left,
            "y": y - top,
            "width": width + left + right,
            "height": height + top + bottom,
            "inner_width": width,
            "inner_height": height,
            "mapped": mapped,
        }

    def net_wm_state(self, window_id):
        return self.x("xprop", "-id", window_id, "_NET_WM_STATE")

    def stacking(self):
        """Managed windows from bottom to top, as the window manager stacks them."""
        out = self.x("xprop", "-root", "_NET_CLIENT_LIST_STACKING")
        return [int(w, 16) for w in re.findall(r"0x[0-9a-fA-F]+", out)]

    def windows_named(self, name):
        return [w for w in self.x("xdotool", "search", "--name", "^%s$" % name).split() if w]

    def main_window(self):
        """The program's window: titled "Quillet" and larger than any tray icon."""
        for window in self.windows_named("Quillet"):
            g = self.geometry(window)
            if g["width"] and g["width"] >= 400:
                return window
        return None

    def tray_icon(self):
        """The status icon's XEmbed plug once the tray host shows it."""
        for window in self.windows_named("Quillet"):
            g = self.geometry(window)
            if g["width"] and g["width"] < 100 and g["mapped"]:
                return window
        return None

    def click_tray(self, button=1):
        icon = wait_for(self.tray_icon, "the tray icon to be embedded")
        g = self.geometry(icon)
        x, y = g["x"] + g["width"] // 2, g["y"] + g["height"] // 2
        self.click_at(x, y, button)
        return x, y

    def click_at(self, x, y, button=1):
        # No --sync: this xdotool waits for the pointer to leave where it was, so a click
        # on the spot it already rests on (every second tray click) would first poll for
        # some 16 s. The server handles the move and the click in the order sent anyway.
        self.x("xdotool", "mousemove", str(x), str(y), "click", str(button))

    def choose_from_menu(self, item):
        """Opens the tray menu with a right-button press and picks an item by its
        position: 0 open, 1 reload, 2 check for updates, 3 quit."""
        self.click_tray(button=3)
        time.sleep(0.8)
        self.keys(*(["Down"] * (item + 1)), "Return")

    def drag_to(self, window_id, x, y):
        """Moves the window's outer corner to (x, y) as a user would: by its title bar
        under a window manager, else by moving the window itself."""
        if not self.wm:
            self.x("xdotool", "windowmove", window_id, str(x), str(y))
            return
        g = self.geometry(window_id)
        _, _, top, _ = self.frame_extents(window_id)
        grab_x, grab_y = g["x"] + g["width"] // 2, g["y"] + max(1, top // 2)
        self.x("xdotool", "mousemove", str(grab_x), str(grab_y), "mousedown", "1")
        # Several steps: the window manager starts a move only past its drag threshold.
        # (No --sync, as in click_at: a step may land where the pointer already is.)
        for step in range(1, 6):
            self.x("xdotool", "mousemove", str(grab_x + (x - g["x"]) * step // 5),
                   str(grab_y + (y - g["y"]) * step // 5))
            time.sleep(0.05)
        self.x("xdotool", "mouseup", "1")

    def minimise(self, window_id):
        """What a window manager's minimise button does (WM_CHANGE_STATE to iconic)."""
        self.x("xdotool", "windowminimize", window_id)

    def keys(self, *names):
        self.x("xdotool", "key", "--delay", "80", *names)

    def request_close(self, window_id):
        """What a window manager's close button does: WM_DELETE_WINDOW."""
        send_delete_window(self.display, int(window_id))

    def pixel(self, x, y):
        """The colour at a point of the screen as (red, green, blue)."""
        text = self.x("import", "-window", "root", "-crop", "1x1+%d+%d" % (x, y), "-depth", "8", "txt:-")
        match = re.search(r"\((\d+),(\d+),(\d+)", text.splitlines()[-1] if text else "")
        check(match, "cannot read the screen at (%d, %d): %r" % (x, y, text))
        return tuple(int(v) for v in match.groups())

    def screenshot(self, label):
        os.makedirs(self.args.artifacts, exist_ok=True)
        path = os.path.join(self.args.artifacts, "%s-%s.png" % (self.name, label))
        self.x("import", "-window", "root", path)
        return path


def start_session_bus(desktop):
    """A private dbus-daemon for the desktop's children; returns its address. Without
    one, each program would start a session bus of its own that outlives the test."""
    bus = desktop.spawn(["dbus-daemon", "--session", "--nofork", "--print-address=1"], capture=True)
    address = bus.stdout.readline().decode().strip()
    check(address, "dbus-daemon did not report its address")
    desktop.env["DBUS_SESSION_BUS_ADDRESS"] = address
    return address


def _die_with_parent():
    """Ends the child with this script even when the script is killed (a timeout)."""
    PR_SET_PDEATHSIG = 1
    ctypes.CDLL("libc.so.6", use_errno=True).prctl(PR_SET_PDEATHSIG, signal.SIGTERM)


def _port_busy(port):
    with socket.socket() as s:
        s.settimeout(0.2)
        return s.connect_ex(("127.0.0.1", port)) == 0


class _ClientMessage(ctypes.Structure):
    _fields_ = [("type", ctypes.c_int), ("serial", ctypes.c_ulong), ("send_event", ctypes.c_int),
                ("display", ctypes.c_void_p), ("window", ctypes.c_ulong), ("message_type", ctypes.c_ulong),
                ("format", ctypes.c_int), ("data", ctypes.c_long * 5)]


class _XEvent(ctypes.Union):
    _fields_ = [("xclient", _ClientMessage), ("pad", ctypes.c_long * 24)]


def send_delete_window(display, window):
    x11 = ctypes.CDLL("libX11.so.6")
    x11.XOpenDisplay.restype = ctypes.c_void_p
    x11.XOpenDisplay.argtypes = [ctypes.c_char_p]
    x11.XInternAtom.restype = ctypes.c_ulong
    x11.XInternAtom.argtypes = [ctypes.c_void_p, ctypes.c_char_p, ctypes.c_int]
    x11.XSendEvent.argtypes = [ctypes.c_void_p, ctypes.c_ulong, ctypes.c_int, ctypes.c_long, ctypes.c_void_p]
    x11.XFlush.argtypes = [ctypes.c_void_p]
    x11.XCloseDisplay.argtypes = [ctypes.c_void_p]
    dpy = x11.XOpenDisplay(display.encode())
    check(dpy, "cannot open the display " + display)
    event = _XEvent()
    event.xclient.type = 33  # ClientMessage
    event.xclient.window = window
    event.xclient.message_type = x11.XInternAtom(dpy, b"WM_PROTOCOLS", 0)
    event.xclient.format = 32
    event.xclient.data[0] = x11.XInternAtom(dpy, b"WM_DELETE_WINDOW", 0)
    event.xclient.data[1] = 0  # CurrentTime
    x11.XSendEvent(dpy, window, 0, 0, ctypes.byref(event))
    x11.XFlush(dpy)
    x11.XCloseDisplay(dpy)


def tray_manager_present(display):
    """Whether an XEmbed tray host owns the screen's tray selection."""
    x11 = ctypes.CDLL("libX11.so.6")
    x11.XOpenDisplay.restype = ctypes.c_void_p
    x11.XOpenDisplay.argtypes = [ctypes.c_char_p]
    x11.XInternAtom.restype = ctypes.c_ulong
    x11.XInternAtom.argtypes = [ctypes.c_void_p, ctypes.c_char_p, ctypes.c_int]
    x11.XGetSelectionOwner.restype = ctypes.c_ulong
    x11.XGetSelectionOwner.argtypes = [ctypes.c_void_p, ctypes.c_ulong]
    x11.XCloseDisplay.argtypes = [ctypes.c_void_p]
    dpy = x11.XOpenDisplay(display.encode())
    check(dpy, "cannot open the display " + display)
    owner = x11.XGetSelectionOwner(dpy, x11.XInternAtom(dpy, b"_NET_SYSTEM_TRAY_S0", 0))
    x11.XCloseDisplay(dpy)
    return owner != 0
