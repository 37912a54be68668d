"""Model provisioning: chunk metadata, MD5 checks, the join into the user
cache, and chunk downloads from a local HTTP server."""
import contextlib
import hashlib
import http.server
import json
import logging
import os
import re
import signal
import socket
import subprocess
import sys
import threading
import time
import urllib.error
import urllib.parse
import urllib.request
from pathlib import Path
from types import SimpleNamespace

import pytest

import tarvex_ext_durivud_stratify.utils.model_rejoin as mr
from ai_edit_support import make_env  # noqa: F401  (fixture)
from tvx_testing import ROOT, moment_seed, run_python

MiB = 1048576
PARTS = [b"alpha-", b"beta--", b"gamma"]
NAMES = [f"layersegmodel.{i:03d}" for i in range(3)]
JOINED = b"".join(PARTS)
UA = "tarvex-ext-retinal-stratify"


def md5(data: bytes) -> str:
    return hashlib.md5(data).hexdigest()


def write_meta(mgr, parts=PARTS, names=NAMES, **override):
    meta = {
        "chunks": [{"filename": n, "md5": md5(p)} for n, p in zip(names, parts)],
        "original_size": len(b"".join(parts)),
        "original_md5": md5(b"".join(parts)),
        "note": "ignored",
    }
    meta.update(override)
    mgr.package_chunks_dir.mkdir(parents=True, exist_ok=True)
    mgr.metadata_file.write_text(json.dumps(meta))
    return meta


def write_chunks(folder: Path, parts=PARTS, names=NAMES):
    folder.mkdir(parents=True, exist_ok=True)
    for n, p in zip(names, parts):
        (folder / n).write_bytes(p)


def files_under(folder: Path):
    return sorted(str(p.relative_to(folder)) for p in folder.rglob("*") if p.is_file()) if folder.exists() else []


@pytest.fixture
def pkg(tmp_path, monkeypatch):
    """A package root of its own, a private cache root and a fresh manager."""
    monkeypatch.delenv("TARVEX_EXT_MODEL_URL", raising=False)
    monkeypatch.setenv("TARVEX_EXT_MODEL_CACHE_DIR", str(tmp_path / "cache"))
    root = tmp_path / "pkg"
    (root / "utils").mkdir(parents=True)
    monkeypatch.setattr(mr, "__file__", str(root / "utils" / "model_rejoin.so"))
    monkeypatch.setattr(mr.ModelFileManager, "_instance", None)
    return root


@pytest.fixture
def mgr(pkg):
    return mr.ModelFileManager()


@pytest.fixture
def server(monkeypatch):
    """A local HTTP server in a thread that serves until the test ends.
    Modes per file: "404", "badlength", "nolength", "short" (announces twice
    the body), "redirect <location>", "stall_head" (says nothing), "stall"
    (headers, then nothing), "trickle" (a byte at a time), "hold_first" (the
    first request gets all but the last byte until `release` is set), "gate"
    (calls `gate()` between the headers and the body). `handler` is the
    request handler, for a server of a test's own on another address."""
    st = SimpleNamespace(files={}, mode={}, requests=[], hosts=[], timeouts=[], release=threading.Event(), held=set())

    class Handler(http.server.BaseHTTPRequestHandler):
        def log_message(self, *args):
            pass

        def do_GET(self):
            name = urllib.parse.unquote(urllib.parse.urlsplit(self.path).path.rsplit("/", 1)[-1])
            st.requests.append((self.path, self.headers.get("User-Agent")))
            st.hosts.append(self.headers.get("Host"))
            body, mode = st.files.get(name), st.mode.get(name, "")
            if mode.startswith("redirect "):
                self.send_response(302)
                self.send_header("Location", mode.split(" ", 1)[1])
                self.end_headers()
                return
            if mode == "stall_head":
                st.release.wait()
                return
            if body is None or mode == "404":
                self.send_error(404)
                return
            self.send_response(200)
            length = {"short": str(2 * len(body)), "badlength": "abc", "nolength": None}.get(mode, str(len(body)))
            if length is not None:
                self.send_header("Content-Length", length)
            self.end_headers()
            try:
                if mode == "stall":
                    self.wfile.flush()
                    st.release.wait()
                elif mode == "trickle":
                    for i in range(len(body) - 1):
                        self.wfile.write(body[i:i + 1])
                        self.wfile.flush()
                        if st.release.wait(0.01):  # the server's own pace
                            break
                elif mode == "hold_first" and name not in st.held:
                    st.held.add(name)
                    self.wfile.write(body[:-1])
                    self.wfile.flush()
                    st.release.wait()
                    body = body[-1:]
                elif mode == "gate":
                    self.wfile.flush()
                    st.gate()
                self.wfile.write(body)
            except (BrokenPipeError, ConnectionResetError):
                pass  # a client that stops reading hangs up

    st.handler = Handler
    srv = http.server.ThreadingHTTPServer(("127.0.0.1", 0), Handler)
    srv.daemon_threads = True
    # No time of its own: a test whose children start slowly on a busy
    # machine still finds it there.
    thread = threading.Thread(target=srv.serve_forever, args=(0.05,), daemon=True)
    thread.start()
    real_open = urllib.request.OpenerDirector.open

    def opener_open(self, req, *args, **kwargs):
        st.timeouts.append(kwargs.get("timeout"))
        return real_open(self, req, *args, **kwargs)

    monkeypatch.setattr(urllib.request.OpenerDirector, "open", opener_open)
    st.base = f"http://127.0.0.1:{srv.server_address[1]}/models/layersegmodel"
    st.paths = lambda: [p for p, _ in st.requests]
    yield st
    st.release.set()
    srv.shutdown()
    srv.server_close()
    thread.join()


def own_part(path: Path) -> Path:
    """The temporary file this process and thread downloads `path` into."""
    return path.with_name(f"{path.name}.{os.getpid()}-{threading.get_ident()}.part")


def serve_model(server, monkeypatch, parts=PARTS, names=NAMES):
    server.files.update(zip(names, parts))
    monkeypatch.setenv("TARVEX_EXT_MODEL_URL", server.base)


# ------------------------------------------------------------ module level --


def test_import_defines_constants_and_class_and_touches_nothing(tmp_path, monkeypatch):
    monkeypatch.setenv("HOME", str(tmp_path / "home"))
    monkeypatch.setenv("TARVEX_EXT_MODEL_CACHE_DIR", str(tmp_path / "cache"))
    r = run_python(
        "import json, threading\n"
        "import tarvex_ext_durivud_stratify.utils.model_rejoin as m\n"
        "c = m.ModelFileManager\n"
        "print(json.dumps([m._MODEL_NAME, m._MODEL_CACHE_DIR_ENV, m._MODEL_URL_ENV, m._DOWNLOAD_CHUNK,\n"
        "  m.DEFAULT_MODEL_DOWNLOAD_URL, c._instance is None, type(c._lock) is type(threading.Lock()),\n"
        "  c.__bases__ == (object,)]))\n"
    )
    assert r.returncode == 0, r.stderr
    name, cache_env, url_env, chunk, default, no_instance, is_lock, plain = json.loads(r.stdout)
    assert (name, cache_env, url_env, chunk) == (
        "layersegmodel", "TARVEX_EXT_MODEL_CACHE_DIR", "TARVEX_EXT_MODEL_URL", 262144)
    assert default.startswith("https://") and default.endswith("/layersegmodel") and default.count("//") == 1
    assert no_instance and is_lock and plain
    assert list(tmp_path.iterdir()) == []


@pytest.mark.parametrize("value, expected", [
    (None, "home/.tarvex/extensions/tarvex_ext_durivud_stratify"),
    ("", "home/.tarvex/extensions/tarvex_ext_durivud_stratify"),
    ("~/my cache", "home/my cache"),
    ("ABS/x ", "x "),
])
def test_cache_root_is_read_once_at_first_construction(pkg, tmp_path, monkeypatch, value, expected):
    monkeypatch.setenv("HOME", str(tmp_path / "home"))
    if value is None:
        monkeypatch.delenv("TARVEX_EXT_MODEL_CACHE_DIR")
    else:
        monkeypatch.setenv("TARVEX_EXT_MODEL_CACHE_DIR", value.replace("ABS", str(tmp_path)))
    root = tmp_path / expected
    assert mr._user_model_cache_dir() == root
    m = mr.ModelFileManager()
    model_dir = (pkg / "model").resolve()
    assert vars(m) == {
        "package_model_dir": model_dir,
        "package_chunks_dir": model_dir / "chunks",
        "metadata_file": model_dir / "chunks" / "layersegmodel.meta.json",
        "cache_dir": root / "layersegmodel",
        "chunks_dir": root / "layersegmodel" / "chunks",
        "model_file": root / "layersegmodel" / "layersegmodel.enc",
        "_initialized": True,
    }
    monkeypatch.setenv("TARVEX_EXT_MODEL_CACHE_DIR", str(tmp_path / "elsewhere"))
    again = mr.ModelFileManager()
    assert again is m and again.cache_dir == root / "layersegmodel"
    assert not tmp_path.joinpath(expected).exists()


class RecordingLock:
    def __init__(self):
        self.inner, self.entries = threading.Lock(), 0

    def __enter__(self):
        self.entries += 1
        self.inner.acquire()
        return self

    def __exit__(self, *exc):
        self.inner.release()


def test_lock_guards_first_construction_and_whole_provisioning_call(pkg, monkeypatch):
    lock = RecordingLock()
    monkeypatch.setattr(mr.ModelFileManager, "_lock", lock)
    m = mr.ModelFileManager()
    assert mr.ModelFileManager() is m and lock.entries == 1
    write_meta(m)
    held = []
    monkeypatch.setattr(mr.ModelFileManager, "_download_chunks", lambda self: held.append(lock.inner.locked()))
    assert mr.get_model_file_path() is None and held == [True]
    assert not lock.inner.locked()
    # A failure that propagates releases the lock too.
    m.metadata_file.write_text(json.dumps({"original_size": 0, "original_md5": md5(b"")}))
    with pytest.raises(KeyError):
        mr.get_model_file_path()
    assert not lock.inner.locked() and lock.entries == 3


# ------------------------------------------------------ local chunk sets --


def test_bundled_set_is_joined_into_the_cache_then_served_verified(mgr, capsys):
    write_meta(mgr)
    write_chunks(mgr.package_chunks_dir)
    assert mr.has_bundled_chunks() is True and mgr.is_model_ready() is False
    assert mr.get_model_file_path() == mgr.model_file
    assert mgr.model_file.read_bytes() == JOINED
    assert files_under(mgr.cache_dir) == ["layersegmodel.enc"] and not mgr.chunks_dir.exists()
    # A verified model file is handed out without any chunk folder being looked at.
    for n in NAMES:
        (mgr.package_chunks_dir / n).unlink()
    assert mr.get_model_file_path() == mgr.model_file and mr.ensure_model_ready() is True
    assert mgr.is_model_ready() is True
    assert capsys.readouterr().out == ""


@pytest.mark.parametrize("planted, exclusive", [("link", True), ("dangling", True), ("file", True), ("link", False)],
                         ids=["link", "dangling", "file", "link-where-exclusive-creation-is-not-honoured"])
def test_the_join_never_writes_through_a_name_planted_at_its_temporary(mgr, capsys, monkeypatch, tmp_path, planted,
                                                                      exclusive):
    """Another user's link (or file) at the join's temporary name in a shared
    cache is left as it is (a link is not followed, also on a file system
    that ignores exclusive creation): the model is joined under a fresh name
    and is a file of its own."""
    write_meta(mgr)
    write_chunks(mgr.package_chunks_dir)
    mgr.cache_dir.mkdir(parents=True)
    part = own_part(mgr.model_file)
    victim = tmp_path / "theirs"
    if planted == "file":
        victim = part
    else:
        part.symlink_to(victim)
    if planted != "dangling":
        victim.write_bytes(b"their data")
    with monkeypatch.context() as m:
        if not exclusive:
            real_open = os.open
            m.setattr(os, "open", lambda path, flags, *a, **k: real_open(path, flags & ~os.O_EXCL, *a, **k))
        assert mr.get_model_file_path() == mgr.model_file
    assert mgr.model_file.read_bytes() == JOINED and not mgr.model_file.is_symlink()
    assert part.is_symlink() is (planted != "file")
    assert victim.read_bytes() == b"their data" if planted != "dangling" else not victim.exists()
    assert sorted(p.name for p in mgr.cache_dir.iterdir()) == sorted(["layersegmodel.enc", part.name])
    assert capsys.readouterr().out == ""


@pytest.mark.parametrize("content, why", [
    (None, None),
    ("{not json", "Expecting property name enclosed in double quotes: line 1 column 2 (char 1)"),
    ("[1, 2]", "top level is list instead of a JSON object"),
])
def test_missing_or_unusable_metadata(mgr, capsys, monkeypatch, content, why):
    if content is not None:
        mgr.package_chunks_dir.mkdir(parents=True)
        mgr.metadata_file.write_text(content)
    assert mr.get_model_file_path() is None
    lines = capsys.readouterr().out.splitlines()
    if why is None:
        assert lines == [f"Error: Metadata file not found: {mgr.metadata_file}"]
    else:
        # An unreadable file is not called missing: both lines say why.
        assert lines == [f"Warning: Failed to load metadata: {why}",
                         f"Error: Metadata file could not be read: {mgr.metadata_file}: {why}"]
        monkeypatch.setenv("TARVEX_EXT_MODEL_URL", "http://127.0.0.1:9/never-asked")
        assert mgr._download_chunks() is False
        assert capsys.readouterr().out.splitlines()[-1] == (
            f"Error: metadata file could not be read ({mgr.metadata_file}: {why}); cannot download model chunks.")
    assert mr.has_bundled_chunks() is False and not mgr.cache_dir.exists()


@pytest.mark.parametrize("model_bytes, first_line, hashed", [
    (b"bad", f"Warning: File size mismatch. Expected {len(JOINED)}, got 3", False),
    (b"x" * len(JOINED), f"Warning: MD5 mismatch. Expected {md5(JOINED)}, got {md5(b'x' * len(JOINED))}", True),
])
def test_existing_model_file_that_fails_is_rebuilt(mgr, capsys, monkeypatch, model_bytes, first_line, hashed):
    write_meta(mgr)
    write_chunks(mgr.package_chunks_dir)
    mgr.cache_dir.mkdir(parents=True)
    mgr.model_file.write_bytes(model_bytes)
    seen = []
    real = mr.ModelFileManager._calculate_md5
    monkeypatch.setattr(mr.ModelFileManager, "_calculate_md5", lambda self, p: seen.append(Path(p)) or real(self, p))
    assert mr.get_model_file_path() == mgr.model_file
    assert mgr.model_file.read_bytes() == JOINED
    assert capsys.readouterr().out.splitlines() == [first_line, "Existing model file failed verification, rebuilding..."]
    assert (mgr.model_file in seen) == hashed


@pytest.mark.parametrize("chunk_md5_upper", [False, True])
def test_damaged_bundled_chunk_is_final_and_leaves_no_partial_file(mgr, capsys, monkeypatch, chunk_md5_upper):
    meta = write_meta(mgr)
    write_chunks(mgr.package_chunks_dir)
    if chunk_md5_upper:
        meta["chunks"][1]["md5"] = meta["chunks"][1]["md5"].upper()
        mgr.metadata_file.write_text(json.dumps(meta))
    else:
        (mgr.package_chunks_dir / NAMES[1]).write_bytes(b"BETA--")
    monkeypatch.setattr(mr.ModelFileManager, "_download_chunks", lambda self: pytest.fail("downloaded"))
    assert mr.get_model_file_path() is None
    assert capsys.readouterr().out == f"Error: Chunk integrity check failed for {NAMES[1]}\n"
    # Nothing half-joined stays where callers look; the package's chunks are only read.
    assert files_under(mgr.cache_dir) == [] and mgr.is_model_ready() is False
    assert files_under(mgr.package_chunks_dir) == sorted(NAMES + ["layersegmodel.meta.json"])


@pytest.mark.parametrize("override, result, lines", [
    ({"chunks": [], "original_size": 0, "original_md5": md5(b"")}, b"", []),
    ({"chunks": [], "original_size": 1, "original_md5": md5(b"")}, None,
     ["Warning: File size mismatch. Expected 1, got 0", "Error: Reassembled file verification failed"]),
    ({"original_size": str(len(JOINED))}, None,
     [f"Warning: File size mismatch. Expected {len(JOINED)}, got {len(JOINED)}",
      "Error: Reassembled file verification failed"]),
    ({"original_md5": md5(JOINED).upper()}, None,
     [f"Warning: MD5 mismatch. Expected {md5(JOINED).upper()}, got {md5(JOINED)}",
      "Error: Reassembled file verification failed"]),
    ({"original_md5": None}, None, ["Error during reassembly: 'original_md5'"]),
])
def test_joined_file_verification(mgr, capsys, override, result, lines):
    meta = write_meta(mgr, **override)
    mgr.metadata_file.write_text(json.dumps({k: v for k, v in meta.items() if v is not None}))
    write_chunks(mgr.package_chunks_dir)
    path = mr.get_model_file_path()
    assert capsys.readouterr().out.splitlines() == lines
    if result is None:
        assert path is None and files_under(mgr.cache_dir) == []
    else:
        assert path == mgr.model_file and path.read_bytes() == result


def test_force_rebuild_keeps_a_sound_file_when_the_join_fails(mgr, capsys):
    write_meta(mgr)
    write_chunks(mgr.package_chunks_dir)
    assert mr.get_model_file_path() == mgr.model_file
    (mgr.package_chunks_dir / NAMES[2]).write_bytes(b"GAMMA")
    assert mgr.reassemble_model_file(force=True) is False
    assert mgr.model_file.read_bytes() == JOINED and files_under(mgr.cache_dir) == ["layersegmodel.enc"]
    assert capsys.readouterr().out == f"Error: Chunk integrity check failed for {NAMES[2]}\n"


def test_missing_chunk_in_a_given_folder(mgr, capsys, tmp_path):
    meta = write_meta(mgr)
    write_chunks(tmp_path / "set", PARTS[:2], NAMES[:2])
    assert mgr._reassemble_from(tmp_path / "set", meta) is False
    assert capsys.readouterr().out == f"Error: Chunk not found: {tmp_path / 'set' / NAMES[2]}\n"
    assert files_under(mgr.cache_dir) == []


def test_without_downloads_no_local_set_is_silent_false(mgr, capsys, monkeypatch):
    write_meta(mgr)
    write_chunks(mgr.package_chunks_dir, PARTS[:2], NAMES[:2])
    monkeypatch.setattr(mr.ModelFileManager, "_download_chunks", lambda self: pytest.fail("downloaded"))
    assert mr.has_bundled_chunks() is False
    assert mr.ensure_model_ready() is False and mgr.get_model_file_path(allow_download=0) is None
    assert capsys.readouterr().out == ""


def test_metadata_without_chunks_or_filename_propagates(mgr):
    write_meta(mgr, chunks=[{"md5": md5(b"")}])
    with pytest.raises(KeyError, match="filename"):
        mgr.get_model_file_path()
    mgr.metadata_file.write_text(json.dumps({"original_size": 0, "original_md5": md5(b"")}))
    with pytest.raises(KeyError, match="chunks"):
        mr.ensure_model_ready()
    assert not mgr._lock.locked()


@pytest.mark.parametrize("bad", ["../layersegmodel.000", "layersegmodel.x/../../escape", "..", "", "layersegmodel.a\\b"])
def test_chunk_names_that_could_leave_the_chunk_folders_are_refused(mgr, capsys, server, monkeypatch, bad):
    names = [NAMES[0], bad]
    write_meta(mgr, PARTS[:2], names)
    # Files that such a name would reach from the package and the cache folders.
    write_chunks(mgr.package_chunks_dir, PARTS[:1], NAMES[:1])
    write_chunks(mgr.package_model_dir, PARTS[1:2], ["layersegmodel.000"])
    serve_model(server, monkeypatch, PARTS[:2], names)
    assert mr.has_bundled_chunks() is False and mgr._local_chunks_dir() is None
    assert mr.get_model_file_path() is None
    out = capsys.readouterr().out
    assert "Error: metadata lists chunk" in out and repr(bad) in out
    assert server.requests == [] and not mgr.cache_dir.exists()
    meta = json.loads(mgr.metadata_file.read_text())
    assert mgr._reassemble_from(mgr.package_chunks_dir, meta) is False
    assert capsys.readouterr().out == f"Error: Chunk name is not a plain file name: {bad!r}\n"
    assert files_under(mgr.cache_dir) == []


# -------------------------------------------------------------- downloads --


def test_download_joins_and_later_calls_reuse_cached_chunks(mgr, capsys, server, monkeypatch):
    write_meta(mgr)
    serve_model(server, monkeypatch)
    monkeypatch.setenv("TARVEX_EXT_MODEL_URL", f"  {server.base}///  ")
    assert mr.get_model_file_path() == mgr.model_file
    assert mgr.model_file.read_bytes() == JOINED
    assert server.requests == [(f"/models/layersegmodel/{n}", UA) for n in NAMES]
    assert server.timeouts == [120, 120, 120]
    out = capsys.readouterr().out
    assert [line for line in out.split("\n") if line.startswith("Downloading")] == [
        f"Downloading {n}: {server.base}/{n}" for n in NAMES]
    assert files_under(mgr.cache_dir) == ["chunks/" + n for n in NAMES] + ["layersegmodel.enc"]
    # With the model file and one chunk gone, only that chunk is fetched again.
    mgr.model_file.unlink()
    (mgr.chunks_dir / NAMES[1]).unlink()
    assert mr.get_model_file_path() == mgr.model_file and len(server.requests) == 4
    assert capsys.readouterr().out.split("\n") == [
        f"  already cached: {NAMES[0]}",
        f"Downloading {NAMES[1]}: {server.base}/{NAMES[1]}",
        f"\r  {NAMES[1]}:     0.0 /     0.0 MB (100%)",
        f"  already cached: {NAMES[2]}",
        "",
    ]


@pytest.mark.parametrize("mode, error", [
    ("404", "Failed to download model chunks: HTTP Error 404: Not Found"),
    ("badlength", "Failed to download model chunks: invalid literal for int() with base 10: 'abc'"),
])
def test_first_failing_chunk_ends_the_download(mgr, capsys, server, monkeypatch, mode, error):
    write_meta(mgr)
    serve_model(server, monkeypatch)
    server.mode[NAMES[1]] = mode
    assert mr.get_model_file_path() is None
    assert server.paths() == [f"/models/layersegmodel/{n}" for n in NAMES[:2]]
    out = capsys.readouterr().out
    assert out.endswith(f"Downloading {NAMES[1]}: {server.base}/{NAMES[1]}\n{error}\n")
    assert files_under(mgr.cache_dir) == ["chunks/" + NAMES[0]]
    del server.mode[NAMES[1]]
    assert mr.get_model_file_path() == mgr.model_file
    assert capsys.readouterr().out.startswith(f"  already cached: {NAMES[0]}\nDownloading {NAMES[1]}")


def test_downloaded_chunk_with_wrong_md5_is_deleted(mgr, capsys, server, monkeypatch):
    write_meta(mgr)
    serve_model(server, monkeypatch, [b"ALPHA-"] + PARTS[1:])
    assert mr.get_model_file_path() is None
    assert capsys.readouterr().out.endswith(f"Error: MD5 mismatch for {NAMES[0]}\n")
    assert len(server.requests) == 1 and files_under(mgr.cache_dir) == []


@pytest.mark.parametrize("server_sound", [True, False])
def test_damaged_cached_set_is_fetched_again_once(mgr, capsys, server, monkeypatch, server_sound):
    write_meta(mgr)
    write_chunks(mgr.chunks_dir, [PARTS[0], b"BETA--", PARTS[2]])
    serve_model(server, monkeypatch, PARTS if server_sound else [PARTS[0], b"BETA--", PARTS[2]])
    path = mr.get_model_file_path()
    out = capsys.readouterr().out
    assert out.startswith(f"Error: Chunk integrity check failed for {NAMES[1]}\n")
    if server_sound:
        assert path == mgr.model_file and path.read_bytes() == JOINED and len(server.requests) == 3
    else:
        assert path is None and out.endswith(f"Error: MD5 mismatch for {NAMES[1]}\n")
        assert files_under(mgr.cache_dir) == ["chunks/" + NAMES[0]]


def test_a_failed_join_removes_only_the_listed_chunks_and_its_own_temporaries(mgr, capsys, server, monkeypatch):
    write_meta(mgr)
    # An older, whole-looking cache set that does not join.
    write_chunks(mgr.chunks_dir, [PARTS[0], PARTS[1], b"GAMMA"])
    serve_model(server, monkeypatch)
    others = {  # another running process's download in progress, and files that are no chunks
        f"{NAMES[1]}.{os.getppid()}-140213.part": b"half of a chunk",
        "notes.txt": b"the user's",
        "layersegmodel.old": b"not listed",
    }
    for name, data in others.items():
        (mgr.chunks_dir / name).write_bytes(data)
    real_reassemble = mr.ModelFileManager._reassemble_from
    own_parts = []

    def reassemble_leaving_a_part(self, folder, metadata):
        # This process's own temporary beside the chunks, as an interrupted download of it leaves one.
        if not own_parts:
            own_parts.append(own_part(mgr.chunks_dir / NAMES[2]))
            own_parts[0].write_bytes(b"ours")
        return real_reassemble(self, folder, metadata)

    monkeypatch.setattr(mr.ModelFileManager, "_reassemble_from", reassemble_leaving_a_part)
    assert mr.get_model_file_path() == mgr.model_file and mgr.model_file.read_bytes() == JOINED
    assert capsys.readouterr().out.startswith(f"Error: Chunk integrity check failed for {NAMES[2]}\n")
    # All three listed chunks were fetched again, after the join had failed.
    assert server.paths() == [f"/models/layersegmodel/{n}" for n in NAMES]
    for name, data in others.items():
        assert (mgr.chunks_dir / name).read_bytes() == data
    assert not own_parts[0].exists()
    assert files_under(mgr.chunks_dir) == sorted(NAMES + list(others))


def test_damaged_cached_chunk_is_dropped_even_when_its_download_fails(mgr, capsys, server, monkeypatch):
    write_meta(mgr)
    write_chunks(mgr.chunks_dir, [b"ALPHA-"], NAMES[:1])
    monkeypatch.setenv("TARVEX_EXT_MODEL_URL", server.base)
    assert mgr._download_chunks() is False
    assert files_under(mgr.cache_dir) == []


def test_chunks_of_another_model_are_refused_before_anything_is_made(mgr, capsys, server, monkeypatch):
    names = [NAMES[0], "other.001", "layersegmodel"]
    write_meta(mgr, PARTS, names)
    serve_model(server, monkeypatch, PARTS, names)
    assert mgr._download_chunks() is False
    assert capsys.readouterr().out == (
        "Error: metadata lists chunks that do not belong to model 'layersegmodel': ['other.001', 'layersegmodel']\n")
    assert server.requests == [] and not mgr.cache_dir.exists()


@pytest.mark.parametrize("env, manifest, expected", [
    (None, None, "DEFAULT"),
    (None, b'{"model_download_url": "  http://m.example/x/  "}', "http://m.example/x/"),
    ("", b'{"model_download_url": 5}', "5"),
    (None, b'{"model_download_url": ""}', "DEFAULT"),
    (None, b'{"model_download_url": null}', "DEFAULT"),
    (None, b'{"other": 1}', "DEFAULT"),
    (None, b'{"model_download_url": "http://x"', "DEFAULT"),
    (None, b'\xff{"model_download_url": "http://x"}', "DEFAULT"),
    (None, b'["http://x"]', "DEFAULT"),
    (" http://env.example/m/ ", b'{"model_download_url": "http://x"}', "http://env.example/m/"),
    ("  \t", b'{"model_download_url": "http://x"}', ""),
])
def test_download_base_url(pkg, capsys, monkeypatch, env, manifest, expected):
    if env is not None:
        monkeypatch.setenv("TARVEX_EXT_MODEL_URL", env)
    if manifest is not None:
        (pkg / "extension.json").write_bytes(manifest)
    assert mr._resolve_model_download_url() == (mr.DEFAULT_MODEL_DOWNLOAD_URL if expected == "DEFAULT" else expected)
    assert capsys.readouterr().out == ""


def test_blank_url_disables_downloading(mgr, capsys, server, monkeypatch):
    write_meta(mgr)
    serve_model(server, monkeypatch)
    (mgr.package_model_dir.parent / "extension.json").write_text(json.dumps({"model_download_url": server.base}))
    monkeypatch.setenv("TARVEX_EXT_MODEL_URL", "   ")
    assert mr.get_model_file_path() is None
    assert capsys.readouterr().out == "Model chunks are not bundled and no download URL is configured.\n"
    assert server.requests == [] and not mgr.cache_dir.exists()


@pytest.mark.parametrize("done, total, text", [
    (MiB, 2 * MiB, "\r  c:     1.0 /     2.0 MB ( 50%)"),
    (2 * MiB, 2 * MiB, "\r  c:     2.0 /     2.0 MB (100%)\n"),
    (3, 2, "\r  c:     0.0 /     0.0 MB (150%)\n"),
    (1234567890, 12345678901, "\r  c:  1177.4 / 11773.8 MB (  9%)"),
    (22020096, 0, "\r  c:    21.0 MB"),
])
def test_progress_line(capsys, done, total, text):
    assert mr._report_progress("c", done, total) is None
    assert capsys.readouterr().out == text


def sized(done_pct, total):
    return [f"  file: {d / MiB:7.1f} / {total / MiB:7.1f} MB ({p:3d}%)" for d, p in done_pct]


@pytest.mark.parametrize("mode, size, expected, error", [
    (None, 102400, sized([(k * 1024, k) for k in range(5, 101, 5)], 102400), None),
    # A body shorter than announced is no whole file: it fails, its lines stop below 100 %.
    ("short", 102400, sized([(k * 1024, k // 2) for k in range(10, 101, 10)], 204800),
     "file: the connection ended after 102400 of the 204800 bytes announced"),
    ("nolength", 20 * MiB + 1, ["  file:    20.0 MB"], None),
    ("nolength", 100, [], None),
])
def test_download_progress_and_partial_bodies(tmp_path, capsys, server, monkeypatch, mode, size, expected, error):
    body = bytes(range(256)) * (size // 256) + b"z" * (size % 256)
    server.files["f.bin"] = body
    if mode:
        server.mode["f.bin"] = mode
    monkeypatch.setattr(mr, "_DOWNLOAD_CHUNK", 1024)
    dest = tmp_path / "new" / "f.bin"
    if error:
        with pytest.raises(ConnectionError, match=re.escape(error)):
            mr._download_file(f"{server.base}/f.bin", dest)
        assert files_under(tmp_path / "new") == []
    else:
        assert mr._download_file(f"{server.base}/f.bin", dest) is None
        assert dest.read_bytes() == body and files_under(tmp_path / "new") == ["f.bin"]
    head, *lines = capsys.readouterr().out.split("\r")
    assert head == f"Downloading file: {server.base}/f.bin\n"
    assert [line.rstrip("\n") for line in lines] == expected
    assert not lines or lines[-1].endswith("\n") == (mode is None)


@pytest.mark.parametrize("cap", [-1, 1.5, True, "100"])
def test_a_cap_that_is_no_byte_count_is_refused_before_any_request(tmp_path, server, cap):
    server.files["f.bin"] = b"x" * 100
    with pytest.raises(ValueError, match="max_bytes must be a whole number of bytes"):
        mr._download_file(f"{server.base}/f.bin", tmp_path / "f.bin", max_bytes=cap)
    assert server.requests == [] and files_under(tmp_path) == []


@pytest.mark.parametrize("url", ["SERVER/missing", "file:///etc/hostname", "ftp://127.0.0.1/x"])
def test_failed_download_keeps_the_old_file_and_no_part_file(tmp_path, capsys, server, url):
    url = url.replace("SERVER", server.base)
    dest = tmp_path / "d" / "chunk"
    dest.parent.mkdir()
    dest.write_bytes(b"old")
    own_part(dest).write_bytes(b"stale")
    with pytest.raises(Exception):
        mr._download_file(url, dest, description="chunk")
    assert files_under(tmp_path / "d") == ["chunk"] and dest.read_bytes() == b"old"
    assert capsys.readouterr().out == f"Downloading chunk: {url}\n"


# ---------------------------------------------------------- download safety --


def test_unconfigured_default_contacts_nobody_and_asks_for_a_url(mgr, capsys, server, monkeypatch):
    import socket

    host = urllib.parse.urlsplit(mr.DEFAULT_MODEL_DOWNLOAD_URL).hostname
    assert host.endswith(".invalid") and mr.DEFAULT_MODEL_DOWNLOAD_URL.endswith("/layersegmodel")
    write_meta(mgr)
    lookups = []
    monkeypatch.setattr(socket, "getaddrinfo", lambda *a, **k: lookups.append(a) or [])
    assert mr._resolve_model_download_url() == mr.DEFAULT_MODEL_DOWNLOAD_URL
    assert mr.get_model_file_path() is None
    out = capsys.readouterr().out
    assert out.startswith("Model chunks are not bundled and no download URL is configured")
    assert "TARVEX_EXT_MODEL_URL" in out and "model_download_url" in out
    assert lookups == [] and server.timeouts == [] and not mgr.chunks_dir.exists()


@pytest.mark.parametrize("stale", ["symlink", "file", "dangling"])
def test_part_file_is_made_fresh_and_never_written_through_a_link(mgr, capsys, server, monkeypatch, tmp_path, stale):
    write_meta(mgr)
    serve_model(server, monkeypatch)
    mgr.chunks_dir.mkdir(parents=True)
    part = own_part(mgr.chunks_dir / NAMES[0])
    target = tmp_path / "precious"
    if stale == "file":
        part.write_bytes(b"stale bytes of an earlier run")
    else:
        if stale == "symlink":
            target.write_bytes(b"keep me")
        part.symlink_to(target)
    assert mr.get_model_file_path() == mgr.model_file and mgr.model_file.read_bytes() == JOINED
    assert files_under(mgr.chunks_dir) == NAMES and not part.is_symlink()
    assert (target.read_bytes() == b"keep me") if stale == "symlink" else not target.exists()


def test_credentials_in_a_url_are_refused_and_never_printed(mgr, capsys, server, monkeypatch, tmp_path):
    write_meta(mgr)
    serve_model(server, monkeypatch)
    port = server.base.split(":")[2].split("/")[0]
    monkeypatch.setenv("TARVEX_EXT_MODEL_URL", f"http://user:s3cret@127.0.0.1:{port}/models/layersegmodel")
    assert mr.get_model_file_path() is None
    out = capsys.readouterr().out
    assert "s3cret" not in out and "user:" not in out
    assert out == ("Error: a user name or password in the model download URL is not supported: "
                   f"http://***@127.0.0.1:{port}/models/layersegmodel\n")
    assert server.requests == [] and not mgr.chunks_dir.exists()
    for url in (f"http://user:s3cret@127.0.0.1:{port}/models/layersegmodel/{NAMES[0]}", "ftp://u:s3cret@127.0.0.1/x"):
        with pytest.raises(ValueError) as err:
            mr._download_file(url, tmp_path / "d" / "chunk")
        assert "s3cret" not in str(err.value) and "***@127.0.0.1" in str(err.value)
        assert "s3cret" not in capsys.readouterr().out
    assert server.requests == [] and files_under(tmp_path / "d") == []
    # A base URL that cannot even be split is a failed download, not an exception.
    monkeypatch.setenv("TARVEX_EXT_MODEL_URL", "http://[::1/models")
    assert mr.get_model_file_path() is None
    assert capsys.readouterr().out == "Failed to download model chunks: Invalid IPv6 URL\n"


@pytest.mark.parametrize("chunk_sizes, mode, limit, read_at_most", [
    (True, "nolength", len(PARTS[0]), len(PARTS[0]) + 1),  # endless body, the chunk's size is known
    (False, "nolength", len(JOINED), len(JOINED) + 1),     # no chunk size: the whole model's size bounds it
    (True, None, len(PARTS[0]), 0),                        # announced too large: refused before reading
])
def test_a_server_sending_too_much_is_cut_off(mgr, capsys, server, monkeypatch, chunk_sizes, mode, limit,
                                              read_at_most):
    meta = write_meta(mgr)
    if chunk_sizes:
        for entry, part in zip(meta["chunks"], PARTS):
            entry["size"] = len(part)
        mgr.metadata_file.write_text(json.dumps(meta))
    serve_model(server, monkeypatch)
    server.files[NAMES[0]] = PARTS[0] + b"x" * (4 * MiB)
    if mode:
        server.mode[NAMES[0]] = mode
    received = []
    opened = urllib.request.OpenerDirector.open

    def counting_open(*args, **kwargs):
        resp = opened(*args, **kwargs)
        read = resp.read
        resp.read = lambda n=-1: received.append(len(piece := read(n))) or piece
        return resp

    monkeypatch.setattr(urllib.request.OpenerDirector, "open", counting_open)
    assert mr.get_model_file_path() is None
    out = capsys.readouterr().out
    assert f"Failed to download model chunks: {NAMES[0]}: the server sends more than the {limit} bytes expected" in out
    assert sum(received) <= read_at_most and len(server.requests) == 1
    assert files_under(mgr.cache_dir) == []


@pytest.mark.parametrize("bad", ["layersegmodel.000\n", "layersegmodel.0\t1", "layersegmodel.\x1b[2J",
                                 "layersegmodel.\x7f", "layersegmodel.\x85", "layersegmodel.0\r"])
def test_chunk_names_with_control_characters_are_refused(mgr, capsys, server, monkeypatch, bad):
    names = [NAMES[0], bad]
    write_meta(mgr, PARTS[:2], names)
    # The files exist under those very names: still nothing is read or fetched.
    write_chunks(mgr.package_chunks_dir, PARTS[:2], names)
    serve_model(server, monkeypatch, PARTS[:2], names)
    assert mr.has_bundled_chunks() is False and mgr._local_chunks_dir() is None
    assert mr.get_model_file_path() is None
    out = capsys.readouterr().out
    assert out == f"Error: metadata lists chunk names that are not plain file names: {[bad]!r}\n"
    assert server.requests == [] and not mgr.cache_dir.exists()
    assert mgr._reassemble_from(mgr.package_chunks_dir, json.loads(mgr.metadata_file.read_text())) is False
    assert capsys.readouterr().out == f"Error: Chunk name is not a plain file name: {bad!r}\n"


# ------------------------------------------------------ bounded downloads --


@pytest.mark.parametrize("target, refused", [
    ("ftp://127.0.0.1:FTP/layersegmodel.000", True),
    ("/models/layersegmodel/moved", False),
])
def test_redirects_are_followed_to_web_addresses_only(mgr, capsys, server, monkeypatch, target, refused):
    ftp, contacts = socket.create_server(("127.0.0.1", 0)), []

    def answer_as_ftp():
        try:
            conn, _ = ftp.accept()
        except OSError:
            return
        contacts.append(1)
        conn.sendall(b"421 Service not available\r\n")
        conn.close()

    threading.Thread(target=answer_as_ftp, daemon=True).start()
    write_meta(mgr)
    serve_model(server, monkeypatch)
    server.files["moved"] = PARTS[0]
    target = target.replace("FTP", str(ftp.getsockname()[1]))
    server.mode[NAMES[0]] = f"redirect {target}"
    try:
        path = mr.get_model_file_path()
    finally:
        with contextlib.suppress(OSError):  # wakes the waiting accept
            ftp.shutdown(socket.SHUT_RDWR)
        ftp.close()
    out = capsys.readouterr().out
    if refused:
        assert path is None and contacts == [] and out.endswith(
            f"Failed to download model chunks: HTTP Error 302: redirect to {target} refused: "
            "only http and https are followed\n")
        assert files_under(mgr.cache_dir) == []
    else:
        assert path == mgr.model_file and mgr.model_file.read_bytes() == JOINED


@pytest.mark.parametrize("mode, capped", [("stall_head", True), ("stall", True), ("trickle", True),
                                          ("trickle nolength", False)])
def test_a_stalled_or_trickling_server_is_given_up_with_a_message(mgr, capsys, server, monkeypatch, tmp_path,
                                                                   mode, capped):
    # Almost no time allowed, so the wait ends at once whatever the server does.
    monkeypatch.setattr(mr, "_DOWNLOAD_BASE_SECONDS", 0)
    monkeypatch.setattr(mr, "_DOWNLOAD_MIN_RATE", 1e9)
    write_meta(mgr)
    serve_model(server, monkeypatch)
    server.mode[NAMES[0]] = mode
    if capped:
        assert mr.get_model_file_path() is None
        out = capsys.readouterr().out
        assert re.search(rf"\nFailed to download model chunks: {NAMES[0]}: download too slow: \d+ of \d+ bytes "
                         r"received in the 0\.0 s allowed \(at least 1e\+09 bytes per second\)\n$", out), out
        assert files_under(mgr.cache_dir) == []
    else:
        # Without any size the time allowed grows with what arrives.
        with pytest.raises(TimeoutError, match=r"^chunk: download too slow: \d+ bytes received"):
            mr._download_file(f"{server.base}/{NAMES[0]}", tmp_path / "d" / "chunk", description="chunk")
        assert files_under(tmp_path / "d") == []


def test_the_time_allowed_follows_the_announced_length_below_the_cap(tmp_path, server, monkeypatch):
    # Capped at 5000 bytes, the headers may take 5 s; once 500 bytes are
    # announced, the body gets the 0.5 s that 500 bytes take at the least rate.
    monkeypatch.setattr(mr, "_DOWNLOAD_BASE_SECONDS", 0)
    monkeypatch.setattr(mr, "_DOWNLOAD_MIN_RATE", 1000)
    server.files["f.bin"] = b"x" * 500
    server.mode["f.bin"] = "stall"
    with pytest.raises(TimeoutError) as err:
        mr._download_file(f"{server.base}/f.bin", tmp_path / "f.bin", description="f", max_bytes=5000)
    assert str(err.value) == ("f: download too slow: 0 of 500 bytes received in the 0.5 s allowed "
                              "(at least 1000 bytes per second)")
    assert files_under(tmp_path) == []


@pytest.mark.parametrize("original_size", [None, "17"])
def test_a_chunk_without_any_size_is_not_downloaded(mgr, capsys, server, monkeypatch, original_size):
    meta = write_meta(mgr, original_size=original_size)
    mgr.metadata_file.write_text(json.dumps({k: v for k, v in meta.items() if v is not None}))
    serve_model(server, monkeypatch)
    server.files[NAMES[0]] = PARTS[0] + b"x" * MiB
    server.mode[NAMES[0]] = "nolength"
    assert mr.get_model_file_path() is None
    assert capsys.readouterr().out == (
        f"Error: metadata gives no size for the chunks {NAMES!r} (no \"size\" and no \"original_size\"); "
        "they are not downloaded.\n")
    assert server.requests == [] and not mgr.cache_dir.exists()


def test_two_processes_fetching_at_once_both_get_the_model(mgr, capsys, server, monkeypatch, pkg, qtbot):
    write_meta(mgr)
    serve_model(server, monkeypatch)
    server.mode[NAMES[0]] = "hold_first"
    code = ("import sys\n"
            "import tarvex_ext_durivud_stratify.utils.model_rejoin as mr\n"
            "mr.__file__ = sys.argv[1]\n"
            "print(mr.get_model_file_path())\n")
    env = dict(os.environ, PYTHONPATH=os.pathsep.join(str(p) for p in (ROOT, ROOT / "host", ROOT / "tests")))
    other = subprocess.Popen([sys.executable, "-c", code, mr.__file__], env=env, text=True,
                             stdout=subprocess.PIPE, stderr=subprocess.PIPE)
    try:
        # The other process is held in the middle of the first chunk, its file open.
        qtbot.waitUntil(lambda: files_under(mgr.chunks_dir) != [], timeout=30000)
        assert mr.get_model_file_path() == mgr.model_file
    finally:
        server.release.set()
        out, err = other.communicate(timeout=60)
    assert other.returncode == 0, err
    assert out.splitlines()[-1] == str(mgr.model_file), out
    assert mgr.model_file.read_bytes() == JOINED
    assert files_under(mgr.cache_dir) == ["chunks/" + n for n in NAMES] + ["layersegmodel.enc"]


def test_temporary_files_of_ended_processes_go_at_the_next_join(mgr, server, monkeypatch):
    write_meta(mgr)
    serve_model(server, monkeypatch)
    ended = int(subprocess.run([sys.executable, "-c", "import os; print(os.getpid())"],
                               capture_output=True, text=True, check=True).stdout)
    running, me, other = os.getppid(), os.geteuid(), os.geteuid() + 1
    planted = {  # file: (whether it stays, its owner)
        f"layersegmodel.enc.{ended}-140213.part": (False, me),
        f"layersegmodel.enc.{ended}-140213-1.part": (False, me),
        f"chunks/{NAMES[1]}.{ended}-140213.part": (False, me),
        f"layersegmodel.enc.{running}-140213.part": (True, me),
        f"chunks/{NAMES[1]}.{running}-1.part": (True, me),
        f"layersegmodel.enc.{os.getpid()}-1.part": (True, me),
        f"notes.{ended}-1.part": (True, me),
        f"chunks/other.{ended}-1.part": (True, me),
        # Another user's in a shared cache: its process may run in another
        # pid namespace, where it looks ended from here.
        f"layersegmodel.enc.{ended}-140214.part": (True, other),
        f"layersegmodel.enc.{ended}-140214-1.part": (True, other),
        f"chunks/{NAMES[1]}.{ended}-140214.part": (True, other),
    }
    if me != 0:  # only root plants another user's files
        planted = {name: row for name, row in planted.items() if row[1] == me}
    for name, (_, owner) in planted.items():
        (mgr.cache_dir / name).parent.mkdir(parents=True, exist_ok=True)
        (mgr.cache_dir / name).write_bytes(b"x" * 1000)
        os.chown(mgr.cache_dir / name, owner, -1)
    assert mr.get_model_file_path() == mgr.model_file
    kept = sorted(name for name, (stays, _) in planted.items() if stays)
    assert files_under(mgr.cache_dir) == sorted(kept + ["chunks/" + n for n in NAMES] + ["layersegmodel.enc"])


@pytest.mark.parametrize("length", [300, 250])
def test_an_overlong_chunk_name_is_refused_with_a_message(mgr, capsys, server, monkeypatch, length):
    long_name = "layersegmodel." + "x" * (length - 14)
    names = [long_name, NAMES[1]]
    write_meta(mgr, PARTS[:2], names)
    serve_model(server, monkeypatch, PARTS[:2], names)
    assert mr.has_bundled_chunks() is False and mr.ensure_model_ready() is False
    assert mr.get_model_file_path() is None
    assert capsys.readouterr().out == f"Error: metadata lists chunk names too long for a file name: {[long_name]!r}\n"
    assert server.requests == [] and not mgr.cache_dir.exists()


def test_line_breaks_in_a_url_are_printed_escaped(mgr, capsys, server, monkeypatch):
    write_meta(mgr)
    serve_model(server, monkeypatch)
    monkeypatch.setenv("TARVEX_EXT_MODEL_URL", f"{server.base}/x\r\nInjected: yes")
    assert mr.get_model_file_path() is None
    out = capsys.readouterr().out
    assert f"Downloading {NAMES[0]}: {server.base}/x\\r\\nInjected: yes/{NAMES[0]}\n" in out
    assert not any(line.startswith("Injected") for line in out.splitlines()), out


ODD_NAMES = ["layersegmodel.ä-1", "layersegmodel.部分", "layersegmodel.a b%20c+d"]


@pytest.mark.parametrize("query, names", [("?token=s3cret", NAMES), ("", ODD_NAMES), ("?token=s3cret", ODD_NAMES)])
def test_chunk_urls_carry_the_encoded_name_and_print_no_query(mgr, capsys, server, monkeypatch, query, names):
    write_meta(mgr, PARTS, names)
    serve_model(server, monkeypatch, PARTS, names)
    monkeypatch.setenv("TARVEX_EXT_MODEL_URL", f"{server.base}/{query}")
    assert mr.get_model_file_path() == mgr.model_file and mgr.model_file.read_bytes() == JOINED
    quoted = [urllib.parse.quote(n, safe="") for n in names]
    # The name goes into the path; the base's query stays the query.
    assert server.paths() == [f"/models/layersegmodel/{q}{query}" for q in quoted]
    out = capsys.readouterr().out
    shown = "?***" if query else ""
    assert [line for line in out.split("\n") if line.startswith("Downloading")] == [
        f"Downloading {n}: {server.base}/{q}{shown}" for n, q in zip(names, quoted)]
    assert "s3cret" not in out
    assert files_under(mgr.chunks_dir) == sorted(names)


def test_the_ai_run_keeps_its_progress_dialog_painting_during_a_download(mgr, server, monkeypatch, make_env, qtbot):
    from PySide6.QtCore import QObject, Signal, Slot

    from ai_edit_support import editor_module, package_model_key, tiny_layer_model

    ed = editor_module()
    model = mgr.cache_dir.parent / "source.enc"
    model.parent.mkdir(parents=True)
    ed.utils.encipherModel(tiny_layer_model(), str(model), key=package_model_key())
    data = model.read_bytes()
    parts = [data[: len(data) // 2], data[len(data) // 2:]]
    write_meta(mgr, parts, NAMES[:2])
    serve_model(server, monkeypatch, parts, NAMES[:2])

    env = make_env(frames=3, rows=30, cols=8)
    for arr in env.curves.values():
        arr[...] = 0

    class Relay(QObject):
        asked = Signal()

        def __init__(self):
            super().__init__()
            self.labels = []
            self.asked.connect(self.seen)

        @Slot()
        def seen(self):
            self.labels.append(env.e._ai_seg_progress.labelText())
            server.release.set()

    # The server holds the first chunk's body until the window has handled
    # an event sent meanwhile.
    relay = Relay()

    def gate():
        relay.asked.emit()
        server.release.wait()

    server.mode[NAMES[0]] = "gate"
    server.gate = gate
    env.e.controlPanel.pushButton_ai_seg.click()
    qtbot.waitUntil(lambda: env.e._ai_seg_worker is None and env.e.controlPanel.pushButton_ai_seg.isEnabled(),
                    timeout=30000)
    assert relay.labels == ["Loading AI model..."]
    assert env.e.ort_session is not None and mgr.model_file.read_bytes() == data


# ------------------------------------------------- downloads that are given up --

GIVE_UP_DOWNLOADS = r"""
import json, os, sys, threading
import tarvex_ext_durivud_stratify.utils.model_rejoin as mr


def sockets():
    count = 0
    for fd in os.listdir("/proc/self/fd"):
        try:
            count += os.readlink(f"/proc/self/fd/{fd}").startswith("socket:")
        except OSError:
            pass
    return count


url, folder = sys.argv[1:3]
mr._DOWNLOAD_BASE_SECONDS = 0.2
mr._DOWNLOAD_MIN_RATE = 1e9
before, after = (threading.active_count(), sockets()), []
for i in range(5):
    try:
        mr._download_file(url, os.path.join(folder, f"chunk{i}"), description="chunk")
    except TimeoutError:
        pass
    after.append((threading.active_count(), sockets()))
print(json.dumps({"before": before, "after": after, "left": sorted(os.listdir(folder))}))
"""


@contextlib.contextmanager
def silent_server():
    """A loopback TCP server that takes connections and never says a word, so
    a TLS handshake with it waits; it stops by itself after a minute."""
    srv = socket.create_server(("127.0.0.1", 0))
    srv.settimeout(0.05)
    held, stop, deadline = [], threading.Event(), time.monotonic() + 60

    def take():
        while not stop.is_set() and time.monotonic() < deadline:
            with contextlib.suppress(OSError):
                held.append(srv.accept()[0])

    thread = threading.Thread(target=take, daemon=True)
    thread.start()
    try:
        yield srv.getsockname()[1]
    finally:
        stop.set()
        thread.join(5)
        for conn in held:
            conn.close()
        srv.close()


@pytest.mark.skipif(not os.path.isdir("/proc/self/fd"), reason="counts the process's sockets in /proc")
@pytest.mark.timeout(600)  # three fresh processes, on a busy machine
@pytest.mark.parametrize("mode", ["stall_head", "stall", "trickle", "tls handshake"])
def test_a_given_up_download_leaves_no_thread_or_socket_and_the_process_exits_cleanly(server, tmp_path, mode):
    server.files["slow"] = b"x" * 100000
    server.mode["slow"] = mode
    with contextlib.ExitStack() as stack:
        url = f"{server.base}/slow"
        if mode == "tls handshake":
            url = f"https://127.0.0.1:{stack.enter_context(silent_server())}/slow"
        for run in range(3):
            folder = tmp_path / f"run{run}"
            folder.mkdir()
            proc = run_python(GIVE_UP_DOWNLOADS, args=[url, folder], timeout=60)
            assert proc.returncode == 0, proc.stderr[-3000:]
            out = json.loads(proc.stdout.strip().splitlines()[-1])
            # Each download was given up with its reading thread and socket gone.
            assert out["after"] == [out["before"]] * 5, out
            assert out["left"] == []


def download_threads():
    return [t for t in threading.enumerate() if t.name == "model chunk download"]


def test_closing_the_window_during_the_ai_runs_download_ends_it_quietly(mgr, server, monkeypatch, make_env, qtbot,
                                                                        capsys, caplog):
    from PySide6.QtCore import QTimer

    from ai_edit_support import editor_module

    ed = editor_module()
    # The first chunk's body never comes; without a stop the run would wait for its deadline.
    monkeypatch.setattr(mr, "_DOWNLOAD_BASE_SECONDS", 10.0)
    write_meta(mgr)
    serve_model(server, monkeypatch)
    server.mode[NAMES[0]] = "stall"
    env = make_env(frames=3, rows=30, cols=8)
    for arr in env.curves.values():
        arr[...] = 0
    e = env.e

    def close_once_asked():
        if not server.requests:
            QTimer.singleShot(10, close_once_asked)
            return
        env.w.close()

    QTimer.singleShot(0, close_once_asked)
    capsys.readouterr()
    caplog.clear()
    with caplog.at_level(logging.INFO, logger=ed.__name__):
        e.controlPanel.pushButton_ai_seg.click()
    out = capsys.readouterr().out
    assert f"Model chunks not downloaded: download of {NAMES[0]} stopped" in out, out
    assert "too slow" not in out
    assert download_threads() == []
    assert files_under(mgr.cache_dir) == []
    records = [r for r in caplog.records if r.name == ed.__name__]
    assert [r.getMessage() for r in records if r.levelno >= logging.WARNING] == []
    assert "AI segmentation cancelled while loading the model" in [r.getMessage() for r in records]
    assert e._ai_seg_progress is None and e._ai_seg_worker is None and e.ort_session is None
    # Shown again, the editor can start the next run.
    assert e.controlPanel.pushButton_ai_seg.isEnabled()


def served_real_model(mgr, server, monkeypatch):
    """The real enciphered test model, served in two chunks; its bytes."""
    from ai_edit_support import editor_module, package_model_key, tiny_layer_model

    model = mgr.cache_dir.parent / "source.enc"
    model.parent.mkdir(parents=True)
    editor_module().utils.encipherModel(tiny_layer_model(), str(model), key=package_model_key())
    data = model.read_bytes()
    parts = [data[: len(data) // 2], data[len(data) // 2:]]
    write_meta(mgr, parts, NAMES[:2])
    serve_model(server, monkeypatch, parts, NAMES[:2])
    return data


def close_when(w, ready):
    from PySide6.QtCore import QTimer

    def close():
        if not ready():
            QTimer.singleShot(10, close)
            return
        w.close()

    QTimer.singleShot(0, close)


def test_a_run_after_closing_during_its_download_downloads_again_and_loads_the_model(mgr, server, monkeypatch,
                                                                                      make_env, qtbot, capsys):
    """The first run's stop check must not outlive it: the editor shown again
    fetches the model and runs with it."""
    monkeypatch.setattr(mr, "_DOWNLOAD_BASE_SECONDS", 10.0)
    data = served_real_model(mgr, server, monkeypatch)
    server.mode[NAMES[0]] = "stall"
    env = make_env(frames=3, rows=30, cols=8)
    for arr in env.curves.values():
        arr[...] = 0
    e, button = env.e, env.e.controlPanel.pushButton_ai_seg
    close_when(env.w, lambda: server.requests)
    button.click()
    assert f"Model chunks not downloaded: download of {NAMES[0]} stopped" in capsys.readouterr().out
    assert e.ort_session is None and download_threads() == []

    server.mode[NAMES[0]] = ""
    server.release.set()  # the stalled answer of the first run ends
    env.w.show()
    button.click()
    qtbot.waitUntil(lambda: e._ai_seg_worker is None and button.isEnabled(), timeout=30000)
    out = capsys.readouterr().out
    assert "stopped" not in out, out
    assert [p.rsplit("/", 1)[-1] for p in server.paths()] == [NAMES[0], *NAMES[:2]]
    assert e.ort_session is not None and mgr.model_file.read_bytes() == data
    assert env.w.ui.statusbar.currentMessage().startswith("Segmentation Done")


MODEL_HOST = "model-host.test"


def name_the_server(server, monkeypatch, addresses=("127.0.0.1",), before_answer=None):
    """Serves the model under the host name MODEL_HOST, whose lookup answers
    the `addresses` (the server listens on 127.0.0.1 only; an (address,
    port) pair names a port of its own) once `before_answer()` returned;
    other names are looked up as usual. Returns the (thread name, daemon) of
    each lookup of MODEL_HOST."""
    real_lookup, lookups = socket.getaddrinfo, []

    def lookup(host, port, *args, **kwargs):
        if host != MODEL_HOST:
            return real_lookup(host, port, *args, **kwargs)
        lookups.append((threading.current_thread().name, threading.current_thread().daemon))
        if before_answer:
            before_answer()
        return [info for address in addresses
                for info in real_lookup(*(address if isinstance(address, tuple) else (address, port)), *args,
                                        **kwargs)]

    monkeypatch.setattr(socket, "getaddrinfo", lookup)
    server.base = server.base.replace("127.0.0.1", MODEL_HOST)
    monkeypatch.setenv("TARVEX_EXT_MODEL_URL", server.base)
    return lookups


def no_such_name():
    raise socket.gaierror(socket.EAI_NONAME, "Name or service not known")


# A name looked up on a daemon thread of its own, then each address it
# answers tried in turn; a failed lookup fails the download with its reason.
@pytest.mark.parametrize("addresses, before_answer, fetched, line", [
    (("127.0.0.2", "127.0.0.1"), None, True, None),
    ((), no_such_name, False, "<urlopen error [Errno -2] Name or service not known>"),
    ((), None, False, "<urlopen error getaddrinfo returns an empty list>"),
])
def test_a_named_model_host_is_looked_up_apart_and_each_address_tried(mgr, capsys, server, monkeypatch, addresses,
                                                                      before_answer, fetched, line):
    write_meta(mgr)
    serve_model(server, monkeypatch)
    lookups = name_the_server(server, monkeypatch, addresses, before_answer)
    port = urllib.parse.urlsplit(server.base).port
    assert (mr.get_model_file_path() == mgr.model_file) is fetched
    assert lookups and set(lookups) == {("model chunk name lookup", True)}
    if fetched:
        # The request names the host, not the address it went to.
        assert mgr.model_file.read_bytes() == JOINED and server.hosts == [f"{MODEL_HOST}:{port}"] * len(NAMES)
    else:
        assert server.requests == []
        assert f"Failed to download model chunks: {line}" in capsys.readouterr().out


def test_tls_to_a_named_model_host_checks_the_certificate_against_the_name(mgr, server, monkeypatch):
    import ssl

    write_meta(mgr)
    serve_model(server, monkeypatch)
    name_the_server(server, monkeypatch)
    monkeypatch.setenv("TARVEX_EXT_MODEL_URL", server.base.replace("http://", "https://"))
    handshakes = []

    def wrap_socket(context, sock, *args, server_hostname=None, **kwargs):
        handshakes.append((server_hostname, sock.getpeername()[0], context.check_hostname, context.verify_mode))
        raise ssl.SSLCertVerificationError("no handshake in this test")

    monkeypatch.setattr(ssl.SSLContext, "wrap_socket", wrap_socket)
    assert mr.get_model_file_path() is None
    assert handshakes and set(handshakes) == {(MODEL_HOST, "127.0.0.1", True, ssl.CERT_REQUIRED)}


def test_a_close_during_a_stalled_name_lookup_ends_the_download_at_once(mgr, server, monkeypatch, make_env, qtbot,
                                                                        capsys):
    """Nothing interrupts a host-name lookup: the window's close ends the
    download's reading thread while the lookup still waits, and the
    lookup's late answer sends nothing."""
    write_meta(mgr)
    serve_model(server, monkeypatch)
    looking, release, answered = threading.Event(), threading.Event(), []

    def held():
        looking.set()
        # Released by the test; the bound only keeps a fault from hanging.
        answered.append(release.wait(20))

    lookups = name_the_server(server, monkeypatch, before_answer=held)
    env = make_env(frames=3, rows=30, cols=8)
    for arr in env.curves.values():
        arr[...] = 0
    close_when(env.w, looking.is_set)
    env.e.controlPanel.pushButton_ai_seg.click()
    # The close and the end of the run came back while the lookup still waits.
    assert f"Model chunks not downloaded: download of {NAMES[0]} stopped" in capsys.readouterr().out
    assert env.e.controlPanel.pushButton_ai_seg.isEnabled() and env.e._ai_seg_progress is None
    qtbot.waitUntil(lambda: download_threads() == [], timeout=5000)
    assert answered == [] and lookups == [("model chunk name lookup", True)]
    release.set()
    qtbot.waitUntil(lambda: not any(t.name == "model chunk name lookup" for t in threading.enumerate()),
                    timeout=5000)
    assert answered == [True] and server.requests == []
    assert files_under(mgr.cache_dir) == []


def test_tries_given_up_during_a_stalled_name_lookup_share_one_lookup(mgr, server, monkeypatch, tmp_path):
    """Tries stopped while the host's name gets no answer wait for the one
    lookup in flight instead of each leaving a thread of its own behind;
    once it answers, the next try downloads."""
    write_meta(mgr)
    serve_model(server, monkeypatch)
    release = threading.Event()
    # Released by the test; the bound only keeps a fault from hanging.
    lookups = name_the_server(server, monkeypatch, before_answer=lambda: release.wait(20))
    for _ in range(6):
        began = time.monotonic()
        with mr.stop_downloads_when(lambda: time.monotonic() - began > 0.2):
            with pytest.raises(mr._DownloadStopped):
                mr._download_file(f"{server.base}/{NAMES[0]}", tmp_path / "d" / "chunk")
    looking = [t for t in threading.enumerate() if t.name == "model chunk name lookup"]
    assert len(looking) == 1 and len(lookups) == 1 and server.requests == []
    release.set()
    looking[0].join(5)
    assert mr.get_model_file_path() == mgr.model_file and mgr.model_file.read_bytes() == JOINED


@pytest.mark.parametrize("failure", ["thread start", "lookup"])
def test_tries_sharing_a_failed_lookup_each_end_with_an_error_of_their_own(server, monkeypatch, tmp_path, failure):
    """Two tries wait for one lookup of the host's name. Whether its thread
    cannot start (as at the interpreter's exit) or the lookup fails, both
    end with the error, each raising an exception object of its own."""
    serve_model(server, monkeypatch)
    shared = threading.Event()

    class Flights(dict):
        # Tells when a try found the lookup of another in flight.
        def get(self, key, *default):
            found = super().get(key, *default)
            if found is not None:
                shared.set()
            return found

    monkeypatch.setattr(mr, "_lookups_in_flight", Flights())
    real_start = threading.Thread.start
    if failure == "thread start":
        lookups = name_the_server(server, monkeypatch)

        def start(thread):
            if thread.name != "model chunk name lookup":
                return real_start(thread)
            # The bound only keeps a fault from hanging.
            shared.wait(10)
            raise RuntimeError("can't create new thread at interpreter shutdown")

        monkeypatch.setattr(threading.Thread, "start", start)
    else:
        lookups = name_the_server(server, monkeypatch, before_answer=lambda: (shared.wait(10), no_such_name()))
    errors = {}
    # Without an answer a try would wait for its whole allowance: stopped
    # long before, it says so.
    give_up = time.monotonic() + 10

    def try_download(n):
        with mr.stop_downloads_when(lambda: time.monotonic() > give_up):
            try:
                mr._download_file(f"{server.base}/{NAMES[0]}", tmp_path / str(n) / "chunk")
            except Exception as error:
                errors[n] = error

    tries = [threading.Thread(target=try_download, args=(n,)) for n in range(2)]
    for thread in tries:
        real_start(thread)
    for thread in tries:
        thread.join(30)
    assert not any(thread.is_alive() for thread in tries) and shared.is_set()
    if failure == "thread start":
        assert lookups == []
        reasons = [errors.get(n) for n in range(2)]
        assert [(type(r), str(r)) for r in reasons] == [(RuntimeError, "can't create new thread at interpreter "
                                                                       "shutdown")] * 2, errors
    else:
        assert len(lookups) == 1
        assert [type(errors.get(n)) for n in range(2)] == [urllib.error.URLError] * 2, errors
        reasons = [errors[n].reason for n in range(2)]
        assert [(type(r), r.errno) for r in reasons] == [(socket.gaierror, socket.EAI_NONAME)] * 2
    assert reasons[0] is not reasons[1]
    assert server.requests == []


@contextlib.contextmanager
def dead_listeners(*addresses):
    """Listeners on the loopback `addresses` that answer no connect: their
    accept queue is full and nothing accepts. Yields their (address, port)s."""
    with contextlib.ExitStack() as stack:
        found = []
        for address in addresses:
            srv = stack.enter_context(socket.socket())
            try:
                srv.bind((address, 0))
            except OSError:
                pytest.skip(f"no loopback address {address} here")
            srv.listen(0)
            for _ in range(16):
                client = stack.enter_context(socket.socket())
                # A connect the full queue leaves unanswered; the bound only
                # tells that it is not answered.
                client.settimeout(0.5)
                try:
                    client.connect(srv.getsockname())
                except TimeoutError:
                    break
            else:
                pytest.fail(f"the accept queue of {address} never filled")
            found.append(srv.getsockname())
        yield found


@pytest.fixture
def fast_connect_clock(monkeypatch):
    """time.monotonic as the download's reading threads see it: each reading
    one second later than the last, so the wait of a connect that gets no
    answer passes its seconds in about as many of its 50 ms polls. Other
    threads read the true clock. Returns each reading thread's readings."""
    real, readings = time.monotonic, {}

    def monotonic():
        thread = threading.current_thread()
        if thread.name != "model chunk download":
            return real()
        taken = readings.setdefault(thread.ident, [])
        taken.append(real() + len(taken))
        return taken[-1]

    monkeypatch.setattr(time, "monotonic", monotonic)
    return readings


def record_connects(monkeypatch):
    """The addresses the sockets made from now on connect to, in order."""
    tried = []

    class Recording(socket.socket):
        def connect_ex(self, address):
            tried.append(address)
            return super().connect_ex(address)

    monkeypatch.setattr(socket, "socket", Recording)
    return tried


def test_dead_addresses_of_the_model_host_cost_their_wait_once_and_no_chunk_time(mgr, server, monkeypatch,
                                                                                 fast_connect_clock):
    """The host's name answers two addresses that take no connection before
    the server's own. The first chunk waits for each once, the later ones
    go to the address that answered, and the waits for connects take
    nothing from a chunk's allowance."""
    write_meta(mgr)
    serve_model(server, monkeypatch)
    # Less than the two unanswered connects take, even on the patched clock.
    monkeypatch.setattr(mr, "_DOWNLOAD_BASE_SECONDS", 2.0)
    live = ("127.0.0.1", urllib.parse.urlsplit(server.base).port)
    with dead_listeners("127.0.0.2", "127.0.0.3") as dead:
        name_the_server(server, monkeypatch, [*dead, live])
        tried = record_connects(monkeypatch)
        assert mr.get_model_file_path() == mgr.model_file
    assert mgr.model_file.read_bytes() == JOINED and len(server.requests) == len(NAMES)
    assert tried == [*dead, *[live] * len(NAMES)]


def test_a_dead_address_is_tried_last_not_skipped(mgr, server, monkeypatch, fast_connect_clock):
    """An address that took no connection for the first chunk comes up: the
    name then answers another dead address before it, and it alone answers.
    The later chunks still try it, after the other."""
    write_meta(mgr)
    serve_model(server, monkeypatch)
    live = ("127.0.0.1", urllib.parse.urlsplit(server.base).port)
    with socket.socket() as probe:
        try:
            probe.bind(("127.0.0.2", 0))
        except OSError:
            pytest.skip("no loopback address 127.0.0.2 here")
        back = probe.getsockname()  # nothing listens there until it comes up
    with dead_listeners("127.0.0.3") as [dead], contextlib.ExitStack() as stack:
        answer = [back, live]

        def after_the_first_chunk():
            if not server.requests or live not in answer:
                return
            srv = http.server.ThreadingHTTPServer(back, server.handler)
            srv.daemon_threads = True
            threading.Thread(target=srv.serve_forever, args=(0.05,), daemon=True).start()
            stack.callback(srv.server_close)
            stack.callback(srv.shutdown)
            answer[:] = [dead, back]

        name_the_server(server, monkeypatch, answer, before_answer=after_the_first_chunk)
        tried = record_connects(monkeypatch)
        assert mr.get_model_file_path() == mgr.model_file
    assert mgr.model_file.read_bytes() == JOINED and len(server.requests) == len(NAMES)
    assert tried == [back, live, dead, back, back]


def test_a_connect_that_gets_no_answer_is_given_up_after_30_seconds(tmp_path, fast_connect_clock):
    with dead_listeners("127.0.0.1") as [dead]:
        with pytest.raises(urllib.error.URLError, match="timed out"):
            mr._download_file(f"http://{dead[0]}:{dead[1]}/chunk", tmp_path / "chunk", max_bytes=10)
    [readings] = fast_connect_clock.values()
    # Its first reading set the deadline, its last one passed it.
    assert 30 <= readings[-1] - readings[0] < 60, readings


QUIT_DURING_DOWNLOAD = r"""
import glob, os, sys
import numpy as np
import launcher
from PySide6.QtCore import QTimer
from PySide6.QtWidgets import QApplication, QMessageBox
from tarvex.utils.fileIO import FileIO
import tarvex_ext_durivud_stratify.utils.model_rejoin as mr

folder, package_file, delay_ms, how = sys.argv[1], sys.argv[2], int(sys.argv[3]), sys.argv[4]
mr.__file__ = package_file
# Far beyond the child's limit: only the quit ends this download, however
# long the quit takes to come.
mr._DOWNLOAD_BASE_SECONDS = 3600.0
app = QApplication.instance() or QApplication([])
window, _ext = launcher.build_main_window(launcher.parse_args([]))
from tvx_testing import editor_module
ed = editor_module()
from tvx_testing import MessageBoxes
ed.QMessageBox = MessageBoxes(answer=QMessageBox.StandardButton.Yes)
widget = window.workspace_widget
widget.updateResolutionDlg = lambda: None
path = os.path.join(folder, "scan.foct")
FileIO.write_volume_file(path, np.linspace(0, 1, 3 * 40 * 8, dtype=np.float32).reshape(3, 40, 8))
window.show()
launcher.open_in_workspace(widget, path)
parts = os.path.join(mr.ModelFileManager().chunks_dir, "*.part")


pumps = QTimer()
pumps.setInterval(0)
pumped = []


def count_pump():
    # The download looks at its stop at each pump of the window: one that
    # pumps on with its temporary file there did not stop at the quit.
    if glob.glob(parts):
        pumped.append(1)
        if len(pumped) == 100:
            print("the download went on through 100 pumps after the quit", file=sys.stderr, flush=True)
            os._exit(3)


def quit_now():
    # quit() closes the windows first; exit() only ends the event loops.
    app.quit() if how == "quit" else app.exit(0)
    pumps.timeout.connect(count_pump)
    pumps.start()


def quit_during_download():
    # The first chunk's temporary file is there once its headers came.
    if not glob.glob(parts):
        QTimer.singleShot(5, quit_during_download)
        return
    QTimer.singleShot(delay_ms, quit_now)


def start():
    if widget.oct_data is None or not launcher.loading_done(widget):
        QTimer.singleShot(10, start)
        return
    QTimer.singleShot(0, quit_during_download)
    widget.Stratify.controlPanel.pushButton_ai_seg.click()


QTimer.singleShot(0, start)
app.exec()
window.deleteLater()
"""


# Five fresh processes with the whole window, each allowed what is left of
# this: on a busy machine one alone may take minutes; only a hang comes near.
@pytest.mark.timeout(1800)
@pytest.mark.parametrize("how", ["quit", "exit"])
def test_quitting_during_the_ai_runs_download_exits_cleanly(mgr, server, monkeypatch, tmp_path, how):
    import random

    write_meta(mgr)
    serve_model(server, monkeypatch)
    server.mode[NAMES[0]] = "stall"
    seed = moment_seed()
    rng = random.Random(seed)
    for run in range(5):
        delay_ms = rng.randint(0, 300)
        at = f"seed {seed} (TVX_MOMENT_SEED={seed} replays it), {delay_ms} ms"
        try:
            proc = run_python(QUIT_DURING_DOWNLOAD, args=[tmp_path, mr.__file__, delay_ms, how], timeout=1800,
                              env={"QT_QPA_PLATFORM": "offscreen", "TARVEX_HOME": str(tmp_path / "home")})
        except subprocess.TimeoutExpired as expired:
            pytest.fail(f"{at}, run {run}: the process did not end: {(expired.stdout or b'')[-3000:]!r} "
                        f"{(expired.stderr or b'')[-3000:]!r}")
        assert proc.returncode == 0, (at, proc.stderr[-3000:])
        assert f"Model chunks not downloaded: download of {NAMES[0]} stopped" in proc.stdout, (at, proc.stdout)
        assert "too slow" not in proc.stdout and "Traceback" not in proc.stderr, (at, proc.stderr[-3000:])
        assert "already deleted" not in proc.stderr, at
        assert files_under(mgr.cache_dir) == [], at


CTRL_C_DURING_DOWNLOAD = r"""
import collections, json, os, random, signal, sys, threading
import tarvex_ext_durivud_stratify.utils.model_rejoin as mr

url, folder, seed, count, qt = sys.argv[1], sys.argv[2], int(sys.argv[3]), int(sys.argv[4]), sys.argv[5] == "qt"
# A runner started in the background may hand its children Ctrl+C ignored.
signal.signal(signal.SIGINT, signal.default_int_handler)
if qt:
    from PySide6.QtCore import QCoreApplication
    app = QCoreApplication([])
# Far beyond the child's limit: only the Ctrl+C ends a download in time.
mr._DOWNLOAD_BASE_SECONDS = 600.0
rng, started = random.Random(seed), threading.Semaphore(0)


def interrupt():
    for _ in range(count):
        started.acquire()
        threading.Event().wait(rng.uniform(0.06, 0.15))
        # Taken by this thread: the waiting main thread runs the handler at
        # its next check.
        signal.pthread_kill(threading.get_ident(), signal.SIGINT)


threading.Thread(target=interrupt, daemon=True).start()
outcomes = collections.Counter()
for _ in range(count):
    try:
        started.release()
        mr._download_file(url, os.path.join(folder, "chunk"), description="chunk")
        outcomes["finished"] += 1
    except KeyboardInterrupt:
        outcomes["KeyboardInterrupt"] += 1
    except BaseException as error:
        outcomes[f"{type(error).__name__}: {error}"] += 1
print(json.dumps(outcomes))
"""


@pytest.mark.skipif(not hasattr(signal, "pthread_kill"), reason="directs the signal at one thread")
@pytest.mark.parametrize("qt", ["qt", "no qt"])
def test_ctrl_c_taken_by_another_thread_while_a_download_waits_is_a_keyboard_interrupt(server, tmp_path, qt):
    """With a Qt application the waiting GUI thread keeps painting; with or
    without one, a Ctrl+C that another thread took meanwhile reaches the
    waiting main thread as KeyboardInterrupt, never as another error, and
    long before the download's time limit."""
    server.files["slow"] = b"x" * 1000
    server.mode["slow"] = "stall"
    seed, count = moment_seed(), 20
    at = f"seed {seed} (TVX_MOMENT_SEED={seed} replays it)"
    try:
        proc = run_python(CTRL_C_DURING_DOWNLOAD, args=[f"{server.base}/slow", tmp_path, seed, count, qt],
                          timeout=60, env={"QT_QPA_PLATFORM": "offscreen"})
    except subprocess.TimeoutExpired as expired:
        pytest.fail(f"{at}: a download waited on: {(expired.stdout or b'')[-3000:]!r}")
    assert proc.returncode == 0, (at, proc.stderr[-3000:])
    assert json.loads(proc.stdout.strip().splitlines()[-1]) == {"KeyboardInterrupt": count}, (at, proc.stdout[-3000:])


HOST_HANDLER_DURING_DOWNLOAD = r"""
import json, os, signal, socket, sys, threading
from PySide6.QtCore import QCoreApplication, QTimer
import tarvex_ext_durivud_stratify.utils.model_rejoin as mr

url, folder = sys.argv[1], sys.argv[2]
app = QCoreApplication([])
mr._DOWNLOAD_BASE_SECONDS = 60.0
wake, wake_end = socket.socketpair()
wake.setblocking(False)
wake_end.setblocking(False)
signal.set_wakeup_fd(wake_end.fileno())
calls = []


def host(signum, frame):
    calls.append("host")


def other(signum, frame):
    calls.append("other")


def name(handler):
    return {host: "host", other: "other"}.get(handler, repr(handler))


signal.signal(signal.SIGINT, host)
seen, replaced = [], []


def slot():
    # Runs while the download keeps the application painting: looks at the
    # handler and sends this thread a Ctrl+C, whose handler runs at once. On
    # its 3rd run it installs a handler of its own, keeping the one it
    # replaced, and on its 6th it puts that back.
    now = signal.getsignal(signal.SIGINT)
    before = len(calls)
    signal.pthread_kill(threading.get_ident(), signal.SIGINT)
    seen.append([name(now), calls[before:]])
    if len(seen) == 3:
        replaced.append(signal.signal(signal.SIGINT, other))
    elif len(seen) == 6:
        signal.signal(signal.SIGINT, replaced[0])


timer = QTimer()
timer.setInterval(1)
timer.timeout.connect(slot)
timer.start()
outcome = "finished"
try:
    with mr.stop_downloads_when(lambda: len(seen) >= 8):
        mr._download_file(url, os.path.join(folder, "chunk"), description="chunk")
except BaseException as error:
    outcome = type(error).__name__
timer.stop()
after = name(signal.getsignal(signal.SIGINT))
before = len(calls)
signal.pthread_kill(threading.get_ident(), signal.SIGINT)
last = calls[before:]
woken = 0
try:
    while True:
        woken += len(wake.recv(4096))
except BlockingIOError:
    pass
print(json.dumps({"outcome": outcome, "seen": seen, "replaced": [name(h) for h in replaced], "after": after,
                  "last": last, "sent": len(seen) + 1, "calls": len(calls), "wakeup bytes": woken}))
"""


@pytest.mark.skipif(not hasattr(signal, "pthread_kill"), reason="directs the signal at one thread")
def test_the_host_s_ctrl_c_handler_stays_its_own_during_a_download(server, tmp_path):
    """A slot that runs while a download keeps the application painting sees
    the host's SIGINT handler; what it installs and puts back stays; each
    Ctrl+C reaches the handler in place at once, and writes one wakeup byte."""
    server.files["slow"] = b"x" * 1000
    server.mode["slow"] = "stall"
    proc = run_python(HOST_HANDLER_DURING_DOWNLOAD, args=[f"{server.base}/slow", tmp_path], timeout=60,
                      env={"QT_QPA_PLATFORM": "offscreen"})
    assert proc.returncode == 0, proc.stderr[-3000:]
    out = json.loads(proc.stdout.strip().splitlines()[-1])
    assert out["outcome"] == "_DownloadStopped", out
    assert out["seen"] == [[h, [h]] for h in ["host"] * 3 + ["other"] * 3 + ["host"] * 2], out
    assert out["replaced"] == ["host"] and out["after"] == "host" and out["last"] == ["host"], out
    assert out["calls"] == out["wakeup bytes"] == out["sent"] == 9, out


EXIT_DURING_HOST_THREAD_DOWNLOADS = r"""
import glob, os, signal, sys, threading, time
import tarvex_ext_durivud_stratify.utils.model_rejoin as mr

url, folder, how = sys.argv[1], sys.argv[2], sys.argv[3]
# A runner started in the background may hand its children Ctrl+C ignored.
signal.signal(signal.SIGINT, signal.default_int_handler)
# Far beyond the child's limit: only a cut ends these downloads in time.
mr._DOWNLOAD_BASE_SECONDS = 600.0
workers = ["w0", "w1"]


def work(name):
    try:
        mr._download_file(url, os.path.join(folder, name), description=name)
        end = "finished"
    except BaseException as error:
        end = type(error).__name__
    sys.stdout.flush()
    os.write(1, f"{name} {end}\n".encode())


for name in workers:
    threading.Thread(target=work, args=(name,), name=name).start()
# The main thread ends once both host threads read their bodies.
while len(glob.glob(os.path.join(folder, "w*.part"))) < len(workers):
    time.sleep(0.01)
if how == "ctrl+c":
    # Its own download ends with a Ctrl+C, and so does the program.
    from PySide6.QtCore import QCoreApplication
    app = QCoreApplication([])
    threading.Thread(target=lambda: (time.sleep(0.2), os.kill(os.getpid(), signal.SIGINT)), daemon=True).start()
    mr._download_file(url, os.path.join(folder, "main"), description="main")
"""


@pytest.mark.timeout(300)  # fresh processes, on a busy machine
@pytest.mark.parametrize("how", ["returns", "ctrl+c"])
def test_downloads_on_host_threads_are_cut_when_the_main_thread_ends(server, tmp_path, how):
    """Two non-daemon host threads download bodies that never come while the
    main thread returns, or ends with a Ctrl+C during a download of its own:
    the host threads' downloads are cut at once, fail, and leave neither a
    target nor a temporary file; the process ends."""
    server.files["slow"] = b"x" * 1000
    server.mode["slow"] = "stall"
    try:
        proc = run_python(EXIT_DURING_HOST_THREAD_DOWNLOADS, args=[f"{server.base}/slow", tmp_path, how], timeout=60,
                          env={"QT_QPA_PLATFORM": "offscreen"})
    except subprocess.TimeoutExpired as expired:
        pytest.fail(f"the process did not end: {(expired.stdout or b'')[-3000:]!r}")
    if how == "returns":
        assert proc.returncode == 0, proc.stderr[-3000:]
    else:
        assert proc.stderr.rstrip().endswith("KeyboardInterrupt"), proc.stderr[-3000:]
    ends = sorted(line for line in proc.stdout.splitlines() if line.startswith("w"))
    assert ends == ["w0 ConnectionAbortedError", "w1 ConnectionAbortedError"], (
        proc.stdout, proc.stderr[-3000:])
    assert files_under(tmp_path) == []


INTERRUPT_DURING_DOWNLOAD = r"""
import json, os, random, signal, sys, threading, time
from PySide6.QtCore import QCoreApplication
import tarvex_ext_durivud_stratify.utils.model_rejoin as mr

url, folder, seed, plan = sys.argv[1], sys.argv[2], int(sys.argv[3]), json.loads(sys.argv[4])
# A runner started in the background may hand its children Ctrl+C ignored.
signal.signal(signal.SIGINT, signal.default_int_handler)
# The waiting thread keeps a Qt application painting.
app = QCoreApplication([])
mr._DOWNLOAD_BASE_SECONDS = 60.0
real_start = threading.Thread.start
part = os.path.join(folder, f"chunk.{os.getpid()}-{threading.get_ident()}.part")


def threads():
    return len(os.listdir("/proc/self/task"))


def download(moment):
    # (how it ended, the calls seen, whether the Ctrl+C came after the stop
    # or None without one)
    kind, seen, stopped, late = moment[0], [], [], []

    def stop():
        # Asked once the body is being read: the download's own end.
        if os.path.exists(part):
            stopped.append(True)
        return bool(stopped)

    def trace(frame, event, arg):
        # Counts the calls of Python functions on the main thread from the
        # download's first use of threading.py on and sends it a Ctrl+C as
        # the moment[1]-th begins, where its handler runs.
        if seen or frame.f_code.co_filename.endswith("threading.py"):
            seen.append(frame.f_code.co_name)
            if len(seen) == moment[1]:
                late.append(bool(stopped))
                signal.pthread_kill(threading.get_ident(), signal.SIGINT)

    def start(thread):
        # KeyboardInterrupt out of the start of the named thread, before or
        # after it began.
        if thread.name != moment[1]:
            return real_start(thread)
        if moment[2] == "after":
            real_start(thread)
        raise KeyboardInterrupt

    if kind == "start":
        threading.Thread.start = start
    else:
        sys.settrace(trace)
    try:
        with mr.stop_downloads_when(stop):
            mr._download_file(url, os.path.join(folder, "chunk"), description="chunk")
        outcome = "finished"
    except BaseException as error:
        outcome = type(error).__name__
    finally:
        sys.settrace(None)
        threading.Thread.start = real_start
    return outcome, len(seen), late[0] if late else None


base, results, moments = threads(), [], []
for step in plan:
    if step[0] == "share":
        # Of the moments of a download that no interrupt ends, each
        # step[2]-th from the step[1]-th on, in a random order. The first
        # download also makes what is made once (Qt's enums, imports).
        download(["call", 0])
        _, span, _ = download(["call", 0])
        share = [["call", n] for n in range(1 + step[1], span + 1, step[2])]
        moments += random.Random(seed).sample(share, len(share))
    else:
        moments.append(step)
for moment in moments:
    outcome, _, late = download(moment)
    # Every thread of the download ends within a moment; the bound (some
    # 10 s) only keeps a fault from holding the run.
    for _ in range(1000):
        if threads() == base:
            break
        time.sleep(0.01)
    results.append([moment, outcome, late, threads() - base])
print(json.dumps(results))
"""


@pytest.mark.skipif(not os.path.isdir("/proc/self/task"), reason="counts the process's threads in /proc")
@pytest.mark.timeout(300)  # several fresh processes, on a busy machine
@pytest.mark.parametrize("moments", ["thread starts", "every call", "first download"])
def test_an_interrupt_at_any_moment_of_a_download_leaves_no_thread_and_the_process_ends(server, tmp_path, moments):
    """A KeyboardInterrupt comes out of the start of either thread of a chunk
    download (before or after the thread began), or a Ctrl+C comes as any
    call of the download's main thread begins, from its first thread on to
    the end of a download stopped once its body is being read: the download
    ends with it (unless it came after the stop), its threads end at once,
    and so does the process. The calls are shared among three processes,
    each taking its share in a random order. The first download of a
    process, where Qt's lookups make their enums (and drop what is raised
    meanwhile), gets its Ctrl+C at one of a spread of calls, a process each."""
    server.files["slow"] = b"x" * 1000
    server.mode["slow"] = "stall"
    if moments == "thread starts":
        runs = [[["start", name, when] for name in ("model chunk download", "model chunk download watch")
                 for when in ("before", "after")]]
    elif moments == "every call":
        runs = [[["share", run, 3]] for run in range(3)]
    else:
        runs = [[["call", n]] for n in range(15, 400, 55)]
    seed = moment_seed()
    for run, plan in enumerate(runs):
        at = f"seed {seed} (TVX_MOMENT_SEED={seed} replays it), run {run}"
        try:
            proc = run_python(INTERRUPT_DURING_DOWNLOAD, args=[f"{server.base}/slow", tmp_path, seed + run,
                                                               json.dumps(plan)], timeout=120,
                              env={"QT_QPA_PLATFORM": "offscreen"})
        except subprocess.TimeoutExpired as expired:
            pytest.fail(f"{at}: the process did not end: {(expired.stdout or b'')[-3000:]!r}")
        assert proc.returncode == 0, (at, proc.stderr[-3000:])
        results = json.loads(proc.stdout.strip().splitlines()[-1])
        assert results, (at, proc.stdout[-3000:])
        # Landing in the end of a download stopped, the Ctrl+C is not raised
        # over the stop.
        expected = {None: {"_DownloadStopped"}, False: {"KeyboardInterrupt"},
                    True: {"KeyboardInterrupt", "_DownloadStopped"}}
        wrong = [(moment, outcome, late, threads_left) for moment, outcome, late, threads_left in results
                 if threads_left or outcome not in ({"KeyboardInterrupt"} if moment[0] == "start" else expected[late])]
        assert not wrong, f"{at}: {wrong} of {len(results)}"
