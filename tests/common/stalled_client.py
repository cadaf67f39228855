"""A client that stops reading: it asks a local HTTP server for a path with
a small receive buffer and takes nothing until the reply has filled what
the connection holds, so the server is left with a reply it cannot go on
with. Used to stop servers in that state."""
import fcntl
import socket
import struct
import termios
import time


def waiting(sock):
    """Bytes the socket holds unread."""
    return struct.unpack("i", fcntl.ioctl(sock, termios.FIONREAD, b"\0\0\0\0"))[0]


def ask_and_read_nothing(port, path, host="127.0.0.1"):
    """The socket once the bytes waiting in it stop growing; None when no
    reply came within 20 s."""
    c = socket.socket()
    c.setsockopt(socket.SOL_SOCKET, socket.SO_RCVBUF, 4096)
    c.connect((host, port))
    c.sendall(("GET %s HTTP/1.1\r\nHost: %s:%d\r\n\r\n" % (path, host, port)).encode())
    now, before = 0, -1
    deadline = time.monotonic() + 20
    while time.monotonic() < deadline and (now == 0 or now != before):
        before = now
        time.sleep(0.2)
        now = waiting(c)
    if now == 0:
        c.close()
        return None
    return c


def connection_ends(sock, timeout=10):
    """Reads what is left: True once the connection ends (end of stream or
    reset), False when it stays open `timeout` seconds without a byte."""
    sock.settimeout(timeout)
    try:
        while sock.recv(65536):
            pass
        return True
    except ConnectionResetError:
        return True
    except OSError:
        return False
