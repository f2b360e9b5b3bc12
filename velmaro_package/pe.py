"""The PE image checksum of a Windows executable."""
import struct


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
