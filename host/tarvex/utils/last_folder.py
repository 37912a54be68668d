"""Per-extension memory of the last folder used in a file dialog.

Stored in `$TARVEX_HOME/last_folders.json` (TARVEX_HOME defaults to ~/.tarvex).
"""
from __future__ import annotations

import contextlib
import errno
import json
import logging
import os
import secrets
import stat
import time

try:
    import fcntl
except ImportError:  # no flock on this system
    fcntl = None

from tarvex.utils.utilsCommon import discard_file

logger = logging.getLogger(__name__)

_FILE_NAME = "last_folders.json"

# How long a write waits for another process's lock before it goes ahead
# without it: a host stopped while holding it must not freeze the others.
_LOCK_WAIT_S = 2.0


def tarvex_home() -> str:
    return os.path.expanduser(os.environ.get("TARVEX_HOME") or "~/.tarvex")


def _store_path() -> str:
    return os.path.join(tarvex_home(), _FILE_NAME)


def _load() -> dict:
    try:
        with open(_store_path(), encoding="utf-8") as fh:
            data = json.load(fh)
    except FileNotFoundError:
        return {}
    except (OSError, ValueError) as exc:
        logger.warning("Ignoring unreadable folder memory %s: %s", _store_path(), exc)
        return {}
    return data if isinstance(data, dict) else {}


def _take_lock(fd: int, wait: float) -> bool:
    """Polls for the lock on `fd` for up to `wait` seconds; False when
    another holder kept it all that time."""
    deadline = time.monotonic() + wait
    pause = 0.001
    while True:
        try:
            fcntl.flock(fd, fcntl.LOCK_EX | fcntl.LOCK_NB)
            return True
        except BlockingIOError:
            left = deadline - time.monotonic()
            if left <= 0:
                return False
            time.sleep(min(pause, left))
            pause = min(pause * 2, 0.005)


@contextlib.contextmanager
def _locked():
    """Holds the lock file beside the store, so that the read, change and
    replace of one process does not drop what another recorded meanwhile.
    Only this user may open it: anyone who could would be able to hold it.
    Where it cannot be had, or not within _LOCK_WAIT_S, the write goes ahead
    unlocked."""
    path = _store_path() + ".lock"
    fd = None
    if fcntl is not None:
        try:
            os.makedirs(os.path.dirname(path), exist_ok=True)
            fd = os.open(path, os.O_RDWR | os.O_CREAT | getattr(os, "O_CLOEXEC", 0), 0o600)
            if not _take_lock(fd, _LOCK_WAIT_S):
                logger.warning("Folder memory %s stayed locked by another process for %.1f s; "
                               "storing without the lock", path, _LOCK_WAIT_S)
                os.close(fd)
                fd = None
        except OSError as exc:
            logger.warning("Could not lock folder memory: %s", exc)
            if fd is not None:
                os.close(fd)
                fd = None
    try:
        yield
    finally:
        if fd is not None:
            os.close(fd)  # releases the lock


def _save(data: dict) -> None:
    path = _store_path()
    os.makedirs(os.path.dirname(path), exist_ok=True)
    # A temporary of its own: several host processes may share one home. It
    # is made no wider than the store it replaces (the folders named there
    # may name patients), not narrowed afterwards.
    mode = stat.S_IMODE(os.stat(path).st_mode) & 0o666 if os.path.exists(path) else 0o666
    for _ in range(100):
        tmp = f"{path}.{secrets.token_hex(6)}.tmp"
        try:
            fd = os.open(tmp, os.O_WRONLY | os.O_CREAT | os.O_EXCL | getattr(os, "O_CLOEXEC", 0), mode)
        except FileExistsError:
            continue
        fh = os.fdopen(fd, "w", encoding="utf-8")
        break
    else:
        raise FileExistsError(errno.EEXIST, "no free temporary name", os.path.dirname(path))
    try:
        with fh:
            json.dump(data, fh, indent=1, sort_keys=True)
        os.replace(tmp, path)  # never leave a half-written file behind
    except BaseException:
        discard_file(tmp)
        raise


def last_folder(app_id: str, fallback: str = "") -> str:
    """The folder the next dialog of `app_id` should open in, else `fallback`."""
    folder = _load().get(str(app_id))
    if isinstance(folder, str) and os.path.isdir(folder):
        return folder
    return fallback


def remember_file(app_id: str, path) -> str:
    """Record the folder of `path` (or `path` itself when it is a folder).

    Returns the recorded folder, or "" when there is nothing to record.
    """
    if not path:
        return ""
    path = os.path.abspath(os.path.expanduser(os.fspath(path)))
    folder = path if os.path.isdir(path) else os.path.dirname(path)
    if not os.path.isdir(folder):
        return ""
    try:
        with _locked():
            data = _load()
            data[str(app_id)] = folder
            _save(data)
    except OSError as exc:
        logger.warning("Could not store folder memory: %s", exc)
        return ""
    return folder
