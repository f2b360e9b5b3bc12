"""What the packaging command reads of Windows executables: the PE image
checksum, the machine a program is built for, and a file's version."""
import struct
from typing import Optional, Tuple


def checksum_offset(image: bytes) -> int:
    header = struct.unpack_from("<I", image, 0x3C)[0]
    return header + 24 + 64


def stored_checksum(image: bytes) -> int:
    return struct.unpack_from("<I", image, checksum_offset(image))[0]


def checksum(image: bytes) -> int:
    """The 16-bit one's-complement sum of the file, the checksum field taken
    as zero, plus the file's length."""
    at = checksum_offset(image)
    padded = image + b"\0" * (len(image) % 2)
    total = sum(word for (word,) in struct.iter_unpack("<H", padded))
    total -= struct.unpack_from("<H", image, at)[0] + struct.unpack_from("<H", image, at + 2)[0]
    while total >> 16:
        total = (total & 0xFFFF) + (total >> 16)
    return (total + len(image)) & 0xFFFFFFFF


def machine(image: bytes) -> Optional[int]:
    """The Machine field of a PE image's file header (IMAGE_FILE_MACHINE_*),
    or None when the bytes are no PE image."""
    if len(image) < 0x40 or image[:2] != b"MZ":
        return None
    header = struct.unpack_from("<I", image, 0x3C)[0]
    if image[header:header + 4] != b"PE\0\0" or header + 6 > len(image):
        return None
    return struct.unpack_from("<H", image, header + 4)[0]


_VERSION_KEY = "VS_VERSION_INFO".encode("utf-16-le") + b"\0\0"
_FIXED_SIGNATURE = struct.pack("<I", 0xFEEF04BD)


def file_version(image: bytes) -> Optional[Tuple[int, int, int, int]]:
    """The file version of a PE image's version resource (VS_VERSIONINFO's
    VS_FIXEDFILEINFO), as its four numbers, or None when it has none."""
    at = image.find(_VERSION_KEY)
    while at >= 0:
        # The fixed part follows the key, after padding to a 32-bit boundary.
        for start in range(at + len(_VERSION_KEY), at + len(_VERSION_KEY) + 4, 2):
            if image[start:start + 4] == _FIXED_SIGNATURE and start + 16 <= len(image):
                high, low = struct.unpack_from("<II", image, start + 8)
                return high >> 16, high & 0xFFFF, low >> 16, low & 0xFFFF
        at = image.find(_VERSION_KEY, at + 1)
    return None
