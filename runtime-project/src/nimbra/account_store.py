"""Records and storage of the stand-in account service (see nimbra.account_sync for the rules).

One sqlite file behind one lock: every operation is one immediate transaction, so a request
is either stored whole or not at all, also when the service is stopped in the middle.
"""

from __future__ import annotations

import hashlib
import hmac
import json
import re
import secrets
import sqlite3
import threading
import unicodedata
import uuid
from contextlib import contextmanager
from dataclasses import dataclass
from datetime import datetime, timedelta, timezone

OWNER_USERNAME = "nimbra-owner"
CONVERSATION_PAGE = 200
TASK_PAGE = 200
MESSAGE_LIMIT = 2000
TOKEN_SECONDS = 30 * 86400
TOKEN_REFRESH_SECONDS = 86400
FINISHED_TASK_SECONDS = 7 * 86400
PASSWORD_ITERATIONS = 600_000
PASSWORD_MIN_CHARACTERS = 6
PASSWORD_MAX_CHARACTERS = 1024
DEVICE_NAME_CHARACTERS = 80
DEVICE_KIND_CHARACTERS = 40
CAPABILITY_LIMIT = 32
CAPABILITY_CHARACTERS = 64
PROMPT_CHARACTERS = 2000
LINK_CHARACTERS = 1000
SHORTCUT_CHARACTERS = 80
APPLICATION_NAME_CHARACTERS = 200
ANSWER_MODES = ("assistant", "reasoning", "native", "agent")
INT64_MIN, INT64_MAX = -(2**63), 2**63 - 1

PHONE_ACTIONS = ("new_chat", "open_conversation", "set_mode", "send_prompt", "start_voice",
                 "open_nimbra_url", "run_shortcut")
COMPUTER_ACTION = "open_application"
TASK_TRANSITIONS = {
    "pending_confirmation": ("confirmed", "rejected"),
    "confirmed": ("executing", "failed"),
    "executing": ("completed", "failed"),
}
TASK_WRITABLE_STATUSES = ("rejected", "confirmed", "executing", "completed", "failed")

_EPOCH = datetime(1970, 1, 1, tzinfo=timezone.utc)
_DATE = re.compile(
    r"(\d{4})-(\d{2})-(\d{2})T(\d{2}):(\d{2}):(\d{2})(?:Z|([+-])(\d{2}):(\d{2}))", re.ASCII)
_UUID = re.compile(r"[0-9A-Fa-f]{8}-(?:[0-9A-Fa-f]{4}-){3}[0-9A-Fa-f]{12}", re.ASCII)
_INT64 = re.compile(r"-?\d{1,19}", re.ASCII)


class HubError(Exception):
    """A refusal: the HTTP status and the text the user sees."""

    def __init__(self, status: int, text: str):
        super().__init__(text)
        self.status = status
        self.text = text


def bad_request(text: str) -> HubError:
    return HubError(400, text)


# --- wire forms -------------------------------------------------------------------------------


def parse_date(value: object, what: str) -> int:
    """Seconds since 1970 of an internet date-time without fractions; an offset is accepted."""
    match = _DATE.fullmatch(value) if isinstance(value, str) else None
    if match is None:
        raise bad_request(f"{what} 应为不含小数秒的 ISO 8601 时间。")
    year, month, day, hour, minute, second, sign, off_hour, off_minute = match.groups()
    try:
        offset = timedelta(hours=int(off_hour or 0), minutes=int(off_minute or 0))
        if int(off_minute or 0) > 59 or offset >= timedelta(hours=24):
            raise ValueError
        zone = timezone(-offset if sign == "-" else offset)
        moment = datetime(int(year), int(month), int(day), int(hour), int(minute), int(second),
                          tzinfo=zone)
        return int((moment - _EPOCH).total_seconds())
    except (ValueError, OverflowError):
        raise bad_request(f"{what} 不是有效的时间。") from None


def format_date(seconds: int) -> str:
    moment = _EPOCH + timedelta(seconds=seconds)
    return (f"{moment.year:04d}-{moment.month:02d}-{moment.day:02d}"
            f"T{moment.hour:02d}:{moment.minute:02d}:{moment.second:02d}Z")


def parse_uuid(value: object, what: str) -> str:
    if not isinstance(value, str) or _UUID.fullmatch(value) is None:
        raise bad_request(f"{what} 不是有效的 UUID。")
    return value.upper()


def parse_cursor(value: str | None) -> int:
    if value is None or value == "":
        return 0
    if _INT64.fullmatch(value) is None or not INT64_MIN <= int(value) <= INT64_MAX:
        raise bad_request("游标应为 64 位十进制整数。")
    return int(value)


def new_id() -> str:
    return str(uuid.uuid4()).upper()


def _member(body: dict, key: str, kind: type, what: str):
    value = body.get(key)
    # bool is an int in Python; JSON keeps them apart, and so do we.
    if value is None or type(value) is not kind:
        raise bad_request(f"{what}缺少或错误的 “{key}”。")
    return value


def _strings(value: list, what: str, key: str) -> list[str]:
    if not all(isinstance(item, str) for item in value):
        raise bad_request(f"{what}的 “{key}” 只能包含字符串。")
    return value


def read_device(body: dict) -> dict:
    """What is kept of a device: name cut to 80 characters, kind, declared capabilities in order."""
    name = _member(body, "deviceName", str, "").strip()[:DEVICE_NAME_CHARACTERS] or "未命名设备"
    kind = _member(body, "deviceKind", str, "").strip()
    if not kind or len(kind) > DEVICE_KIND_CHARACTERS:
        raise bad_request("设备类型应为 1–40 个字符。")
    capabilities = _strings(_member(body, "capabilities", list, ""), "", "capabilities")
    if len(capabilities) > CAPABILITY_LIMIT or any(
        not 0 < len(word) <= CAPABILITY_CHARACTERS for word in capabilities
    ):
        raise bad_request("设备能力列表过长或含有空项。")
    return {"name": name, "kind": kind, "capabilities": capabilities}


def read_conversation(body: dict, path_id: str) -> dict:
    what = "对话"
    if parse_uuid(_member(body, "id", str, what), "对话标识") != path_id:
        raise bad_request("对话标识与地址不一致。")
    revision = _member(body, "revision", int, what)
    if not INT64_MIN <= revision <= INT64_MAX:
        raise bad_request("对话的 “revision” 超出 64 位整数范围。")
    messages = []
    for item in _member(body, "messages", list, what):
        if not isinstance(item, dict):
            raise bad_request("对话的消息应为 JSON 对象。")
        messages.append({
            "id": parse_uuid(_member(item, "id", str, "消息"), "消息标识"),
            "role": _member(item, "role", str, "消息"),
            "text": _member(item, "text", str, "消息"),
            "createdAt": parse_date(_member(item, "createdAt", str, "消息"), "消息的 “createdAt”"),
            "attachmentNames": _strings(_member(item, "attachmentNames", list, "消息"), "消息",
                                        "attachmentNames"),
        })
    return {
        "title": _member(body, "title", str, what),
        "revision": revision,
        "updatedAt": parse_date(_member(body, "updatedAt", str, what), "对话的 “updatedAt”"),
        "deleted": _member(body, "deleted", bool, what),
        "messages": messages,
    }


def read_task(body: dict) -> tuple[str, str, dict]:
    target = parse_uuid(_member(body, "targetDeviceID", str, "任务"), "目标设备标识")
    action = _member(body, "action", str, "任务")
    payload = _member(body, "payload", dict, "任务")
    if not all(isinstance(value, str) for value in payload.values()):
        raise bad_request("任务参数只能是字符串。")
    return target, action, payload


# --- task payloads: the rules the computer applies before it sends a task ---------------------

_TRIMMED = "\t\n\v\f\r\x85"


def _is_blank(character: str) -> bool:
    return character in _TRIMMED or unicodedata.category(character).startswith("Z")


def trimmed(text: str) -> str:
    start, end = 0, len(text)
    while start < end and _is_blank(text[start]):
        start += 1
    while end > start and _is_blank(text[end - 1]):
        end -= 1
    return text[start:end]


def _extends_cluster(character: str) -> bool:
    code = ord(character)
    return (unicodedata.category(character) in ("Mn", "Me", "Mc", "Cf")
            or 0x1F3FB <= code <= 0x1F3FF  # skin tones
            or 0x1160 <= code <= 0x11FF)  # Hangul vowel and final jamo


def character_count(text: str) -> int:
    """User-perceived characters, as near to the desktop's count as the standard library allows
    and never above it: marks, joiners, variation selectors and skin tones join the character
    before them, a character after a zero-width joiner joins it too, and so does the second of
    two regional indicators; CR LF is one."""
    count = 0
    previous = ""
    flags = 0
    for character in text:
        code = ord(character)
        if 0x1F1E6 <= code <= 0x1F1FF:
            flags += 1
            if flags % 2 == 0:
                previous = character
                continue
        else:
            flags = 0
        if count and (_extends_cluster(character) or previous == "\u200d"
                      or (previous == "\r" and character == "\n")):
            previous = character
            continue
        count += 1
        previous = character
    return count


def _is_shortcut_character(character: str) -> bool:
    return character in " _.-" or unicodedata.category(character)[0] in "LN"


def _has_control(text: str) -> bool:
    return any(unicodedata.category(character) == "Cc" for character in text)


def check_task_payload(action: str, payload: dict) -> None:
    """Refuses a payload the computer would not send (its texts), or one with other keys."""

    def only(*keys: str) -> None:
        if set(payload) != set(keys):
            raise bad_request("任务参数与任务不符。")

    if action in ("new_chat", "start_voice"):
        only()
    elif action == "open_conversation":
        only("conversationID")
        if _UUID.fullmatch(payload["conversationID"]) is None:
            raise bad_request("请先选择要在手机打开的对话。")
    elif action == "set_mode":
        only("mode")
        if payload["mode"] not in ANSWER_MODES:
            raise bad_request("请选择有效的回答模式。")
    elif action == "send_prompt":
        only("prompt")
        if not 1 <= character_count(trimmed(payload["prompt"])) <= PROMPT_CHARACTERS:
            raise bad_request("问题应为 1–2000 个字符。")
    elif action == "open_nimbra_url":
        only("url")
        link = trimmed(payload["url"])
        if (character_count(link) > LINK_CHARACTERS or not link.lower().startswith("nimbra://")
                or any(_is_blank(character) for character in link) or _has_control(link)):
            raise bad_request("只能发送 nimbra:// 链接。")
    elif action == "run_shortcut":
        only("name")
        name = trimmed(payload["name"])
        if (not 1 <= character_count(name) <= SHORTCUT_CHARACTERS
                or not all(_is_shortcut_character(character) for character in name)):
            raise bad_request("请输入 1–80 个字符的快捷指令名称。")
    elif action == COMPUTER_ACTION:
        only("applicationName")
        name = payload["applicationName"]
        if len(name) > APPLICATION_NAME_CHARACTERS or _has_control(name):
            raise bad_request("应用名称无效。")
    else:
        raise bad_request("目标设备不支持该任务。")


def _sorted_messages(messages) -> list[dict]:
    # Conversation order; the id breaks ties so every reader sees the same order.
    ordered = sorted(messages, key=lambda message: (message["createdAt"], message["id"]))
    return ordered[-MESSAGE_LIMIT:]


def merge_conversation(stored: dict | None, incoming: dict) -> dict:
    """Union of the messages by id (the incoming copy wins), title of the later update."""
    if stored is None:
        by_id = {message["id"]: message for message in incoming["messages"]}
        merged = dict(incoming, messages=_sorted_messages(by_id.values()))
    else:
        by_id = {message["id"]: message for message in stored["messages"]}
        by_id.update((message["id"], message) for message in incoming["messages"])
        later = incoming["updatedAt"] >= stored["updatedAt"]
        merged = {
            "title": incoming["title"] if later else stored["title"],
            "revision": max(stored["revision"], incoming["revision"]),
            "updatedAt": max(stored["updatedAt"], incoming["updatedAt"]),
            "deleted": incoming["deleted"],
            "messages": _sorted_messages(by_id.values()),
        }
    if merged["deleted"]:
        merged["messages"] = []
    return merged


def conversation_json(conversation_id: str, record: dict) -> dict:
    return {
        "id": conversation_id,
        "title": record["title"],
        "revision": record["revision"],
        "updatedAt": format_date(record["updatedAt"]),
        "deleted": record["deleted"],
        "messages": [dict(message, createdAt=format_date(message["createdAt"]))
                     for message in record["messages"]],
    }


# --- passwords, tokens and codes --------------------------------------------------------------


def hash_password(password: str, salt: bytes, iterations: int) -> bytes:
    data = password.encode("utf-8", "surrogatepass")
    return hashlib.pbkdf2_hmac("sha256", data, salt, iterations)


def read_password(body: dict) -> str:
    password = _member(body, "password", str, "")
    if not PASSWORD_MIN_CHARACTERS <= len(password) <= PASSWORD_MAX_CHARACTERS:
        raise bad_request("密码应为 6–1024 个字符。")
    return password


def token_hash(token: str) -> bytes:
    # Tokens are looked up by their SHA-256, so the file never holds a usable token and the
    # lookup's timing says nothing about the token itself.
    return hashlib.sha256(token.encode("utf-8", "surrogatepass")).digest()


@dataclass(frozen=True)
class Caller:
    device_id: str
    account_id: str
    owner: bool
    token_hash: bytes


@dataclass(frozen=True)
class PasswordRecord:
    account_id: str
    salt: bytes
    iterations: int
    digest: bytes


_SCHEMA = """
CREATE TABLE accounts (
    id TEXT PRIMARY KEY, username TEXT NOT NULL UNIQUE, password_salt BLOB NOT NULL,
    password_iterations INTEGER NOT NULL, password_hash BLOB NOT NULL, created_at INTEGER NOT NULL);
CREATE TABLE devices (
    id TEXT PRIMARY KEY, account_id TEXT NOT NULL REFERENCES accounts(id), name TEXT NOT NULL,
    kind TEXT NOT NULL, capabilities TEXT NOT NULL, owner INTEGER NOT NULL,
    revoked INTEGER NOT NULL DEFAULT 0, last_seen_at INTEGER, created_at INTEGER NOT NULL);
CREATE TABLE tokens (
    hash BLOB PRIMARY KEY, device_id TEXT NOT NULL REFERENCES devices(id),
    created_at INTEGER NOT NULL, expires_at INTEGER NOT NULL);
CREATE TABLE pairing_codes (
    account_id TEXT PRIMARY KEY REFERENCES accounts(id), code_hash BLOB NOT NULL,
    expires_at INTEGER NOT NULL, failures INTEGER NOT NULL DEFAULT 0);
CREATE TABLE conversations (
    account_id TEXT NOT NULL REFERENCES accounts(id), id TEXT NOT NULL, title TEXT NOT NULL,
    revision INTEGER NOT NULL, updated_at INTEGER NOT NULL, deleted INTEGER NOT NULL,
    messages TEXT NOT NULL, seq INTEGER NOT NULL UNIQUE, PRIMARY KEY (account_id, id));
CREATE TABLE tasks (
    cursor INTEGER PRIMARY KEY AUTOINCREMENT, id TEXT NOT NULL UNIQUE,
    account_id TEXT NOT NULL REFERENCES accounts(id), source_id TEXT NOT NULL,
    target_id TEXT NOT NULL, source_name TEXT NOT NULL, action TEXT NOT NULL,
    payload TEXT NOT NULL, status TEXT NOT NULL, created_at INTEGER NOT NULL,
    expires_at INTEGER NOT NULL);
CREATE INDEX tasks_by_target ON tasks (target_id, cursor);
PRAGMA user_version = 1;
"""


class Store:
    def __init__(self, path: str, clock, pairing_seconds: int, task_seconds: int):
        self._clock = clock
        self._pairing_seconds = pairing_seconds
        self._task_seconds = task_seconds
        self._lock = threading.Lock()
        self._db = sqlite3.connect(path, isolation_level=None, check_same_thread=False)
        self._db.execute("PRAGMA journal_mode = WAL")
        self._db.execute("PRAGMA synchronous = NORMAL")
        self._db.execute("PRAGMA foreign_keys = ON")
        version = self._db.execute("PRAGMA user_version").fetchone()[0]
        if version == 0:
            self._db.executescript("BEGIN IMMEDIATE;" + _SCHEMA + "COMMIT;")
        elif version != 1:
            raise sqlite3.DatabaseError(f"unknown data file version {version}")

    def close(self) -> None:
        with self._lock:
            self._db.close()

    def now(self) -> int:
        return int(self._clock())

    @contextmanager
    def _transaction(self):
        with self._lock:
            self._db.execute("BEGIN IMMEDIATE")
            try:
                yield self._db
            except BaseException:
                self._db.execute("ROLLBACK")
                raise
            self._db.execute("COMMIT")

    # --- accounts and sessions ---

    def password_record(self) -> PasswordRecord | None:
        with self._transaction() as db:
            row = db.execute(
                "SELECT id, password_salt, password_iterations, password_hash FROM accounts"
                " WHERE username = ?", (OWNER_USERNAME,)).fetchone()
        return PasswordRecord(*row) if row else None

    def register(self, salt: bytes, iterations: int, digest: bytes, device: dict) -> dict:
        with self._transaction() as db:
            if db.execute("SELECT 1 FROM accounts").fetchone():
                raise HubError(409, "账户已存在。")
            account_id = new_id()
            db.execute("INSERT INTO accounts VALUES (?, ?, ?, ?, ?, ?)",
                       (account_id, OWNER_USERNAME, salt, iterations, digest, self.now()))
            return self._sign_in(db, account_id, device)

    def sign_in(self, account_id: str, device: dict) -> dict:
        with self._transaction() as db:
            return self._sign_in(db, account_id, device)

    def _sign_in(self, db, account_id: str, device: dict) -> dict:
        # The owner signs in only from this computer, so it keeps one device record, renamed
        # with every sign-in; its earlier tokens stay valid until they end.
        row = db.execute("SELECT id FROM devices"
                         " WHERE account_id = ? AND owner = 1 AND revoked = 0",
                         (account_id,)).fetchone()
        if row:
            device_id = row[0]
            db.execute("UPDATE devices SET name = ?, kind = ?, capabilities = ? WHERE id = ?",
                       (device["name"], device["kind"], json.dumps(device["capabilities"]),
                        device_id))
        else:
            device_id = self._add_device(db, account_id, device, owner=True)
        return self._issue_token(db, account_id, device_id)

    def _add_device(self, db, account_id: str, device: dict, owner: bool) -> str:
        device_id = new_id()
        db.execute("INSERT INTO devices"
                   " (id, account_id, name, kind, capabilities, owner, created_at)"
                   " VALUES (?, ?, ?, ?, ?, ?, ?)",
                   (device_id, account_id, device["name"], device["kind"],
                    json.dumps(device["capabilities"]), int(owner), self.now()))
        return device_id

    def _issue_token(self, db, account_id: str, device_id: str) -> dict:
        now = self.now()
        db.execute("DELETE FROM tokens WHERE expires_at <= ?", (now,))
        token = secrets.token_urlsafe(32)
        db.execute("INSERT INTO tokens VALUES (?, ?, ?, ?)",
                   (token_hash(token), device_id, now, now + TOKEN_SECONDS))
        db.execute("UPDATE devices SET last_seen_at = ? WHERE id = ?", (now, device_id))
        return {"token": token, **self._identity(db, account_id, device_id)}

    def authenticate(self, token: str) -> Caller | None:
        digest = token_hash(token)
        now = self.now()
        with self._transaction() as db:
            row = db.execute(
                "SELECT t.device_id, d.account_id, d.owner, t.expires_at, d.last_seen_at"
                " FROM tokens t JOIN devices d ON d.id = t.device_id"
                " WHERE t.hash = ? AND d.revoked = 0", (digest,)).fetchone()
            if row is None or row[3] <= now:
                return None
            device_id, account_id, owner, expires_at, last_seen = row
            if expires_at - now < TOKEN_SECONDS - TOKEN_REFRESH_SECONDS:
                db.execute("UPDATE tokens SET expires_at = ? WHERE hash = ?",
                           (now + TOKEN_SECONDS, digest))
            if last_seen != now:
                db.execute("UPDATE devices SET last_seen_at = ? WHERE id = ?", (now, device_id))
        return Caller(device_id, account_id, bool(owner), digest)

    def end_session(self, caller: Caller) -> None:
        with self._transaction() as db:
            db.execute("DELETE FROM tokens WHERE hash = ?", (caller.token_hash,))

    def identity(self, caller: Caller) -> dict:
        with self._transaction() as db:
            return self._identity(db, caller.account_id, caller.device_id)

    def _identity(self, db, account_id: str, device_id: str) -> dict:
        username = db.execute("SELECT username FROM accounts WHERE id = ?",
                              (account_id,)).fetchone()[0]
        row = db.execute("SELECT id, name, kind, capabilities, last_seen_at FROM devices"
                         " WHERE id = ?", (device_id,)).fetchone()
        return {"account": {"id": account_id, "username": username}, "device": _device_json(row)}

    # --- pairing ---

    def new_pairing_code(self, caller: Caller) -> dict:
        code = f"{secrets.randbelow(10**8):08d}"
        expires_at = self.now() + self._pairing_seconds
        with self._transaction() as db:
            db.execute("INSERT OR REPLACE INTO pairing_codes VALUES (?, ?, ?, 0)",
                       (caller.account_id, hashlib.sha256(code.encode()).digest(), expires_at))
        return {"code": code, "expiresAt": format_date(expires_at)}

    def redeem(self, code: str, device: dict) -> dict | None:
        """The new device's session, or None for a wrong, used or expired code."""
        presented = hashlib.sha256(code.encode("utf-8", "surrogatepass")).digest()
        with self._transaction() as db:
            row = db.execute("SELECT account_id, code_hash, expires_at FROM pairing_codes"
                             ).fetchone()
            if row is None:
                return None
            account_id, expected, expires_at = row
            if expires_at <= self.now():
                db.execute("DELETE FROM pairing_codes WHERE account_id = ?", (account_id,))
                return None
            if not hmac.compare_digest(presented, expected):
                # A wrong guess costs the guessing address (the service throttles it), never
                # the code: nobody on the network can spoil the owner's code.
                return None
            db.execute("DELETE FROM pairing_codes WHERE account_id = ?", (account_id,))
            device_id = self._add_device(db, account_id, device, owner=False)
            return self._issue_token(db, account_id, device_id)

    # --- devices ---

    def devices(self, caller: Caller) -> list[dict]:
        with self._transaction() as db:
            rows = db.execute("SELECT id, name, kind, capabilities, last_seen_at FROM devices"
                              " WHERE account_id = ? AND revoked = 0 ORDER BY created_at, rowid",
                              (caller.account_id,)).fetchall()
        return [_device_json(row) for row in rows]

    def revoke(self, caller: Caller, device_id: str) -> None:
        if device_id == caller.device_id:
            raise HubError(409, "不能撤销当前正在使用的设备。")
        with self._transaction() as db:
            changed = db.execute("UPDATE devices SET revoked = 1"
                                 " WHERE id = ? AND account_id = ? AND revoked = 0",
                                 (device_id, caller.account_id)).rowcount
            if not changed:
                raise HubError(404, "设备不存在或已撤销。")
            db.execute("DELETE FROM tokens WHERE device_id = ?", (device_id,))

    # --- conversations ---

    def put_conversation(self, caller: Caller, conversation_id: str, incoming: dict) -> dict:
        with self._transaction() as db:
            stored = self._conversation(db, caller.account_id, conversation_id)
            if stored is not None and stored["deleted"]:
                raise HubError(409, "该对话已在其他设备上删除。")
            merged = merge_conversation(stored, incoming)
            if merged != stored:
                self._save_conversation(db, caller.account_id, conversation_id, merged)
        return conversation_json(conversation_id, merged)

    def delete_conversation(self, caller: Caller, conversation_id: str) -> None:
        now = self.now()
        with self._transaction() as db:
            stored = self._conversation(db, caller.account_id, conversation_id)
            if stored is not None and stored["deleted"]:
                return
            # A deletion of an id the hub never held still leaves a tombstone, so a late upload
            # of that conversation cannot bring it back.
            base = stored or {"title": "", "revision": 1, "updatedAt": now}
            tombstone = {
                "title": base["title"],
                "revision": max(base["revision"], now * 1000),
                "updatedAt": max(base["updatedAt"], now),
                "deleted": True,
                "messages": [],
            }
            self._save_conversation(db, caller.account_id, conversation_id, tombstone)

    def conversations_page(self, caller: Caller, cursor: int) -> dict:
        with self._transaction() as db:
            rows = db.execute(
                "SELECT id, title, revision, updated_at, deleted, messages, seq FROM conversations"
                " WHERE account_id = ? AND seq > ? ORDER BY seq LIMIT ?",
                (caller.account_id, cursor, CONVERSATION_PAGE)).fetchall()
        return {
            "conversations": [conversation_json(row[0], _conversation_record(row)) for row in rows],
            "cursor": rows[-1][6] if rows else cursor,
        }

    def _conversation(self, db, account_id: str, conversation_id: str) -> dict | None:
        row = db.execute("SELECT id, title, revision, updated_at, deleted, messages"
                         " FROM conversations WHERE account_id = ? AND id = ?",
                         (account_id, conversation_id)).fetchone()
        return _conversation_record(row) if row else None

    def _save_conversation(self, db, account_id: str, conversation_id: str, record: dict) -> None:
        # Every change moves the conversation to the end of the change sequence: a cursor is
        # the last sequence number a reader has seen.
        seq = db.execute("SELECT COALESCE(MAX(seq), 0) + 1 FROM conversations").fetchone()[0]
        db.execute("INSERT OR REPLACE INTO conversations VALUES (?, ?, ?, ?, ?, ?, ?, ?)",
                   (account_id, conversation_id, record["title"], record["revision"],
                    record["updatedAt"], int(record["deleted"]),
                    json.dumps(record["messages"], ensure_ascii=False), seq))

    # --- device tasks ---

    def create_task(self, caller: Caller, target_id: str, action: str, payload: dict) -> dict:
        if target_id == caller.device_id:
            raise bad_request("不能把任务发给当前设备自己。")
        now = self.now()
        with self._transaction() as db:
            target = db.execute("SELECT kind, capabilities, owner FROM devices"
                                " WHERE id = ? AND account_id = ? AND revoked = 0",
                                (target_id, caller.account_id)).fetchone()
            if target is None:
                raise HubError(404, "目标设备不存在或已撤销。")
            kind, capabilities = target[0].lower(), json.loads(target[1])
            target_is_owner = bool(target[2])
            if "agent" not in capabilities:
                raise bad_request("目标设备不能接收任务。")
            # Two directions only: the owner's computer asks a phone, a phone asks the computer.
            if caller.owner and not target_is_owner and kind == "iphone":
                allowed = action in PHONE_ACTIONS
            elif not caller.owner and target_is_owner:
                allowed = action == COMPUTER_ACTION
            else:
                allowed = False
            if not allowed:
                raise HubError(403, "该设备不能向目标设备发送这个任务。")
            check_task_payload(action, payload)
            source_name = db.execute("SELECT name FROM devices WHERE id = ?",
                                     (caller.device_id,)).fetchone()[0]
            db.execute("DELETE FROM tasks WHERE expires_at <= ?", (now - FINISHED_TASK_SECONDS,))
            task_id = new_id()
            db.execute("INSERT INTO tasks (id, account_id, source_id, target_id, source_name,"
                       " action, payload, status, created_at, expires_at)"
                       " VALUES (?, ?, ?, ?, ?, ?, ?, 'pending_confirmation', ?, ?)",
                       (task_id, caller.account_id, caller.device_id, target_id, source_name,
                        action, json.dumps(payload, ensure_ascii=False), now,
                        now + self._task_seconds))
            return self._task(db, task_id)

    def tasks_page(self, caller: Caller, after: int) -> dict:
        with self._transaction() as db:
            self._expire_tasks(db)
            rows = db.execute(_TASK_SELECT + " WHERE target_id = ? AND cursor > ?"
                              " AND status = 'pending_confirmation' ORDER BY cursor LIMIT ?",
                              (caller.device_id, after, TASK_PAGE)).fetchall()
        return {"tasks": [_task_json(row) for row in rows],
                "cursor": rows[-1][1] if rows else after}

    def task(self, caller: Caller, task_id: str) -> dict:
        with self._transaction() as db:
            self._expire_tasks(db)
            task = self._task(db, task_id)
        if task is None or caller.device_id not in (task["sourceDeviceID"], task["targetDeviceID"]):
            raise HubError(404, "任务不存在。")
        return task

    def update_task(self, caller: Caller, task_id: str, status: str) -> dict:
        if status not in TASK_WRITABLE_STATUSES:
            raise bad_request("无效的任务状态。")
        with self._transaction() as db:
            self._expire_tasks(db)
            task = self._task(db, task_id)
            if task is None or task["targetDeviceID"] != caller.device_id:
                raise HubError(404, "任务不存在。")
            if status not in TASK_TRANSITIONS.get(task["status"], ()):
                raise HubError(409, "任务状态已变化")
            db.execute("UPDATE tasks SET status = ? WHERE id = ?", (status, task_id))
            return dict(task, status=status)

    def _expire_tasks(self, db) -> None:
        # Only an unanswered request expires; one already confirmed is being carried out.
        db.execute("UPDATE tasks SET status = 'expired'"
                   " WHERE status = 'pending_confirmation' AND expires_at <= ?", (self.now(),))

    def _task(self, db, task_id: str) -> dict | None:
        row = db.execute(_TASK_SELECT + " WHERE id = ?", (task_id,)).fetchone()
        return _task_json(row) if row else None


_TASK_SELECT = ("SELECT id, cursor, source_id, target_id, source_name, action, payload, status,"
                " created_at, expires_at FROM tasks")


def _task_json(row) -> dict:
    task_id, cursor, source, target, source_name, action, payload, status, created, expires = row
    return {"id": task_id, "cursor": cursor, "sourceDeviceID": source, "targetDeviceID": target,
            "sourceDeviceName": source_name, "action": action, "payload": json.loads(payload),
            "status": status, "createdAt": format_date(created), "expiresAt": format_date(expires)}


def _device_json(row) -> dict:
    device_id, name, kind, capabilities, last_seen = row
    device = {"id": device_id, "name": name, "kind": kind, "capabilities": json.loads(capabilities)}
    if last_seen is not None:
        device["lastSeenAt"] = format_date(last_seen)
    return device


def _conversation_record(row) -> dict:
    return {"title": row[1], "revision": row[2], "updatedAt": row[3], "deleted": bool(row[4]),
            "messages": json.loads(row[5])}
