"""A reader for the parts of a Windows PE image that the tests check: the
optional header's magic and subsystem, the exported names and the resource
types with the version resource's fixed part. Reads the file; runs nothing."""

from __future__ import annotations

import struct
from dataclasses import dataclass, field
from pathlib import Path

PE32 = 0x10B
PE32_PLUS = 0x20B
SUBSYSTEM_GUI = 2
SUBSYSTEM_CONSOLE = 3
RT_STRING = 6
RT_VERSION = 16
RT_MANIFEST = 24
_FIXED_FILE_INFO_SIGNATURE = struct.pack("<I", 0xFEEF04BD)


@dataclass
class PeImage:
    magic: int
    subsystem: int
    exports: list[str] = field(default_factory=list)
    resource_types: list[int] = field(default_factory=list)
    # (major, minor, patch, build) of the version resource, None without one
    file_version: tuple[int, int, int, int] | None = None


def read_pe(path: Path) -> PeImage:
    data = Path(path).read_bytes()
    pe = _u32(data, 0x3C)
    if data[pe:pe + 4] != b"PE\0\0":
        raise ValueError(f"{path}: not a PE image")
    sections_count = _u16(data, pe + 6)
    optional_size = _u16(data, pe + 20)
    optional = pe + 24
    magic = _u16(data, optional)
    subsystem = _u16(data, optional + 68)
    directories = optional + (96 if magic == PE32 else 112)
    sections = []
    for i in range(sections_count):
        entry = optional + optional_size + 40 * i
        virtual_size, virtual_address, raw_size, raw_pointer = struct.unpack_from("<IIII", data, entry + 8)
        sections.append((virtual_address, max(virtual_size, raw_size), raw_pointer))

    def offset(rva: int) -> int:
        for address, size, raw in sections:
            if address <= rva < address + size:
                return raw + rva - address
        raise ValueError(f"{path}: address {rva:#x} is in no section")

    image = PeImage(magic=magic, subsystem=subsystem)
    export_rva, export_size = struct.unpack_from("<II", data, directories)
    if export_size:
        table = offset(export_rva)
        names_count, names_rva = _u32(data, table + 24), _u32(data, table + 32)
        names = offset(names_rva)
        for i in range(names_count):
            start = offset(_u32(data, names + 4 * i))
            image.exports.append(data[start:data.index(b"\0", start)].decode("ascii"))
    resource_rva, resource_size = struct.unpack_from("<II", data, directories + 16)
    if resource_size:
        root = offset(resource_rva)
        for type_id, entry in _directory_entries(data, root):
            image.resource_types.append(type_id)
            if type_id == RT_VERSION:
                leaf = _first_leaf(data, root, entry)
                leaf_rva, leaf_size = struct.unpack_from("<II", data, leaf)
                start = offset(leaf_rva)
                body = data[start:start + leaf_size]
                fixed = body.find(_FIXED_FILE_INFO_SIGNATURE)
                if fixed >= 0:
                    ms, ls = struct.unpack_from("<II", body, fixed + 8)
                    image.file_version = (ms >> 16, ms & 0xFFFF, ls >> 16, ls & 0xFFFF)
    return image


def _directory_entries(data: bytes, directory: int) -> list[tuple[int, int]]:
    named, ids = _u16(data, directory + 12), _u16(data, directory + 14)
    return [struct.unpack_from("<II", data, directory + 16 + 8 * i) for i in range(named + ids)]


def _first_leaf(data: bytes, root: int, entry: int) -> int:
    """The data entry reached from a directory entry's value by always taking
    the first subentry (name, then language)."""
    while entry & 0x80000000:
        _, entry = _directory_entries(data, root + (entry & 0x7FFFFFFF))[0]
    return root + entry


def _u16(data: bytes, at: int) -> int:
    return struct.unpack_from("<H", data, at)[0]


def _u32(data: bytes, at: int) -> int:
    return struct.unpack_from("<I", data, at)[0]
