"""Account service of the offline stand-in runtime: the local hub that Nimbra signs in to.

    NIMBRA_INSTANCE_SECRET=... python -m nimbra.account_sync --host 0.0.0.0 --port 8766 \\
        --project-root ROOT [--data-dir DIR]

It keeps the one owner account, its devices and sessions, pairing codes, the synchronised
conversations and the tasks between devices, in one sqlite file, and answers the app's HTTP API
under /v1/ (JSON bodies, UTF-8). Standard library only. Standard error gets a line at start-up
and the exception type of a failed request, nothing more: no password, token, code, secret,
header, path or body.

Start and stop
  The instance secret comes from NIMBRA_INSTANCE_SECRET: at least 32 bytes, no control
  characters, no space at either end. Without one the service refuses to start (status 2, as for
  wrong usage); a data folder it cannot use or an address it cannot bind gives status 1. SIGTERM
  or SIGINT ends it at once with status 0; each request commits its own transaction, so a stop
  in the middle loses nothing that was answered.

Data
  <project-root>/../AccountHub/hub.sqlite3, or DIR/hub.sqlite3 with --data-dir: outside the
  project, whose visible items the app replaces at every launch. The folder is made 0700 and
  must belong to the user; the file (and sqlite's side files) are 0600.

Authentication
  The instance secret travels in the header X-Nimbra-Instance-Secret; only the app on this
  computer has it. GET /v1/health answers 401 without the right secret and 200
  {"status":"ok","service":"nimbra-account-hub"} with it. Register and login need the secret,
  and so does every request made with the token of the owner's device (the computer), so a
  token of the owner that leaked is of no use from another machine; pairing-code creation and
  device revocation need both, so a phone's token can do neither. Without the secret they
  answer 403, not 401, which would make the app drop its session. Secrets and codes are
  compared in constant time.
  Tokens: 32 random bytes, URL-safe Base64 (43 characters), sent as "Authorization: Bearer ...",
  stored only as their SHA-256. A token lives 30 days from its last use and ends earlier with
  DELETE /v1/accounts/session or the revocation of its device. Any other token answers 401.
  Login is not rate-limited: it needs the secret, and the password's PBKDF2-SHA256 (600,000
  rounds, random salt) makes each guess slow.
  A request is routed and authenticated on its request line and headers alone; its body is
  read only afterwards, and only up to the limit of its route (below).

Accounts and devices
  The one account is "nimbra-owner". Register answers 201 {token, account, device}, or 409 when
  the owner exists; login 200 with the same shape, 401 for a wrong password. The owner keeps one
  device record, renamed by every sign-in. A device keeps its name (trimmed, first 80
  characters), its kind (1-40 characters, as sent) and its capabilities exactly as declared and
  in order, plus the time it was last seen, which every authenticated request updates.
  GET /v1/devices lists the devices that are not revoked, oldest first. DELETE /v1/devices/{id}
  revokes a device and its tokens (204); an unknown or revoked id gives 404, the caller's own
  device 409.

Pairing
  POST /v1/pairing-codes answers 201 {"code": 8 digits, "expiresAt"}. One code is live at a
  time, for 10 minutes, and a new one replaces it. A phone redeems it with
  POST /v1/pairing/redeem {code, deviceName, deviceKind, capabilities} and gets 201
  {token, account, device}; the code is then spent. A wrong, spent or expired code answers 401.
  Guessing is throttled by the guessing address, never by the code, so that nobody on the
  network can spoil the owner's code: an address (an IPv6 address counts by its /64) with 5
  failures in 15 minutes gets 429 for every redemption until that window has passed. Many
  addresses together are bounded too: after 30 failures within a minute every redemption
  answers 429, unchecked, until the minute has passed; the live code stays as it was.

Conversations
  PUT /v1/conversations/{id} merges into the stored record: messages are united by id (the
  uploaded copy wins on an equal id), the title is the one of the later updatedAt (the upload's
  on a tie), revision and updatedAt are the maximum; the latest 2000 messages by time are kept.
  The answer is 200 with the merged record. A conversation that was deleted stays a tombstone:
  an upload to it answers 409 and never brings it back. DELETE turns a record into a tombstone
  (messages emptied) and answers 204, also for an id the hub never held, so that a late upload
  of it is refused too. Dates are written YYYY-MM-DDTHH:MM:SSZ; read, an offset is accepted and
  fractions of seconds are refused (400).
  Every change takes the next number of one change sequence; an upload that changes nothing
  takes none. GET /v1/conversations?cursor=n lists the records changed after n in that order,
  tombstones included, 200 to a page, with "cursor" the number of the page's last record (n for
  an empty page). A cursor is therefore the last change a reader has seen.

Device tasks
  POST /v1/device-tasks {targetDeviceID, action, payload} answers 201 with the task. The source
  and its name come from the caller's own device record, never from the body. The target must
  be another device of the account, not revoked, whose capabilities include "agent", and only
  two directions exist: the owner's computer sends one of the seven phone actions to a phone
  (kind "iphone" in any case), and a phone asks the owner's computer for "open_application".
  Any other pair answers 403. The payload holds exactly the action's argument, checked as the
  computer checks it before sending (lengths in user-perceived characters, after trimming):
  none for new_chat and start_voice; "conversationID" a UUID; "mode" one of assistant,
  reasoning, native, agent; "prompt" 1-2000 characters; "url" at most 1000 characters of a
  nimbra:// link without blanks or control characters; "name" 1-80 letters, digits, blanks,
  "_", "." and "-"; "applicationName" at most 200 characters without control characters.
  Anything else answers 400 with the text the computer shows for it. A new task is
  "pending_confirmation" and expires when it has not been answered within 5 minutes.
  GET /v1/device-tasks?after=n lists only the caller's pending, unexpired tasks with a cursor
  above n (cursors grow across all tasks), 200 at most, with "cursor" the page's highest or n;
  an answered task is never listed again, also after a restart of either side.
  PATCH /v1/device-tasks/{id} {"status"} may come only from the target and only along
  pending_confirmation -> confirmed | rejected, confirmed -> executing | failed,
  executing -> completed | failed; anything else answers 409 {"error":"任务状态已变化"}.
  GET /v1/device-tasks/{id} shows a task to its source or target. Tasks are forgotten a week
  after they expired.

Errors and limits
  Every answer outside 200-299 is {"error": text} with a JSON content type; the text is Chinese
  and reaches the user unchanged. Bad JSON or a bad field 400, unknown path 404, wrong method
  405, a chunked body (no Content-Length) 411, a body above its route's limit 413: 16 KiB for
  sign-in, pairing and task status, 256 KiB for a new task, 16 MiB for a conversation, 4 KiB
  where no body is expected. An answer given without reading the body closes the connection.
  The request line and headers together may hold 64 KiB; beyond that the answer is 431 and the
  connection closes.
  At most 64 connections are served at once from this computer's own address (127.0.0.1,
  ::1), and 32 from all other addresses together, at most 8 of them from one address; a
  connection beyond that gets 503 and is closed at once. The owner has 16 more local
  connections of its own: a local connection beyond the 64 is served only when each of its
  requests carries the instance secret (else 503 and closed), and while it waits for a request
  it gives way to a newer local connection when those 16 are taken.
  Deadlines cover a whole request, not the time between two bytes: its headers must be complete
  within 10 seconds of the connection being ready for them (accepted, or the previous answer
  sent), so an idle connection closes after 10 seconds too; its body within 10 seconds plus one
  per 64 KiB, and its answer likewise. A request past its deadline closes the connection
  without an answer.

Environment hooks, so tests need not wait for real lifetimes:
  NIMBRA_HUB_PAIRING_CODE_SECONDS=N   lifetime of a pairing code (default 600)
  NIMBRA_HUB_TASK_SECONDS=N           time a task waits for an answer (default 300)
  NIMBRA_HUB_REQUEST_SECONDS=N        the deadline of a request's headers, and the base of the
                                      body's and the answer's (default 10)
  NIMBRA_HUB_CLOCK_FILE=PATH          the time, in seconds, is the number in that file, read
                                      afresh each time, instead of the system's clocks
"""

from __future__ import annotations

import argparse
import hmac
import http.client
import io
import ipaddress
import json
import os
import re
import secrets
import signal
import socket
import socketserver
import stat
import sys
import threading
import time
from collections import deque
from dataclasses import dataclass
from http.server import BaseHTTPRequestHandler, ThreadingHTTPServer
from urllib.parse import parse_qs, urlsplit

from nimbra.account_store import (
    OWNER_USERNAME,
    PASSWORD_ITERATIONS,
    PASSWORD_MAX_CHARACTERS,
    HubError,
    Store,
    bad_request,
    hash_password,
    parse_cursor,
    parse_uuid,
    read_conversation,
    read_device,
    read_password,
    read_task,
)

SERVICE_NAME = "nimbra-account-hub"
SECRET_HEADER = "X-Nimbra-Instance-Secret"
SECRET_ENVIRONMENT = "NIMBRA_INSTANCE_SECRET"
SECRET_MIN_BYTES = 32
DATA_FILE = "hub.sqlite3"
KIB = 1024
NO_BODY_LIMIT = 4 * KIB
SMALL_BODY_LIMIT = 16 * KIB
TASK_BODY_LIMIT = 256 * KIB
CONVERSATION_BODY_LIMIT = 16 * KIB * KIB
HEADER_LIMIT = 64 * KIB
REQUEST_SECONDS = 10
TRANSFER_BYTES_PER_SECOND = 64 * KIB
LOCAL_CONNECTIONS = 64
OWNER_RESERVE = 16
NETWORK_CONNECTIONS = 32
CONNECTIONS_PER_ADDRESS = 8
REDEEM_FAILURES = 5
REDEEM_WINDOW_SECONDS = 15 * 60
REDEEM_FAILURES_EVERYWHERE = 30
REDEEM_EVERYWHERE_SECONDS = 60
EVERYWHERE = "*"
NO_CONTENT = object()
_CODE = re.compile(r"\d{8}", re.ASCII)

OWNER_ONLY = "只有这台电脑上的 Nimbra 可以执行此操作。"
SIGNED_OUT = "登录已失效，请重新登录。"
BUSY = "账户服务正忙，请稍后再试。"


class Failure(Exception):
    """Ends the start: the text goes to standard error, the status becomes the exit status."""

    def __init__(self, text: str, status: int = 1):
        super().__init__(text)
        self.status = status


def _write_stderr(text: str) -> None:
    sys.stderr.write(f"nimbra.account_sync: {text}\n")
    sys.stderr.flush()


def _address(text: str):
    try:
        parsed = ipaddress.ip_address(text.partition("%")[0])
    except ValueError:
        return None
    if isinstance(parsed, ipaddress.IPv6Address) and parsed.ipv4_mapped is not None:
        return parsed.ipv4_mapped
    return parsed


def client_key(address: str) -> str:
    """Who a client is for throttling: its IPv4 address, or the /64 of its IPv6 address (one
    host can use a whole /64)."""
    parsed = _address(address)
    if parsed is None:
        return address
    if isinstance(parsed, ipaddress.IPv6Address):
        return str(ipaddress.IPv6Network((parsed, 64), strict=False))
    return str(parsed)


def is_local_client(address: str) -> bool:
    """The app's own address: it connects to 127.0.0.1 (or ::1), never to another one."""
    parsed = _address(address)
    return parsed is not None and str(parsed) in ("127.0.0.1", "::1")


# --- requests ---------------------------------------------------------------------------------


@dataclass
class Request:
    method: str
    path: str
    query: dict
    headers: object
    body: bytes
    client: str

    def json(self, required: bool = True) -> dict:
        if not self.body and not required:
            return {}
        try:
            value = json.loads(self.body.decode("utf-8"), parse_constant=_no_constant)
        except (UnicodeDecodeError, ValueError, RecursionError):
            raise bad_request("请求体不是有效的 JSON。") from None
        if not isinstance(value, dict):
            raise bad_request("请求体应为 JSON 对象。")
        return value

    def query_value(self, name: str) -> str | None:
        values = self.query.get(name)
        return values[0] if values else None


def _no_constant(name: str):
    raise ValueError(name)


class AttemptLimiter:
    """Counts failures per client within a sliding window."""

    def __init__(self, limit: int, window: float, clock):
        self._limit = limit
        self._window = window
        self._clock = clock
        self._failures: dict[str, deque] = {}
        self._lock = threading.Lock()

    def blocked(self, client: str) -> bool:
        with self._lock:
            return client in self._failures and len(self._recent(client)) >= self._limit

    def fail(self, client: str) -> None:
        with self._lock:
            self._recent(client).append(self._clock())
            if len(self._failures) > 4096:  # many addresses: forget the quiet ones
                for address in [a for a in self._failures if not self._recent(a)]:
                    del self._failures[address]

    def _recent(self, client: str) -> deque:
        times = self._failures.setdefault(client, deque())
        while times and times[0] <= self._clock() - self._window:
            times.popleft()
        return times


@dataclass(eq=False)
class Slot:
    """A connection's place among those served at once."""

    pool: str
    client: str
    connection: object
    reserved: bool = False  # beyond the shared local slots: the owner's only
    waiting: bool = True  # for a request's headers
    evicted: bool = False


class ConnectionSlots:
    """How many connections are served at once: the app's own address has a pool of its own,
    so that clients on the network can never crowd it out; the others share one pool, with a
    share per address. Beyond the local pool the owner keeps a reserve: a connection there must
    prove itself with the instance secret, and one still waiting for its headers gives way to a
    newer one, so slow local clients cannot hold the reserve against the owner."""

    def __init__(self, local: int, network: int, per_address: int, reserve: int = 0):
        self._limits = {"local": local, "network": network}
        self._per_address = per_address
        self._reserve_limit = reserve
        self._reserve: list[Slot] = []  # oldest first
        self._used = {"local": 0, "network": 0}
        self._by_client: dict[str, int] = {}
        self._lock = threading.Lock()

    def take(self, address: str, connection=None) -> Slot | None:
        pool, client = self._pool(address), client_key(address)
        with self._lock:
            slot = Slot(pool, client, connection)
            if self._used[pool] < self._limits[pool]:
                if pool == "network" and self._by_client.get(client, 0) >= self._per_address:
                    return None
                self._used[pool] += 1
                self._by_client[client] = self._by_client.get(client, 0) + 1
                return slot
            if pool == "network":
                return None
            if len(self._reserve) >= self._reserve_limit and not self._evict_one():
                return None
            slot.reserved = True
            self._reserve.append(slot)
            return slot

    def begin_request(self, slot: Slot) -> bool:
        """Marks the slot busy with a request; False when it was given away meanwhile."""
        with self._lock:
            slot.waiting = False
            return not slot.evicted

    def end_request(self, slot: Slot) -> None:
        with self._lock:
            slot.waiting = True

    def give_back(self, slot: Slot) -> None:
        with self._lock:
            if slot.reserved:
                if not slot.evicted:
                    self._reserve.remove(slot)
                return
            self._used[slot.pool] -= 1
            left = self._by_client.get(slot.client, 1) - 1
            if left:
                self._by_client[slot.client] = left
            else:
                self._by_client.pop(slot.client, None)

    def _evict_one(self) -> bool:
        waiting = next((slot for slot in self._reserve if slot.waiting), None)
        if waiting is None:
            return False
        waiting.evicted = True
        self._reserve.remove(waiting)
        try:
            # Wakes its thread, which reads the end of the stream and leaves.
            waiting.connection.shutdown(socket.SHUT_RDWR)
        except (OSError, AttributeError):
            pass
        return True

    @staticmethod
    def _pool(address: str) -> str:
        return "local" if is_local_client(address) else "network"


@dataclass(frozen=True)
class Endpoint:
    name: str
    auth: str  # "none", "secret", "token" or "owner"
    body_limit: int = NO_BODY_LIMIT


ROUTES = [
    (re.compile(pattern), methods)
    for pattern, methods in (
        (r"/v1/health", {"GET": Endpoint("health", "none")}),
        (r"/v1/accounts/register", {"POST": Endpoint("register", "secret", SMALL_BODY_LIMIT)}),
        (r"/v1/accounts/login", {"POST": Endpoint("login", "secret", SMALL_BODY_LIMIT)}),
        (r"/v1/accounts/session", {"DELETE": Endpoint("end_session", "token")}),
        (r"/v1/account", {"GET": Endpoint("account", "token")}),
        (r"/v1/pairing-codes",
         {"POST": Endpoint("pairing_code", "owner", SMALL_BODY_LIMIT)}),
        (r"/v1/pairing/redeem", {"POST": Endpoint("redeem", "none", SMALL_BODY_LIMIT)}),
        (r"/v1/devices", {"GET": Endpoint("devices", "token")}),
        (r"/v1/devices/([^/]+)", {"DELETE": Endpoint("revoke", "owner")}),
        (r"/v1/conversations", {"GET": Endpoint("conversations", "token")}),
        (r"/v1/conversations/([^/]+)",
         {"PUT": Endpoint("put_conversation", "token", CONVERSATION_BODY_LIMIT),
          "DELETE": Endpoint("delete_conversation", "token")}),
        (r"/v1/device-tasks",
         {"GET": Endpoint("tasks", "token"),
          "POST": Endpoint("create_task", "token", TASK_BODY_LIMIT)}),
        (r"/v1/device-tasks/([^/]+)",
         {"GET": Endpoint("task", "token"),
          "PATCH": Endpoint("update_task", "token", SMALL_BODY_LIMIT)}),
    )
]


def route(method: str, path: str) -> tuple[Endpoint, tuple]:
    """The endpoint of a request line, or the refusal (404, 405) as a HubError."""
    for pattern, methods in ROUTES:
        match = pattern.fullmatch(path)
        if match is None:
            continue
        endpoint = methods.get("GET" if method == "HEAD" else method)
        if endpoint is None:
            error = HubError(405, "不支持该请求方法。")
            error.headers = {"Allow": ", ".join(methods)}
            raise error
        return endpoint, match.groups()
    raise HubError(404, "没有这个接口。")


class HubApi:
    """The endpoints. A request is routed and authenticated before its body is read: `admit`
    takes the request line and headers, `handle` the whole request."""

    def __init__(self, store: Store, secret: bytes, clock=time.monotonic):
        self.store = store
        self._secret = secret
        self._redeem_limiter = AttemptLimiter(REDEEM_FAILURES, REDEEM_WINDOW_SECONDS, clock)
        # Guesses from many addresses: past this bound none is checked, so the live code cannot
        # be found by spreading guesses, and it is not replaced either.
        self._redeem_limiter_everywhere = AttemptLimiter(REDEEM_FAILURES_EVERYWHERE,
                                                         REDEEM_EVERYWHERE_SECONDS, clock)
        # One redemption at a time, so that guesses sent at once cannot pass the bounds together.
        self._redeem_lock = threading.Lock()

    def admit(self, method: str, path: str, headers, client: str):
        """(endpoint, path arguments, caller) for a request that may send its body; raises the
        refusal otherwise."""
        endpoint, arguments = route(method, path)
        caller = None
        if endpoint.auth == "secret":
            self._require_secret(headers)
        elif endpoint.auth in ("token", "owner"):
            caller = self._caller(headers)
            if endpoint.auth == "owner" and not caller.owner:
                raise HubError(403, OWNER_ONLY)
        if endpoint.name == "redeem":
            self._refuse_guessing(client)
        return endpoint, arguments, caller

    def handle(self, endpoint: Endpoint, arguments: tuple, caller, request: Request):
        try:
            status, body = getattr(self, endpoint.name)(request, caller, *arguments)
            return status, body, {}
        except HubError as error:
            return error.status, {"error": error.text}, getattr(error, "headers", {})
        except Exception as error:  # noqa: BLE001 - the client gets an answer whatever broke
            _write_stderr(f"a request failed ({type(error).__name__})")
            return 500, {"error": "账户服务内部错误。"}, {}

    # --- authentication ---

    def has_secret(self, headers) -> bool:
        value = headers.get(SECRET_HEADER)
        if value is None:
            return False
        # Header values arrive decoded as Latin-1; that gives back the bytes that were sent.
        try:
            presented = value.encode("latin-1")
        except UnicodeEncodeError:
            return False
        return hmac.compare_digest(presented, self._secret)

    def _require_secret(self, headers) -> None:
        if not self.has_secret(headers):
            raise HubError(403, OWNER_ONLY)

    def _caller(self, headers):
        scheme, _, token = (headers.get("Authorization") or "").partition(" ")
        caller = self.store.authenticate(token.strip()) if scheme.lower() == "bearer" else None
        if caller is None:
            raise HubError(401, SIGNED_OUT)
        # The owner's device is this computer: its token comes with the secret or not at all.
        if caller.owner:
            self._require_secret(headers)
        return caller

    # --- endpoints ---

    def health(self, request, caller):
        if not self.has_secret(request.headers):
            raise HubError(401, "需要本机账户服务的实例密钥。")
        return 200, {"status": "ok", "service": SERVICE_NAME}

    def register(self, request, caller):
        body = request.json()
        if body.get("username") != OWNER_USERNAME:
            raise bad_request(f"只能注册本机所有者账户 {OWNER_USERNAME}。")
        password, device = read_password(body), read_device(body)
        if self.store.password_record() is not None:
            raise HubError(409, "账户已存在。")
        salt = secrets.token_bytes(16)
        digest = hash_password(password, salt, PASSWORD_ITERATIONS)
        return 201, self.store.register(salt, PASSWORD_ITERATIONS, digest, device)

    def login(self, request, caller):
        body = request.json()
        device = read_device(body)
        password = body.get("password")
        record = self.store.password_record()
        if record is None:
            raise HubError(401, "账户尚未注册，请先注册。")
        if (body.get("username") != OWNER_USERNAME or not isinstance(password, str)
                or len(password) > PASSWORD_MAX_CHARACTERS
                or not hmac.compare_digest(hash_password(password, record.salt, record.iterations),
                                           record.digest)):
            raise HubError(401, "用户名或密码不正确。")
        return 200, self.store.sign_in(record.account_id, device)

    def end_session(self, request, caller):
        self.store.end_session(caller)
        return 204, NO_CONTENT

    def account(self, request, caller):
        return 200, self.store.identity(caller)

    def pairing_code(self, request, caller):
        request.json(required=False)
        return 201, self.store.new_pairing_code(caller)

    def redeem(self, request, caller):
        body = request.json()
        device = read_device(body)
        code = body.get("code")
        with self._redeem_lock:
            self._refuse_guessing(request.client)
            session = None
            if isinstance(code, str) and _CODE.fullmatch(code):
                session = self.store.redeem(code, device)
            if session is None:
                self._redeem_limiter.fail(client_key(request.client))
                self._redeem_limiter_everywhere.fail(EVERYWHERE)
                raise HubError(401, "配对码无效或已过期。")
        return 201, session

    def _refuse_guessing(self, client: str) -> None:
        if (self._redeem_limiter.blocked(client_key(client))
                or self._redeem_limiter_everywhere.blocked(EVERYWHERE)):
            raise HubError(429, "尝试次数过多，请稍后再试。")

    def devices(self, request, caller):
        return 200, {"devices": self.store.devices(caller)}

    def revoke(self, request, caller, device_id):
        self.store.revoke(caller, parse_uuid(device_id, "设备标识"))
        return 204, NO_CONTENT

    def conversations(self, request, caller):
        cursor = parse_cursor(request.query_value("cursor"))
        return 200, self.store.conversations_page(caller, cursor)

    def put_conversation(self, request, caller, conversation_id):
        conversation_id = parse_uuid(conversation_id, "对话标识")
        conversation = read_conversation(request.json(), conversation_id)
        return 200, self.store.put_conversation(caller, conversation_id, conversation)

    def delete_conversation(self, request, caller, conversation_id):
        self.store.delete_conversation(caller, parse_uuid(conversation_id, "对话标识"))
        return 204, NO_CONTENT

    def tasks(self, request, caller):
        return 200, self.store.tasks_page(caller, parse_cursor(request.query_value("after")))

    def create_task(self, request, caller):
        return 201, self.store.create_task(caller, *read_task(request.json()))

    def task(self, request, caller, task_id):
        return 200, self.store.task(caller, parse_uuid(task_id, "任务标识"))

    def update_task(self, request, caller, task_id):
        task_id = parse_uuid(task_id, "任务标识")
        status = request.json().get("status")
        if not isinstance(status, str):
            raise bad_request("任务状态缺少或错误的 “status”。")
        return 200, self.store.update_task(caller, task_id, status)


# --- HTTP -------------------------------------------------------------------------------------


class Deadline:
    """When the part of a request being read or written must be done: one time for the whole
    of it, which a byte now and then does not move."""

    def __init__(self):
        self._at = time.monotonic()

    def set(self, seconds: float) -> None:
        self._at = time.monotonic() + seconds

    def arm(self, connection) -> None:
        left = self._at - time.monotonic()
        if left <= 0:
            raise TimeoutError("the deadline has passed")
        connection.settimeout(left)


class _Input(io.RawIOBase):
    def __init__(self, connection, deadline: Deadline):
        self._connection = connection
        self._deadline = deadline

    def readable(self) -> bool:
        return True

    def readinto(self, buffer) -> int:
        self._deadline.arm(self._connection)
        return self._connection.recv_into(buffer)


class _Output(io.BufferedIOBase):
    def __init__(self, connection, deadline: Deadline):
        self._connection = connection
        self._deadline = deadline

    def writable(self) -> bool:
        return True

    def write(self, data) -> int:
        self._deadline.arm(self._connection)
        self._connection.sendall(data)  # the timeout bounds all of it, not each piece
        return len(data)


class _HeaderReader:
    """The lines of a request's head, read up to `left` bytes in all: what a client sends
    beyond that is never held."""

    def __init__(self, stream, left: int):
        self._stream = stream
        self._left = left

    def readline(self, size: int = -1) -> bytes:
        allowed = self._left + 1 if size < 0 else min(size, self._left + 1)
        line = self._stream.readline(allowed)
        self._left -= len(line)
        if self._left < 0:
            raise http.client.LineTooLong("request head")
        return line



class RequestHandler(BaseHTTPRequestHandler):
    # HTTP/1.1 keeps the app's connections open; the threading server gives each its thread.
    protocol_version = "HTTP/1.1"
    # Headers and body go out as separate writes; without this, delayed ACKs stall every answer.
    disable_nagle_algorithm = True
    server_version = "NimbraAccountHub"
    timeout = None  # deadlines instead, set per request

    def setup(self):
        self.connection = self.request
        self.connection.setsockopt(socket.IPPROTO_TCP, socket.TCP_NODELAY, True)
        self._deadline = Deadline()
        # A small buffer: a line is read only up to what the head may still hold.
        self._stream = io.BufferedReader(_Input(self.connection, self._deadline))
        self.rfile = self._stream
        self.wfile = _Output(self.connection, self._deadline)
        self._slot = self.server.slot_of(self.request)

    def handle_one_request(self):
        slots = self.server.slots
        self._deadline.set(self.server.request_seconds)
        try:
            self.raw_requestline = self._stream.readline(HEADER_LIMIT + 1)
            if len(self.raw_requestline) > HEADER_LIMIT:
                self.requestline = self.request_version = self.command = ""
                self.send_error(414)
                return
            if not self.raw_requestline:
                self.close_connection = True
                return
            self.rfile = _HeaderReader(self._stream, HEADER_LIMIT - len(self.raw_requestline))
            try:
                parsed = self.parse_request()
            finally:
                self.rfile = self._stream
            if not parsed:
                return
            if not slots.begin_request(self._slot):
                self.close_connection = True  # its slot went to a newer connection
                return
            try:
                self._serve_request()
            finally:
                slots.end_request(self._slot)
        except TimeoutError:
            self.close_connection = True

    def _serve_request(self):
        if self._slot.reserved and not self.server.api.has_secret(self.headers):
            self.close_connection = True
            self._answer(503, {"error": BUSY}, {})
            return
        method = getattr(self, "do_" + self.command, None)
        if method is None:
            self.send_error(501)
            return
        method()
        self.wfile.flush()

    def do_GET(self):
        api = self.server.api
        try:
            url = urlsplit(self.path)
            length = self._body_length()
            endpoint, arguments, caller = api.admit(self.command, url.path, self.headers,
                                                    self.client_address[0])
            if length > endpoint.body_limit:
                raise HubError(413, "请求内容过大。")
            self._deadline.set(self._transfer_seconds(length))
            body = self._read_body(length)
            request = Request(self.command, url.path, parse_qs(url.query, keep_blank_values=True),
                              self.headers, body, self.client_address[0])
            status, payload, extra = api.handle(endpoint, arguments, caller, request)
        except TimeoutError:
            raise  # the connection ends without an answer
        except HubError as error:
            # Refused before its body was read: the rest of the stream is not a request.
            if self._has_body():
                self.close_connection = True
            status, payload, extra = error.status, {"error": error.text}, getattr(
                error, "headers", {})
        except Exception as error:  # noqa: BLE001 - the client gets an answer whatever broke
            _write_stderr(f"a request failed ({type(error).__name__})")
            self.close_connection = True
            status, payload, extra = 500, {"error": "账户服务内部错误。"}, {}
        self._answer(status, payload, extra)

    do_POST = do_PUT = do_PATCH = do_DELETE = do_HEAD = do_OPTIONS = do_GET

    def _has_body(self) -> bool:
        length = (self.headers.get("Content-Length") or "0").strip()
        return length != "0" or self.headers.get("Transfer-Encoding") is not None

    def _body_length(self) -> int:
        lengths = self.headers.get_all("Content-Length") or []
        if self.headers.get("Transfer-Encoding") is not None:
            raise HubError(411, "请求需要 Content-Length。")
        if not lengths:
            return 0
        length = lengths[0].strip()
        if len(lengths) > 1 or not (length.isascii() and length.isdigit()):
            raise bad_request("Content-Length 无效。")
        return int(length)

    def _read_body(self, length: int) -> bytes:
        if length == 0:
            return b""
        # A client that writes headers and body apart holds the body's tail back until our ACK;
        # acknowledge at once instead of after the delayed-ACK timer.
        if hasattr(socket, "TCP_QUICKACK"):
            try:
                self.connection.setsockopt(socket.IPPROTO_TCP, socket.TCP_QUICKACK, 1)
            except OSError:
                pass
        data = self.rfile.read(length)
        if len(data) != length:
            self.close_connection = True
            raise bad_request("请求内容不完整。")
        return data

    def _transfer_seconds(self, size: int) -> float:
        return self.server.request_seconds + size / TRANSFER_BYTES_PER_SECOND

    def _answer(self, status: int, payload, extra: dict) -> None:
        data = b""
        if payload is not NO_CONTENT:
            data = json.dumps(payload, ensure_ascii=False, separators=(",", ":")).encode("utf-8")
        self._deadline.set(self._transfer_seconds(len(data)))
        self.send_response(status)
        if payload is not NO_CONTENT:
            self.send_header("Content-Type", "application/json; charset=utf-8")
            self.send_header("Content-Length", str(len(data)))
        self.send_header("Cache-Control", "no-store")
        for name, value in extra.items():
            self.send_header(name, value)
        if self.close_connection:
            self.send_header("Connection", "close")
        self.end_headers()
        if self.command != "HEAD" and data:
            self.wfile.write(data)

    def send_error(self, code, message=None, explain=None):
        # Malformed requests and unknown methods, refused by the base class.
        self.close_connection = True
        texts = {414: "请求地址过长。", 431: "请求头过大。", 501: "不支持该请求方法。"}
        status = 405 if code == 501 else code
        self._answer(status, {"error": texts.get(code, "请求格式不正确。")}, {})

    def version_string(self):
        return self.server_version

    def log_message(self, format, *args):
        pass  # request lines and errors are not logged


_REFUSED = json.dumps({"error": BUSY}, ensure_ascii=False, separators=(",", ":")).encode("utf-8")


class HubServer(ThreadingHTTPServer):
    daemon_threads = True
    request_queue_size = 64

    def __init__(self, host: str, port: int, api: HubApi,
                 slots: ConnectionSlots | None = None, request_seconds: int = REQUEST_SECONDS):
        self.address_family = socket.AF_INET6 if ":" in host else socket.AF_INET
        self.api = api
        self.request_seconds = request_seconds
        self.slots = slots or ConnectionSlots(LOCAL_CONNECTIONS, NETWORK_CONNECTIONS,
                                              CONNECTIONS_PER_ADDRESS, OWNER_RESERVE)
        self._slot_of: dict[object, Slot] = {}
        self._slot_lock = threading.Lock()
        super().__init__((host, port), RequestHandler)

    def server_bind(self):
        # HTTPServer would look the host's name up in DNS; nothing here needs it.
        socketserver.TCPServer.server_bind(self)
        self.server_name, self.server_port = str(self.server_address[0]), self.server_address[1]

    def process_request(self, request, client_address):
        # A thread per connection, but only as many as there are slots.
        slot = self.slots.take(client_address[0], request)
        if slot is None:
            self._refuse(request)
            self.shutdown_request(request)
            return
        with self._slot_lock:
            self._slot_of[request] = slot
        try:
            super().process_request(request, client_address)
        except BaseException:
            self._give_back(request)
            raise

    def process_request_thread(self, request, client_address):
        try:
            super().process_request_thread(request, client_address)
        finally:
            self._give_back(request)

    def slot_of(self, request) -> Slot:
        with self._slot_lock:
            return self._slot_of[request]

    def _give_back(self, request) -> None:
        with self._slot_lock:
            slot = self._slot_of.pop(request)
        self.slots.give_back(slot)

    @staticmethod
    def _refuse(request) -> None:
        # Written from the accepting thread: a few bytes that fit the socket's buffer at once.
        answer = (b"HTTP/1.1 503 Service Unavailable\r\n"
                  b"Content-Type: application/json; charset=utf-8\r\n"
                  b"Content-Length: " + str(len(_REFUSED)).encode() + b"\r\n"
                  b"Cache-Control: no-store\r\nConnection: close\r\n\r\n" + _REFUSED)
        try:
            request.setblocking(False)
            request.send(answer)
        except OSError:
            pass

    def handle_error(self, request, client_address):
        _write_stderr(f"a connection failed ({sys.exc_info()[0].__name__})")


# --- start ------------------------------------------------------------------------------------


def read_secret() -> bytes:
    secret = os.environb.get(SECRET_ENVIRONMENT.encode(), b"")
    # Nothing this process starts needs the secret.
    os.environ.pop(SECRET_ENVIRONMENT, None)
    if len(secret) < SECRET_MIN_BYTES:
        raise Failure(f"{SECRET_ENVIRONMENT} must hold at least {SECRET_MIN_BYTES} bytes", 2)
    if secret != secret.strip(b" ") or any(byte < 0x20 or byte == 0x7F for byte in secret):
        raise Failure(f"{SECRET_ENVIRONMENT} must not hold control characters or edge spaces", 2)
    return secret


def _env_seconds(name: str, default: int) -> int:
    raw = os.environ.get(name, "")
    if raw == "":
        return default
    if not (raw.isascii() and raw.isdigit()) or int(raw) == 0:
        raise Failure(f"{name} must be a positive whole number of seconds, not {raw!r}", 2)
    return int(raw)


def file_clock(path: str):
    """A clock that reads the time from a file, so that a test moves time instead of waiting."""

    def now() -> float:
        try:
            with open(path, encoding="ascii") as file:
                return float(file.read().strip() or 0)
        except (OSError, ValueError):
            return 0.0

    return now


def prepare_data_file(folder: str) -> str:
    try:
        os.makedirs(folder, mode=0o700, exist_ok=True)
        info = os.stat(folder)
        if not stat.S_ISDIR(info.st_mode) or info.st_uid != os.geteuid():
            raise Failure(f"the data folder {folder!r} is not a folder of this user")
        os.chmod(folder, 0o700)
        path = os.path.join(folder, DATA_FILE)
        descriptor = os.open(path, os.O_RDWR | os.O_CREAT | os.O_NOFOLLOW, 0o600)
        try:
            os.fchmod(descriptor, 0o600)
        finally:
            os.close(descriptor)
        return path
    except OSError as error:
        raise Failure(f"cannot use the data folder {folder!r}: {error.strerror}") from None


def build_parser() -> argparse.ArgumentParser:
    parser = argparse.ArgumentParser(prog="python -m nimbra.account_sync", allow_abbrev=False,
                                     description="Nimbra stand-in account service")
    parser.add_argument("--host", default="0.0.0.0")
    parser.add_argument("--port", type=int, default=8766)
    parser.add_argument("--project-root", required=True)
    parser.add_argument("--data-dir")
    return parser


def _stop(signum, frame):
    raise SystemExit(0)


def serve(args: argparse.Namespace) -> int:
    secret = read_secret()
    if not 0 <= args.port <= 65535:
        raise Failure(f"the port {args.port} is out of range", 2)
    if not os.path.isdir(args.project_root):
        raise Failure(f"the project root {args.project_root!r} is not a folder", 2)
    pairing_seconds = _env_seconds("NIMBRA_HUB_PAIRING_CODE_SECONDS", 600)
    task_seconds = _env_seconds("NIMBRA_HUB_TASK_SECONDS", 300)
    request_seconds = _env_seconds("NIMBRA_HUB_REQUEST_SECONDS", REQUEST_SECONDS)
    clock_file = os.environ.get("NIMBRA_HUB_CLOCK_FILE", "")
    wall_clock, steady_clock = time.time, time.monotonic
    if clock_file:
        wall_clock = steady_clock = file_clock(clock_file)
    os.umask(0o077)  # sqlite's journal and WAL files too
    folder = args.data_dir or os.path.join(os.path.dirname(os.path.abspath(args.project_root)),
                                           "AccountHub")
    try:
        store = Store(prepare_data_file(os.path.abspath(folder)), wall_clock, pairing_seconds,
                      task_seconds)
    except Exception as error:  # noqa: BLE001 - sqlite reports a bad file in several ways
        raise Failure(f"cannot open the data file ({type(error).__name__}: {error})") from None
    try:
        server = HubServer(args.host, args.port, HubApi(store, secret, steady_clock),
                           request_seconds=request_seconds)
    except OSError as error:
        store.close()
        raise Failure(f"cannot listen on {args.host} port {args.port}: {error.strerror}") from None
    signal.signal(signal.SIGTERM, _stop)
    signal.signal(signal.SIGINT, _stop)
    _write_stderr(f"listening on {args.host} port {server.server_port}")
    try:
        server.serve_forever(poll_interval=0.5)
    finally:
        server.server_close()
        store.close()
    return 0


def main(argv: list[str] | None = None) -> None:
    args = build_parser().parse_args(argv)
    try:
        status = serve(args)
    except Failure as failure:
        _write_stderr(str(failure))
        status = failure.status
    sys.exit(status)


if __name__ == "__main__":
    main()
