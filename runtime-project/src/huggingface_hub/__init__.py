"""Stand-in for the part of the Hugging Face hub library that Nimbra uses: snapshot_download.

Standard library only. It lays a model out in the hub's cache the way the real library does,

    <cache>/models--<org>--<name>/blobs/<sha256>            the files' contents
    <cache>/models--<org>--<name>/snapshots/<commit>/<path>  relative links to the blobs
    <cache>/models--<org>--<name>/refs/<branch>              the branch's commit

but never reaches the Hub. It takes the files from a source named in the environment:

  NIMBRA_HF_SOURCE=FOLDER  FOLDER/<org>/<name>/ holds the repository's files
  NIMBRA_HF_SOURCE=URL     an http server on the loopback address that answers like the Hub:
                           GET <URL>/api/models/<repo_id>/revision/<revision>
                               {"sha": <commit>, "siblings": [{"rfilename": <path>}, ...]}
                           GET <URL>/<repo_id>/resolve/<commit>/<path>  the file's bytes

and without one from the stand-in runtime itself: the models the app installs have stand-in
snapshots (_standin_models), so a first start completes offline. A repository the stand-in does
not know behaves as on a machine without network: a snapshot already in the cache is returned,
anything else raises LocalEntryNotFoundError (so `python -c "...snapshot_download(...)"` ends
with a traceback and exit status 1). HF_HUB_OFFLINE=1 or local_files_only looks in the cache
only, whatever the source.

The cache folder is HF_HUB_CACHE, else HF_HOME/hub, else ~/.cache/huggingface/hub; a leading
"~" is expanded and an empty variable counts as unset, as in the app.
"""

from __future__ import annotations

import fnmatch
import hashlib
import io
import ipaddress
import json
import os
import re
import tempfile
import urllib.error
import urllib.parse
import urllib.request
from pathlib import Path

from huggingface_hub import _standin_models
from huggingface_hub.errors import (
    EntryNotFoundError,
    HfHubHTTPError,
    LocalEntryNotFoundError,
    RepositoryNotFoundError,
    RevisionNotFoundError,
)

__version__ = "0.0.0+nimbra.standin"

__all__ = [
    "HfHubHTTPError",
    "RepositoryNotFoundError",
    "RevisionNotFoundError",
    "EntryNotFoundError",
    "LocalEntryNotFoundError",
    "snapshot_download",
]

_COMMIT = re.compile(r"^[0-9a-f]{40}$")
_PIECE = 1024 * 1024


_OFFLINE_MESSAGE = (
    "An error happened while trying to locate the files on the Hub and we cannot find the "
    "appropriate snapshot folder for the specified revision on the local disk. Please check "
    "your internet connection and try again."
)


def _folder_variable(name: str) -> str | None:
    value = os.environ.get(name, "")
    return os.path.expanduser(value) if value else None


def _hub_cache() -> Path:
    cache = _folder_variable("HF_HUB_CACHE")
    if cache:
        return Path(cache)
    home = _folder_variable("HF_HOME")
    if home:
        return Path(home) / "hub"
    return Path.home() / ".cache" / "huggingface" / "hub"


def _repo_folder_name(repo_id: str, repo_type: str | None) -> str:
    kind = {None: "models", "model": "models", "dataset": "datasets", "space": "spaces"}[repo_type]
    return "--".join([kind, *repo_id.split("/")])


def _check_repo_id(repo_id: str) -> None:
    parts = repo_id.split("/")
    if not 1 <= len(parts) <= 2 or any(p in ("", ".", "..") or "\\" in p for p in parts):
        raise ValueError(f"Repo id must be in the form 'repo_name' or 'namespace/repo_name': "
                         f"'{repo_id}'.")


def _selected(path: str, allow_patterns, ignore_patterns) -> bool:
    def as_list(patterns):
        return [patterns] if isinstance(patterns, str) else list(patterns or [])

    allow, ignore = as_list(allow_patterns), as_list(ignore_patterns)
    if allow and not any(fnmatch.fnmatch(path, p) for p in allow):
        return False
    return not any(fnmatch.fnmatch(path, p) for p in ignore)


def _safe_relative(path: str) -> str:
    parts = Path(path).parts
    if not parts or Path(path).is_absolute() or any(p in ("", ".", "..") for p in parts):
        raise HfHubHTTPError(f"Refusing the file name {path!r} from the source.")
    return "/".join(parts)


class _FolderSource:
    def __init__(self, root: Path, repo_id: str):
        self.folder = root.joinpath(*repo_id.split("/"))
        if not self.folder.is_dir():
            raise RepositoryNotFoundError(
                f"404 Client Error. Repository Not Found for url: "
                f"{self.folder.as_uri()}. Please make sure you specified the correct `repo_id`."
            )

    def files(self) -> list[str]:
        found = []
        for path in sorted(self.folder.rglob("*")):
            relative = path.relative_to(self.folder)
            if ".git" in relative.parts or not path.is_file():
                continue
            found.append(relative.as_posix())
        return found

    def commit(self, revision: str) -> str:
        if _COMMIT.match(revision):
            return revision
        # One version per source: its commit follows from its contents.
        digest = hashlib.sha1()
        for name in self.files():
            digest.update(name.encode() + b"\0")
            digest.update(hashlib.sha256((self.folder / name).read_bytes()).digest())
        return digest.hexdigest()

    def open(self, commit: str, name: str):
        return open(self.folder / name, "rb")


class _HttpSource:
    def __init__(self, url: str, repo_id: str):
        parts = urllib.parse.urlsplit(url)
        host = parts.hostname or ""
        try:
            loopback = host == "localhost" or ipaddress.ip_address(host).is_loopback
        except ValueError:
            loopback = False
        if parts.scheme != "http" or not loopback:
            raise ValueError("NIMBRA_HF_SOURCE must be a folder or an http URL on the loopback "
                             f"address, not {url!r}.")
        self.root = url.rstrip("/")
        self.repo_id = repo_id
        self.info = None

    def _get(self, path: str):
        url = self.root + "/" + urllib.parse.quote(path)
        try:
            return urllib.request.urlopen(url, timeout=60)
        except urllib.error.HTTPError as error:
            kind = RepositoryNotFoundError if error.code in (401, 404) else HfHubHTTPError
            raise kind(f"{error.code} Client Error for url: {url}") from None

    def _revision_info(self, revision: str) -> dict:
        if self.info is None:
            with self._get(f"api/models/{self.repo_id}/revision/{revision}") as answer:
                self.info = json.load(answer)
        return self.info

    def files(self, revision: str) -> list[str]:
        return [s["rfilename"] for s in self._revision_info(revision).get("siblings", [])]

    def commit(self, revision: str) -> str:
        commit = self._revision_info(revision).get("sha", "")
        if not _COMMIT.match(commit):
            raise RevisionNotFoundError(f"Invalid rev id: {revision}")
        return commit

    def open(self, commit: str, name: str):
        return self._get(f"{self.repo_id}/resolve/{commit}/{name}")


def _receive(reader, folder: Path) -> tuple[Path, str]:
    """Writes the reader's bytes to a new "*.incomplete" file in folder, in pieces; returns the
    file and the bytes' SHA-256."""
    digest = hashlib.sha256()
    descriptor, name = tempfile.mkstemp(dir=folder, suffix=".incomplete")
    path = Path(name)
    try:
        with reader, os.fdopen(descriptor, "wb") as out:
            while piece := reader.read(_PIECE):
                digest.update(piece)
                out.write(piece)
        os.chmod(path, 0o644)
    except BaseException:
        path.unlink(missing_ok=True)
        raise
    return path, digest.hexdigest()


def _sparse(size: int, folder: Path) -> Path:
    """A new "*.incomplete" file in folder of `size` zero bytes, none of them written."""
    descriptor, name = tempfile.mkstemp(dir=folder, suffix=".incomplete")
    path = Path(name)
    try:
        os.ftruncate(descriptor, size)
        os.close(descriptor)
        os.chmod(path, 0o644)
    except BaseException:
        path.unlink(missing_ok=True)
        raise
    return path


class _StandInSource:
    """The stand-in runtime's own snapshot of a repository."""

    def __init__(self, files: dict):
        self.snapshot = files

    def files(self) -> list[str]:
        return sorted(self.snapshot)

    def commit(self, revision: str) -> str:
        return revision if _COMMIT.match(revision) else _standin_models.commit(self.snapshot)

    def lay_out(self, commit: str, name: str, folder: Path) -> tuple[Path, str]:
        content = self.snapshot[name]
        if isinstance(content, _standin_models.Sparse):
            # Named after what it holds, without reading a gigabyte of zeros to hash it.
            digest = hashlib.sha256(b"sparse:%d" % content.size).hexdigest()
            return _sparse(content.size, folder), digest
        return _receive(io.BytesIO(content), folder)


def _lay_out(source, commit: str, name: str, folder: Path) -> tuple[Path, str]:
    if isinstance(source, _StandInSource):
        return source.lay_out(commit, name, folder)
    return _receive(source.open(commit, name), folder)


def _cached_snapshot(storage: Path, revision: str) -> Path | None:
    commit = revision
    if not _COMMIT.match(revision):
        ref = storage / "refs" / revision
        if not ref.is_file():
            return None
        commit = ref.read_text().strip()
    snapshot = storage / "snapshots" / commit
    return snapshot if snapshot.is_dir() else None


def snapshot_download(
    repo_id: str,
    *,
    repo_type: str | None = None,
    revision: str | None = None,
    cache_dir: str | os.PathLike | None = None,
    local_dir: str | os.PathLike | None = None,
    local_files_only: bool = False,
    allow_patterns=None,
    ignore_patterns=None,
    **_ignored,
) -> str:
    """Downloads a repository snapshot into the cache; returns the snapshot's folder."""
    _check_repo_id(repo_id)
    revision = revision or "main"
    cache = Path(os.path.expanduser(cache_dir)) if cache_dir else _hub_cache()
    storage = cache / _repo_folder_name(repo_id, repo_type)

    source_text = os.environ.get("NIMBRA_HF_SOURCE", "")
    offline = local_files_only or os.environ.get("HF_HUB_OFFLINE", "") in ("1", "ON", "YES", "TRUE")
    standin = None if source_text else _standin_models.snapshot(repo_id)
    if offline or not (source_text or standin):
        snapshot = None if local_dir else _cached_snapshot(storage, revision)
        if snapshot is None:
            raise LocalEntryNotFoundError(_OFFLINE_MESSAGE)
        return str(snapshot)

    if standin:
        source = _StandInSource(standin)
        names = source.files()
    elif "://" in source_text:
        source = _HttpSource(source_text, repo_id)
        names = source.files(revision)
    else:
        source = _FolderSource(Path(os.path.expanduser(source_text)), repo_id)
        names = source.files()
    commit = source.commit(revision)
    names = [_safe_relative(n) for n in names if _selected(n, allow_patterns, ignore_patterns)]

    if local_dir:
        target_root = Path(local_dir)
        for name in names:
            target = target_root / name
            target.parent.mkdir(parents=True, exist_ok=True)
            received, _ = _lay_out(source, commit, name, target.parent)
            os.replace(received, target)
        return str(target_root)

    blobs = storage / "blobs"
    snapshot = storage / "snapshots" / commit
    blobs.mkdir(parents=True, exist_ok=True)
    for name in names:
        link = snapshot / name
        if link.is_file():
            continue  # already complete
        link.parent.mkdir(parents=True, exist_ok=True)
        # A blob is named after its content's digest, known once it has been read.
        received, digest = _lay_out(source, commit, name, blobs)
        blob = blobs / digest
        if blob.exists():
            received.unlink()
        else:
            os.replace(received, blob)
        if link.is_symlink():
            link.unlink()
        os.symlink(os.path.relpath(blob, link.parent), link)

    refs = storage / "refs"
    refs.mkdir(parents=True, exist_ok=True)
    if not _COMMIT.match(revision):
        (refs / revision).write_text(commit)
    elif not (refs / "main").exists():
        # A source holds one version, so a pinned commit is also its main branch.
        (refs / "main").write_text(commit)
    return str(snapshot)
