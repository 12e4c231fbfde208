#!/usr/bin/env python3
# Asks an X window to close as a window manager would (WM_DELETE_WINDOW): xclose.py WINDOW_ID
import ctypes
import sys

x11 = ctypes.cdll.LoadLibrary("libX11.so.6")
x11.XOpenDisplay.restype = ctypes.c_void_p
x11.XOpenDisplay.argtypes = [ctypes.c_char_p]
x11.XInternAtom.restype = ctypes.c_ulong
x11.XInternAtom.argtypes = [ctypes.c_void_p, ctypes.c_char_p, ctypes.c_int]
x11.XSendEvent.argtypes = [ctypes.c_void_p, ctypes.c_ulong, ctypes.c_int, ctypes.c_long, ctypes.c_void_p]
x11.XFlush.argtypes = [ctypes.c_void_p]
x11.XCloseDisplay.argtypes = [ctypes.c_void_p]


class ClientMessage(ctypes.Structure):
    _fields_ = [("type", ctypes.c_int), ("serial", ctypes.c_ulong), ("send_event", ctypes.c_int),
                ("display", ctypes.c_void_p), ("window", ctypes.c_ulong), ("message_type", ctypes.c_ulong),
                ("format", ctypes.c_int), ("l", ctypes.c_long * 5), ("pad", ctypes.c_long * 12)]


dpy = x11.XOpenDisplay(None)
if not dpy:
    sys.exit("no display")
window = int(sys.argv[1], 0)
ev = ClientMessage()
ev.type = 33  # ClientMessage
ev.window = window
ev.message_type = x11.XInternAtom(dpy, b"WM_PROTOCOLS", 0)
ev.format = 32
ev.l[0] = x11.XInternAtom(dpy, b"WM_DELETE_WINDOW", 0)
ev.l[1] = 0  # CurrentTime
x11.XSendEvent(dpy, window, 0, 0, ctypes.byref(ev))
x11.XFlush(dpy)
x11.XCloseDisplay(dpy)
