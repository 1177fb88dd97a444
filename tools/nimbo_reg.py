#!/usr/bin/env python3
"""Writes and deletes values in the Linux registry stand-in, like `reg add`
and `reg delete`.

The stand-in is a folder tree: under the root (``$NIMBO_REGISTRY_ROOT``,
default ``/etc/nimbo/registry``) the key ``HKEY_LOCAL_MACHINE\\A\\B`` is the
folder ``<root>/HKEY_LOCAL_MACHINE/A/B`` and a value is a file in it, named
after the value, holding the data bytes as Windows stores them (REG_DWORD:
four bytes little-endian; REG_QWORD: eight; REG_SZ and REG_EXPAND_SZ:
UTF-16LE with a terminator; REG_MULTI_SZ: each string terminated, then one
more terminator; REG_BINARY: the bytes). Key segments and value names match
without regard to ASCII case, so an existing folder or file is reused
whatever its spelling. The 32-bit view (``/reg:32``) keeps
``SOFTWARE\\<rest>`` in ``SOFTWARE\\WOW6432Node\\<rest>``.

Command line::

    nimbo_reg.py [--root DIR] add <key> [/v <name>] [/t <type>] [/d <data>] [/reg:32|/reg:64] [/f]
    nimbo_reg.py [--root DIR] delete <key> [/v <name> | /va] [/reg:32|/reg:64] [/f]

``<key>`` may start with ``HKLM\\`` or ``HKEY_LOCAL_MACHINE\\`` (the only
hive of the stand-in). Without ``/v`` ``delete`` removes the whole key.

From Python::

    import nimbo_reg
    reg = nimbo_reg.Registry("/tmp/registry")
    reg.add("SOFTWARE\\\\Maker\\\\App", "Level", "REG_DWORD", 1)
    reg.add("SOFTWARE\\\\Maker\\\\App", "Odd", "REG_BINARY", b"\\x01\\x02")
    reg.delete_value("SOFTWARE\\\\Maker\\\\App", "Level")
    reg.delete_key("SOFTWARE\\\\Maker\\\\App", view="32")
"""
import os
import shutil
import sys
import tempfile
from pathlib import Path

DEFAULT_ROOT = "/etc/nimbo/registry"
HIVE = "HKEY_LOCAL_MACHINE"
TYPES = ("REG_SZ", "REG_EXPAND_SZ", "REG_MULTI_SZ", "REG_DWORD", "REG_QWORD", "REG_BINARY", "REG_NONE")


_ASCII_LOWER = str.maketrans("ABCDEFGHIJKLMNOPQRSTUVWXYZ", "abcdefghijklmnopqrstuvwxyz")


def _fold(name):
    """The name with ASCII letters in lower case (the registry folds no others)."""
    return name.translate(_ASCII_LOWER)


class RegistryError(Exception):
    """A key, name, type or data that the stand-in cannot take."""


def default_root():
    return os.environ.get("NIMBO_REGISTRY_ROOT") or DEFAULT_ROOT


def _check_name(name, what):
    if not name or name in (".", "..") or "/" in name or "\0" in name:
        raise RegistryError("the stand-in cannot hold the %s %r" % (what, name))


def _segments(key, view):
    if view not in ("32", "64"):
        raise RegistryError("view must be '32' or '64', not %r" % (view,))
    parts = key.split("\\")
    if parts and parts[-1] == "":
        parts.pop()  # one trailing backslash
    if parts and _fold(parts[0]) in ("hklm", "hkey_local_machine"):
        parts.pop(0)
    elif parts and (_fold(parts[0]).startswith("hkey_") or _fold(parts[0]) in ("hkcu", "hkcr", "hku", "hkcc")):
        raise RegistryError("the stand-in holds only %s, not %r" % (HIVE, parts[0]))
    for part in parts:
        _check_name(part, "key segment")
    if view == "32" and parts and _fold(parts[0]) == "software" and (len(parts) < 2 or _fold(parts[1]) != "wow6432node"):
        parts.insert(1, "WOW6432Node")
    return parts


def _find(folder, name, want_dir):
    """The entry of folder named name without regard to ASCII case, exact
    spelling first, otherwise the first in name order; None if there is none."""
    exact = folder / name
    if (exact.is_dir() if want_dir else exact.is_file()):
        return exact
    if not folder.is_dir():
        return None
    folded = _fold(name)
    for entry in sorted(os.listdir(folder)):
        path = folder / entry
        if _fold(entry) == folded and (path.is_dir() if want_dir else path.is_file()):
            return path
    return None


def _u32(value, bits):
    if isinstance(value, str):
        value = int(value, 0)
    if not isinstance(value, int) or isinstance(value, bool):
        raise RegistryError("a number is needed, not %r" % (value,))
    if not 0 <= value < (1 << bits):
        raise RegistryError("%d does not fit in %d bits" % (value, bits))
    return value.to_bytes(bits // 8, "little")


def _utf16(text):
    return text.encode("utf-16-le", "surrogatepass") + b"\0\0"


def encode(type_, data):
    """The data bytes of a value of this type as Windows stores them. Bytes
    are taken as they are, whatever the type (for values of odd sizes)."""
    type_ = type_.upper()
    if type_ not in TYPES:
        raise RegistryError("unknown type %r" % (type_,))
    if isinstance(data, (bytes, bytearray)):
        return bytes(data)
    if type_ == "REG_DWORD":
        return _u32(data, 32)
    if type_ == "REG_QWORD":
        return _u32(data, 64)
    if type_ in ("REG_SZ", "REG_EXPAND_SZ"):
        return _utf16("" if data is None else str(data))
    if type_ == "REG_MULTI_SZ":
        if isinstance(data, str):
            data = data.split("\\0") if data else []
        return b"".join(_utf16(s) for s in data) + b"\0\0"
    # REG_BINARY, REG_NONE: hexadecimal digits as `reg add` takes them.
    text = "" if data is None else str(data)
    try:
        return bytes.fromhex(text)
    except ValueError:
        raise RegistryError("binary data must be hexadecimal digits, not %r" % (text,))


class Registry:
    """The stand-in registry under one root folder."""

    def __init__(self, root=None):
        self.root = Path(root if root is not None else default_root())

    def key_path(self, key, view="64"):
        """The folder of a key: the existing one, whatever the spelling of its
        segments, or where add() would create it."""
        folder = self.root / HIVE
        for part in _segments(key, view):
            found = _find(folder, part, True)
            folder = found if found is not None else folder / part
        return folder

    def add(self, key, name, type_, data, view="64"):
        """Creates the key if needed and writes the value, replacing one of
        the same name. Returns the value's file."""
        _check_name(name, "value name")
        payload = encode(type_, data)
        folder = self.key_path(key, view)
        if folder.exists() and not folder.is_dir():
            raise RegistryError("%s is not a key folder" % folder)
        folder.mkdir(parents=True, exist_ok=True)
        if _find(folder, name, True) is not None:
            raise RegistryError("the stand-in cannot hold a value and a subkey both named %r" % name)
        target = _find(folder, name, False) or folder / name
        # Written beside and renamed over, so a reader never sees part of it.
        fd, temp = tempfile.mkstemp(prefix=".nimbo-reg-", dir=str(folder))
        try:
            with os.fdopen(fd, "wb") as f:
                f.write(payload)
            os.chmod(temp, 0o644)
            os.replace(temp, str(target))
        except BaseException:
            if os.path.exists(temp):
                os.unlink(temp)
            raise
        return target

    def delete_key(self, key, view="64"):
        """Removes the key with its subkeys and values. False if there was
        no such key."""
        if not _segments(key, view):
            raise RegistryError("the hive itself cannot be deleted")
        folder = self.key_path(key, view)
        if not folder.is_dir():
            return False
        shutil.rmtree(str(folder))
        return True

    def delete_value(self, key, name, view="64"):
        """Removes one value. False if there was no such key or value."""
        _check_name(name, "value name")
        folder = self.key_path(key, view)
        found = _find(folder, name, False) if folder.is_dir() else None
        if found is None:
            return False
        found.unlink()
        return True

    def delete_values(self, key, view="64"):
        """Removes every value of the key, keeping its subkeys. False if
        there was no such key."""
        folder = self.key_path(key, view)
        if not folder.is_dir():
            return False
        for entry in folder.iterdir():
            if entry.is_file():
                entry.unlink()
        return True

    def read(self, key, name, view="64"):
        """The data bytes of a value, or None."""
        folder = self.key_path(key, view)
        found = _find(folder, name, False) if folder.is_dir() else None
        return None if found is None else found.read_bytes()


def _parse(args):
    """`reg`-style arguments: the key, then /v, /ve, /va, /t, /d, /f, /reg:NN."""
    if not args:
        raise RegistryError("a key is needed")
    opts = {"key": args[0], "name": None, "all_values": False, "type": "REG_SZ", "data": "", "view": "64"}
    i = 1
    while i < len(args):
        a = args[i]
        low = a.lower()
        if low in ("/v", "/t", "/d"):
            if i + 1 >= len(args):
                raise RegistryError("%s needs an argument" % a)
            opts[{"/v": "name", "/t": "type", "/d": "data"}[low]] = args[i + 1]
            i += 2
            continue
        if low == "/va":
            opts["all_values"] = True
        elif low == "/ve":
            raise RegistryError("the stand-in has no unnamed default value")
        elif low == "/f":
            pass  # never asks anyway
        elif low in ("/reg:32", "/reg:64"):
            opts["view"] = low[-2:]
        else:
            raise RegistryError("unknown argument %r" % a)
        i += 1
    return opts


def main(argv=None):
    argv = list(sys.argv[1:] if argv is None else argv)
    root = None
    if len(argv) >= 2 and argv[0] == "--root":
        root = argv[1]
        argv = argv[2:]
    elif argv and argv[0].startswith("--root="):
        root = argv[0][len("--root="):]
        argv = argv[1:]
    if not argv or argv[0].lower() not in ("add", "delete"):
        sys.stderr.write(__doc__.split("From Python")[0])
        return 2
    command = argv[0].lower()
    try:
        opts = _parse(argv[1:])
        reg = Registry(root)
        if command == "add":
            if opts["name"] is None:
                # `reg add <key>` alone creates the key.
                reg.key_path(opts["key"], opts["view"]).mkdir(parents=True, exist_ok=True)
            else:
                reg.add(opts["key"], opts["name"], opts["type"], opts["data"], view=opts["view"])
        else:
            if opts["name"] is not None:
                done = reg.delete_value(opts["key"], opts["name"], view=opts["view"])
            elif opts["all_values"]:
                done = reg.delete_values(opts["key"], view=opts["view"])
            else:
                done = reg.delete_key(opts["key"], view=opts["view"])
            if not done:
                sys.stderr.write("ERROR: The system was unable to find the specified registry key or value.\n")
                return 1
    except (RegistryError, ValueError, OSError) as e:
        sys.stderr.write("ERROR: %s\n" % e)
        return 1
    print("The operation completed successfully.")
    return 0


if __name__ == "__main__":
    sys.exit(main())
