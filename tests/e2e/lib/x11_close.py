#!/usr/bin/env python3
"""x11_close.py TITLE: sends every top-level X11 window named TITLE the window manager's
close request (a WM_PROTOCOLS client message carrying WM_DELETE_WINDOW), as a close button
would. Exits 1 when no such window exists. A window that goes away while the tree is read
(a program's short-lived start-up windows) is skipped: X errors are ignored, not fatal."""
import ctypes
import ctypes.util
import sys

xlib = ctypes.CDLL(ctypes.util.find_library("X11"))
Window = ctypes.c_ulong
Atom = ctypes.c_ulong


class XClientMessageEvent(ctypes.Structure):
    _fields_ = [("type", ctypes.c_int), ("serial", ctypes.c_ulong), ("send_event", ctypes.c_int),
                ("display", ctypes.c_void_p), ("window", Window), ("message_type", Atom),
                ("format", ctypes.c_int), ("data", ctypes.c_long * 5)]


class XEvent(ctypes.Union):
    _fields_ = [("xclient", XClientMessageEvent), ("pad", ctypes.c_long * 24)]


xlib.XOpenDisplay.restype = ctypes.c_void_p
xlib.XOpenDisplay.argtypes = [ctypes.c_char_p]
xlib.XDefaultRootWindow.restype = Window
xlib.XDefaultRootWindow.argtypes = [ctypes.c_void_p]
xlib.XInternAtom.restype = Atom
xlib.XInternAtom.argtypes = [ctypes.c_void_p, ctypes.c_char_p, ctypes.c_int]
xlib.XQueryTree.argtypes = [ctypes.c_void_p, Window, ctypes.POINTER(Window), ctypes.POINTER(Window),
                            ctypes.POINTER(ctypes.POINTER(Window)), ctypes.POINTER(ctypes.c_uint)]
xlib.XFetchName.argtypes = [ctypes.c_void_p, Window, ctypes.POINTER(ctypes.c_char_p)]
xlib.XSendEvent.argtypes = [ctypes.c_void_p, Window, ctypes.c_int, ctypes.c_long, ctypes.POINTER(XEvent)]
xlib.XFlush.argtypes = [ctypes.c_void_p]
xlib.XCloseDisplay.argtypes = [ctypes.c_void_p]
ErrorHandler = ctypes.CFUNCTYPE(ctypes.c_int, ctypes.c_void_p, ctypes.c_void_p)
xlib.XSetErrorHandler.argtypes = [ErrorHandler]
xlib.XSetErrorHandler.restype = ctypes.c_void_p
# Kept referenced for as long as Xlib may call it.
ignore_errors = ErrorHandler(lambda display, event: 0)


def main():
    title = sys.argv[1].encode()
    xlib.XSetErrorHandler(ignore_errors)
    dpy = xlib.XOpenDisplay(None)
    if not dpy:
        print("cannot open the display", file=sys.stderr)
        return 2
    root = xlib.XDefaultRootWindow(dpy)
    r, p = Window(), Window()
    children = ctypes.POINTER(Window)()
    n = ctypes.c_uint()
    xlib.XQueryTree(dpy, root, ctypes.byref(r), ctypes.byref(p), ctypes.byref(children), ctypes.byref(n))
    protocols = xlib.XInternAtom(dpy, b"WM_PROTOCOLS", 0)
    delete = xlib.XInternAtom(dpy, b"WM_DELETE_WINDOW", 0)
    sent = 0
    for i in range(n.value):
        name = ctypes.c_char_p()
        if xlib.XFetchName(dpy, children[i], ctypes.byref(name)) and name.value == title:
            ev = XEvent()
            ev.xclient.type = 33  # ClientMessage
            ev.xclient.window = children[i]
            ev.xclient.message_type = protocols
            ev.xclient.format = 32
            ev.xclient.data[0] = delete
            ev.xclient.data[1] = 0  # CurrentTime
            xlib.XSendEvent(dpy, children[i], 0, 0, ctypes.byref(ev))
            sent += 1
    xlib.XFlush(dpy)
    xlib.XCloseDisplay(dpy)
    return 0 if sent else 1


if __name__ == "__main__":
    sys.exit(main())
