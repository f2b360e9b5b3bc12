"""A network namespace of the test's own, for tests that serve on the
launcher's fixed port 127.0.0.1:48132: another program on this machine, or
another test run beside this one, may hold that port."""
import ctypes
import fcntl
import socket
import struct
import sys

# This machine's network interface requests: the loopback interface brought up.
_CLONE_NEWNET = 0x40000000
_SIOCGIFFLAGS = 0x8913
_SIOCSIFFLAGS = 0x8914
_IFF_UP = 0x1

NOTE = "note: no network namespace of its own; the service uses this machine's 127.0.0.1:48132"


def enter() -> bool:
    """Moves this process, and so every process it starts, into a network
    namespace of its own with its loopback interface up; False where the
    system does not allow it (no privilege, no namespaces)."""
    if not sys.platform.startswith("linux"):
        return False
    libc = ctypes.CDLL(None, use_errno=True)
    if libc.unshare(_CLONE_NEWNET) != 0:
        return False
    with socket.socket(socket.AF_INET, socket.SOCK_DGRAM) as probe:
        request = struct.pack("16sH22x", b"lo", 0)
        flags = struct.unpack_from("16sH", fcntl.ioctl(probe, _SIOCGIFFLAGS, request))[1]
        fcntl.ioctl(probe, _SIOCSIFFLAGS, struct.pack("16sH22x", b"lo", flags | _IFF_UP))
    return True
