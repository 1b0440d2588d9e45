"""The stand-in account service, run as a child process on a free loopback port."""

import base64
import http.client
import json
import os
import re
import select
import signal
import socket
import subprocess
import sys
import tempfile
import threading
import time
import unittest
import uuid
from pathlib import Path

PROJECT = Path(__file__).resolve().parent.parent
SECRET = base64.b64encode(os.urandom(32)).decode()
CAPABILITIES = ["chat", "sync", "speech", "voice", "agent", "pairing"]
DATE = re.compile(r"\d{4}-\d\d-\d\dT\d\d:\d\d:\d\dZ")
PASSWORD = "正确的密码 pass"


def free_port():
    with socket.socket() as probe:
        probe.bind(("127.0.0.1", 0))
        return probe.getsockname()[1]


def hub_command(port, root, data_dir=None):
    command = [sys.executable, "-m", "nimbra.account_sync", "--host", "127.0.0.1",
               "--port", str(port), "--project-root", str(root)]
    return command + (["--data-dir", str(data_dir)] if data_dir else [])


def hub_environment(secret=SECRET, **hooks):
    env = {k: v for k, v in os.environ.items()
           if k != "NIMBRA_INSTANCE_SECRET" and not k.startswith("NIMBRA_HUB_")}
    env.update(PYTHONPATH=str(PROJECT / "src"), **hooks)
    if secret is not None:
        env["NIMBRA_INSTANCE_SECRET"] = secret
    return env


class Answer:
    def __init__(self, response):
        self.status = response.status
        self.content_type = response.getheader("Content-Type", "")
        data = response.read()
        self.body = json.loads(data) if data else None

    def __repr__(self):
        return f"{self.status} {self.body!r}"


class Hub:
    """One service process with its own data folder and, with `clock`, its own time: the test
    moves it with advance() instead of waiting."""

    def __init__(self, root, data_dir=None, clock=False, **hooks):
        self.port = free_port()
        self.log = tempfile.TemporaryFile()
        self.clock = None
        if clock:
            self.clock = Path(root).parent / "clock"
            self.clock.write_text("1700000000")
            hooks["NIMBRA_HUB_CLOCK_FILE"] = str(self.clock)
        self.process = subprocess.Popen(hub_command(self.port, root, data_dir), cwd=PROJECT,
                                        env=hub_environment(**hooks),
                                        stdout=subprocess.DEVNULL, stderr=self.log)
        deadline = time.monotonic() + 60
        while True:
            if self.process.poll() is not None:
                self.log.seek(0)
                raise AssertionError(f"the service ended: {self.log.read().decode()}")
            try:
                socket.create_connection(("127.0.0.1", self.port), timeout=1).close()
                return
            except OSError:
                if time.monotonic() > deadline:
                    raise
                time.sleep(0.05)

    def advance(self, seconds):
        self.clock.write_text(str(int(self.clock.read_text()) + seconds))

    def stop(self):
        if self.process.poll() is None:
            self.process.kill()
        self.process.wait()
        self.log.close()

    def call(self, method, path, body=None, token=None, secret=True, raw=None, source=None,
             headers=None):
        connection = http.client.HTTPConnection(
            "127.0.0.1", self.port, timeout=30, source_address=(source, 0) if source else None)
        sent = {"Accept": "application/json", **(headers or {})}
        if secret:
            sent["X-Nimbra-Instance-Secret"] = SECRET if secret is True else secret
        if token is not None:
            sent["Authorization"] = f"Bearer {token}"
        data = raw if raw is not None else None if body is None else json.dumps(body).encode()
        if data is not None:
            sent["Content-Type"] = "application/json"
        try:
            connection.request(method, path, data, sent)
            return Answer(connection.getresponse())
        finally:
            connection.close()


def sign_in_body(password=PASSWORD, name="测试电脑"):
    return {"username": "nimbra-owner", "password": password, "deviceName": name,
            "deviceKind": "mac", "capabilities": CAPABILITIES}


def phone_body(code, name="测试手机", kind="iPhone"):
    return {"code": code, "deviceName": name, "deviceKind": kind, "capabilities": ["sync", "agent"]}


def message(text, created, message_id=None):
    return {"id": message_id or str(uuid.uuid4()).upper(), "role": "user", "text": text,
            "createdAt": created, "attachmentNames": []}


def conversation(conversation_id, title, updated, messages, revision=1, deleted=False):
    return {"id": conversation_id, "title": title, "revision": revision, "updatedAt": updated,
            "deleted": deleted, "messages": messages}


class HubTestCase(unittest.TestCase):
    clock = False
    hooks = {}

    @classmethod
    def setUpClass(cls):
        scratch = tempfile.TemporaryDirectory()
        cls.addClassCleanup(scratch.cleanup)
        root = Path(scratch.name) / "RuntimeProject"
        root.mkdir()
        cls.hub = Hub(root, Path(scratch.name) / "data", clock=cls.clock, **cls.hooks)
        cls.addClassCleanup(cls.hub.stop)
        registered = cls.hub.call("POST", "/v1/accounts/register", sign_in_body())
        assert registered.status == 201, registered
        cls.owner = registered.body
        cls.mac = cls.owner["token"]
        cls.phone_session = cls.pair("测试手机")
        cls.phone = cls.phone_session["token"]

    @classmethod
    def pair(cls, name):
        code = cls.hub.call("POST", "/v1/pairing-codes", {}, token=cls.mac).body["code"]
        answer = cls.hub.call("POST", "/v1/pairing/redeem", phone_body(code, name), secret=False)
        assert answer.status == 201, answer
        return answer.body

    def call(self, *args, **kwargs):
        return self.hub.call(*args, **kwargs)

    def assertAnswer(self, answer, status):
        self.assertEqual(answer.status, status, answer)
        if status >= 300:
            self.assertIn("application/json", answer.content_type)
            self.assertIsInstance(answer.body["error"], str)

    def put(self, body, token, conversation_id=None):
        path = f"/v1/conversations/{conversation_id or body['id']}"
        return self.call("PUT", path, body, token=token).status

    def delete(self, conversation_id, token):
        return self.call("DELETE", f"/v1/conversations/{conversation_id}", token=token).status

    def changes(self, token, cursor=0):
        """Every page from cursor on: the records in order and the cursors of the pages."""
        records, cursors = [], []
        while True:
            page = self.call("GET", f"/v1/conversations?cursor={cursor}", token=token)
            self.assertAnswer(page, 200)
            records += page.body["conversations"]
            cursors.append(page.body["cursor"])
            if len(page.body["conversations"]) < 200:
                return records, cursors
            cursor = page.body["cursor"]


class AccountHubTest(HubTestCase):
    def test_health_answers_only_with_the_secret(self):
        for secret, status in ((False, 401), ("x" * 44, 401), (SECRET[:-1], 401), (True, 200)):
            with self.subTest(secret=secret):
                answer = self.call("GET", "/v1/health", secret=secret)
                self.assertAnswer(answer, status)
        self.assertEqual(answer.content_type, "application/json; charset=utf-8")
        self.assertEqual(answer.body, {"status": "ok", "service": "nimbra-account-hub"})

    def test_owner_signs_in_with_the_secret_and_the_password(self):
        device = self.owner["device"]
        self.assertEqual(self.owner["account"]["username"], "nimbra-owner")
        self.assertEqual((device["name"], device["kind"], device["capabilities"]),
                         ("测试电脑", "mac", CAPABILITIES))
        self.assertRegex(device["lastSeenAt"], DATE)
        cases = [
            ("/v1/accounts/register", sign_in_body(), True, 409),
            ("/v1/accounts/login", sign_in_body("wrong password"), True, 401),
            ("/v1/accounts/login", sign_in_body(), False, 403),
            ("/v1/accounts/register", sign_in_body(), False, 403),
            ("/v1/accounts/login", dict(sign_in_body(), capabilities="chat"), True, 400),
        ]
        for path, body, secret, status in cases:
            with self.subTest(path=path, status=status):
                self.assertAnswer(self.call("POST", path, body, secret=secret), status)

        login = self.call("POST", "/v1/accounts/login", sign_in_body(name="改名的电脑"))
        self.assertAnswer(login, 200)
        self.assertNotEqual(login.body["token"], self.mac)
        self.assertEqual(login.body["account"], self.owner["account"])
        self.assertEqual(login.body["device"]["id"], device["id"], "one device for the owner")
        identity = self.call("GET", "/v1/account", token=login.body["token"])
        self.assertEqual(identity.body["device"]["name"], "改名的电脑")
        self.assertAnswer(self.call("DELETE", "/v1/accounts/session", token=login.body["token"]),
                          204)
        self.assertAnswer(self.call("GET", "/v1/account", token=login.body["token"]), 401)
        self.assertAnswer(self.call("GET", "/v1/account", token=self.mac), 200)

    def test_only_the_owner_with_the_secret_makes_codes_and_revokes(self):
        unknown = f"/v1/devices/{uuid.uuid4()}"
        for token, secret, status in ((self.phone, False, 403), (self.phone, True, 403),
                                      (self.mac, False, 403), ("stolen", True, 401),
                                      (self.mac, True, None)):
            with self.subTest(owner=token == self.mac, secret=secret):
                code = self.call("POST", "/v1/pairing-codes", {}, token=token, secret=secret)
                revoke = self.call("DELETE", unknown, token=token, secret=secret)
                self.assertAnswer(code, status or 201)
                self.assertAnswer(revoke, status or 404)
        self.assertRegex(code.body["code"], r"^\d{8}$")
        self.assertRegex(code.body["expiresAt"], DATE)

    def test_devices_are_listed_and_revoked(self):
        second = self.pair("第二部手机")
        listed = self.call("GET", "/v1/devices", token=self.phone).body["devices"]
        self.assertEqual(listed[0]["id"], self.owner["device"]["id"])
        by_id = {device["id"]: device for device in listed}
        listed_second = by_id[second["device"]["id"]]
        self.assertEqual((listed_second["kind"], listed_second["capabilities"]),
                         ("iPhone", ["sync", "agent"]))
        self.assertEqual(second["account"], self.owner["account"])

        path = f"/v1/devices/{second['device']['id'].lower()}"
        self.assertAnswer(self.call("DELETE", path, token=self.mac), 204)
        self.assertAnswer(self.call("GET", "/v1/devices", token=second["token"]), 401)
        listed = self.call("GET", "/v1/devices", token=self.mac).body["devices"]
        self.assertNotIn(second["device"]["id"], [device["id"] for device in listed])
        self.assertAnswer(self.call("DELETE", path, token=self.mac), 404)
        self.assertAnswer(
            self.call("DELETE", f"/v1/devices/{self.owner['device']['id']}", token=self.mac), 409)

    def test_conversations_merge_by_message_and_deletions_stay(self):
        _, cursors = self.changes(self.phone)
        start = cursors[-1]
        cid = str(uuid.uuid4()).upper()
        first = message("电脑的消息", "2025-01-01T10:00:00Z")
        shared = message("旧文字", "2025-01-01T10:01:00Z")
        mac_copy = conversation(cid, "电脑标题", "2025-01-01T10:00:00Z", [first, shared],
                                1735725600000)
        edited = dict(shared, text="手机改过的文字")
        third = message("手机的消息", "2025-01-01T11:02:00+01:00")
        phone_copy = conversation(cid.lower(), "手机标题", "2025-01-01T10:30:00+00:00",
                                  [third, edited], 1735727400000)
        stale = conversation(cid, "过时标题", "2025-01-01T09:00:00Z", [], 5)
        self.assertEqual([self.put(mac_copy, self.mac), self.put(phone_copy, self.phone, cid),
                          self.put(stale, self.mac)], [200, 200, 200])

        records, _ = self.changes(self.mac, start)
        merged = [record for record in records if record["id"] == cid][-1]
        self.assertEqual(
            (merged["title"], merged["updatedAt"], merged["revision"], merged["deleted"]),
            ("手机标题", "2025-01-01T10:30:00Z", 1735727400000, False))
        self.assertEqual([(m["text"], m["createdAt"]) for m in merged["messages"]],
                         [("电脑的消息", "2025-01-01T10:00:00Z"), ("手机改过的文字", "2025-01-01T10:01:00Z"),
                          ("手机的消息", "2025-01-01T10:02:00Z")])

        for why, body in (
            ("fractional seconds", dict(mac_copy, updatedAt="2025-01-01T10:00:00.5Z")),
            ("date only", dict(mac_copy, messages=[dict(first, createdAt="2025-01-01")])),
            ("no deleted", {k: v for k, v in mac_copy.items() if k != "deleted"}),
            ("no attachmentNames", dict(mac_copy, messages=[
                {k: v for k, v in first.items() if k != "attachmentNames"}])),
            ("revision as text", dict(mac_copy, revision="1")),
            ("other id", dict(mac_copy, id=str(uuid.uuid4()))),
        ):
            with self.subTest(why=why):
                answer = self.call("PUT", f"/v1/conversations/{cid}", body, token=self.mac)
                self.assertAnswer(answer, 400)

        never_held = str(uuid.uuid4()).upper()
        late = conversation(never_held, "迟到的上传", "2025-01-02T00:00:00Z", [first])
        self.assertEqual([self.delete(cid, self.phone), self.put(mac_copy, self.mac),
                          self.delete(cid, self.mac), self.delete(never_held, self.mac),
                          self.put(late, self.mac)], [204, 409, 204, 204, 409])
        records, _ = self.changes(self.phone, start)
        final = {record["id"]: record for record in records}
        for gone in (cid, never_held):
            self.assertEqual((final[gone]["deleted"], final[gone]["messages"]), (True, []))

    def test_conversations_come_in_pages_of_200_by_change(self):
        _, cursors = self.changes(self.mac)
        start = cursors[-1]
        ids = [str(uuid.uuid4()).upper() for _ in range(450)]
        for index, cid in enumerate(ids):
            body = conversation(cid, f"对话 {index}", "2025-02-01T00:00:00Z",
                                [message(f"第 {index} 条", "2025-02-01T00:00:00Z")])
            self.assertEqual(self.put(body, self.mac), 200)
        records, cursors = self.changes(self.phone, start)
        self.assertEqual([record["id"] for record in records], ids)
        self.assertEqual(len(cursors), 3, "pages of 200, 200 and 50")
        self.assertTrue(start < cursors[0] < cursors[1] < cursors[2])

        self.assertEqual(self.changes(self.phone, cursors[-1]), ([], [cursors[-1]]))
        self.assertEqual(self.put(records[7], self.mac), 200)
        self.assertEqual(self.changes(self.phone, cursors[-1])[0], [], "no change, no new number")
        edited = dict(records[7], title="改过的标题", updatedAt="2025-02-02T00:00:00Z")
        self.assertEqual(self.put(edited, self.phone), 200)
        later, _ = self.changes(self.mac, cursors[-1])
        self.assertEqual([(r["id"], r["title"]) for r in later], [(ids[7], "改过的标题")])

    def test_tasks_follow_their_status_rules(self):
        mac_id, phone_id = self.owner["device"]["id"], self.phone_session["device"]["id"]
        mac_name = self.call("GET", "/v1/account", token=self.mac).body["device"]["name"]
        to_phone = self.call("POST", "/v1/device-tasks", {
            "targetDeviceID": phone_id.lower(), "action": "send_prompt",
            "payload": {"prompt": "你好"}, "sourceDeviceName": "冒充的名字"}, token=self.mac)
        self.assertAnswer(to_phone, 201)
        task = to_phone.body
        self.assertEqual((task["sourceDeviceID"], task["targetDeviceID"], task["sourceDeviceName"],
                          task["status"], task["payload"]),
                         (mac_id, phone_id, mac_name, "pending_confirmation", {"prompt": "你好"}))
        self.assertRegex(task["createdAt"], DATE)
        self.assertRegex(task["expiresAt"], DATE)

        for why, target, action, payload, status in (
            ("computer action to a phone", phone_id, "open_application",
             {"applicationName": "x"}, 403),
            ("number in the payload", phone_id, "send_prompt", {"prompt": 5}, 400),
            ("missing argument", phone_id, "send_prompt", {}, 400),
            ("to itself", mac_id, "open_application", {"applicationName": "x"}, 400),
            ("unknown device", str(uuid.uuid4()), "new_chat", {}, 404),
        ):
            with self.subTest(why=why):
                answer = self.call("POST", "/v1/device-tasks", {
                    "targetDeviceID": target, "action": action, "payload": payload}, token=self.mac)
                self.assertAnswer(answer, status)

        from_phone = self.call("POST", "/v1/device-tasks", {
            "targetDeviceID": mac_id, "action": "open_application",
            "payload": {"applicationName": "计算器"}}, token=self.phone).body

        def pending(token, after=0):
            page = self.call("GET", f"/v1/device-tasks?after={after}", token=token)
            self.assertAnswer(page, 200)
            return [t["id"] for t in page.body["tasks"]], page.body["cursor"]

        self.assertEqual(pending(self.mac), ([from_phone["id"]], from_phone["cursor"]))
        self.assertIn(task["id"], pending(self.phone)[0])
        self.assertNotIn(from_phone["id"], pending(self.phone)[0])
        self.assertEqual(pending(self.mac, from_phone["cursor"]), ([], from_phone["cursor"]))

        path = f"/v1/device-tasks/{from_phone['id']}"
        self.assertAnswer(self.call("PATCH", path, {"status": "confirmed"}, token=self.phone), 404)
        self.assertAnswer(self.call("PATCH", path, {"status": "expired"}, token=self.mac), 400)
        for status, expected in (("confirmed", 200), ("confirmed", 409), ("executing", 200),
                                 ("completed", 200), ("failed", 409)):
            with self.subTest(status=status):
                answer = self.call("PATCH", path, {"status": status}, token=self.mac)
                self.assertAnswer(answer, expected)
                if expected == 409:
                    self.assertEqual(answer.body["error"], "任务状态已变化")
        self.assertEqual(pending(self.mac)[0], [], "an answered task is not listed again")
        self.assertEqual(self.call("GET", path, token=self.phone).body["status"], "completed")

        path = f"/v1/device-tasks/{task['id']}"
        self.assertAnswer(self.call("PATCH", path, {"status": "rejected"}, token=self.phone), 200)
        self.assertAnswer(self.call("PATCH", path, {"status": "confirmed"}, token=self.phone), 409)

    def test_malformed_requests_get_an_error_object(self):
        cid = f"/v1/conversations/{uuid.uuid4()}"
        for why, method, path, raw, headers, status in (
            ("unknown path", "GET", "/v1/nothing", None, {}, 404),
            ("wrong method", "POST", "/v1/health", b"{}", {}, 405),
            ("unknown method", "BREW", "/v1/health", None, {}, 405),
            ("bad JSON", "PUT", cid, b"{", {}, 400),
            ("JSON array", "PUT", cid, b"[]", {}, 400),
            ("bad cursor", "GET", "/v1/conversations?cursor=1.5", None, {}, 400),
            ("bad id", "DELETE", "/v1/conversations/not-a-uuid", None, {}, 400),
            ("too large", "PUT", cid, b"", {"Content-Length": str(16 * 1024 * 1024 + 1)}, 413),
        ):
            with self.subTest(why=why):
                answer = self.call(method, path, token=self.mac, raw=raw, headers=headers)
                self.assertAnswer(answer, status)


class RequestLimitTest(HubTestCase):
    def headers_only(self, method, path, length, token=None, secret=True):
        """Sends a request's line and headers announcing `length` bytes, but no body."""
        lines = [f"{method} {path} HTTP/1.1", "Host: 127.0.0.1", "Accept: application/json",
                 "Content-Type: application/json", f"Content-Length: {length}"]
        if secret:
            lines.append(f"X-Nimbra-Instance-Secret: {SECRET}")
        if token is not None:
            lines.append(f"Authorization: Bearer {token}")
        with socket.create_connection(("127.0.0.1", self.hub.port), timeout=30) as connection:
            connection.sendall(("\r\n".join(lines) + "\r\n\r\n").encode())
            response = http.client.HTTPResponse(connection)
            response.begin()
            return Answer(response), response.getheader("Connection")

    def test_refused_on_the_headers_before_any_body_is_read(self):
        cid = f"/v1/conversations/{uuid.uuid4()}"
        mib = 1024 * 1024
        for why, method, path, token, secret, length, status in (
            ("no token", "PUT", cid, None, True, 16 * mib, 401),
            ("unknown token", "PUT", cid, "stolen", True, 16 * mib, 401),
            ("unknown path", "POST", "/v1/nothing", None, True, mib, 404),
            ("sign-in without the secret", "POST", "/v1/accounts/register", None, False, 1024, 403),
            ("owner's token without the secret", "POST", "/v1/device-tasks", self.mac, False,
             1024, 403),
            ("sign-in above 16 KiB", "POST", "/v1/accounts/login", None, True, 16 * 1024 + 1, 413),
            ("redemption above 16 KiB", "POST", "/v1/pairing/redeem", None, False, 16 * 1024 + 1,
             413),
            ("task above 256 KiB", "POST", "/v1/device-tasks", self.phone, False, 256 * 1024 + 1,
             413),
            ("body where none belongs", "GET", "/v1/devices", self.phone, False, 4097, 413),
            ("conversation above 16 MiB", "PUT", cid, self.phone, False, 16 * mib + 1, 413),
        ):
            with self.subTest(why=why):
                answer, connection = self.headers_only(method, path, length, token, secret)
                self.assertAnswer(answer, status)
                self.assertEqual(connection, "close", "the unread body ends the connection")

    def test_owner_token_needs_the_secret_and_a_phone_token_does_not(self):
        for token, secret, status in ((self.mac, False, 403), (self.mac, True, 200),
                                      (self.phone, False, 200)):
            with self.subTest(owner=token == self.mac, secret=secret):
                self.assertAnswer(self.call("GET", "/v1/devices", token=token, secret=secret),
                                  status)


def peak_memory(pid):
    """The most memory the process has held at once (its peak resident set), in bytes."""
    for line in Path(f"/proc/{pid}/status").read_text().splitlines():
        if line.startswith("VmHWM:"):
            return int(line.split()[1]) * 1024
    raise AssertionError("no VmHWM in /proc")


def answer_status(connection):
    """The status of the answer read from the connection, 0 when it ended without one."""
    try:
        response = http.client.HTTPResponse(connection)
        response.begin()
        response.read()
        return response.status
    except (OSError, http.client.HTTPException):
        return 0


def exchange(port, data, source=None):
    """Sends `data` and reads the answer: its status, or 0 when the connection ended without one.
    The sending goes on beside the reading, as a client that floods the service would do it."""

    def send():
        try:
            connection.sendall(data)
        except OSError:
            pass  # the service stopped reading

    connection = socket.create_connection(("127.0.0.1", port), timeout=60,
                                          source_address=(source, 0) if source else None)
    with connection:
        sender = threading.Thread(target=send)
        sender.start()
        try:
            return answer_status(connection)
        finally:
            try:
                connection.shutdown(socket.SHUT_RDWR)  # ends the sending
            except OSError:
                pass  # the service ended the connection already
            sender.join()


class HeaderLimitTest(HubTestCase):
    @staticmethod
    def request(lines):
        head = (f"GET /v1/health HTTP/1.1\r\nHost: 127.0.0.1\r\n"
                f"X-Nimbra-Instance-Secret: {SECRET}\r\n").encode()
        return head + b"".join(b"X-Fill-%d: " % index + b"a" * size + b"\r\n"
                               for index, size in enumerate(lines)) + b"\r\n"

    def test_headers_above_64_kib_in_all_are_refused(self):
        for why, lines, status in (
            ("one line of 60,000 bytes", [60_000], 200),
            ("two lines of 40,000 bytes", [40_000] * 2, 431),
            ("30 lines of 3,000 bytes", [3_000] * 30, 431),
            ("96 lines of 65,000 bytes", [65_000] * 96, 431),
        ):
            with self.subTest(why=why):
                self.assertEqual(exchange(self.hub.port, self.request(lines)), status)

    def test_a_flood_of_large_headers_leaves_the_memory_small(self):
        flood = self.request([65_000] * 96)
        clients = [threading.Thread(target=exchange, args=(self.hub.port, flood,
                                                           f"127.0.0.{2 + index // 8}"))
                   for index in range(32)]
        for client in clients:
            client.start()
        for client in clients:
            client.join()
        self.assertLess(peak_memory(self.hub.process.pid), 100 * 1024 * 1024)
        self.assertAnswer(self.call("GET", "/v1/devices", token=self.mac), 200)


class TaskRulesTest(HubTestCase):
    def test_tasks_go_only_where_they_may_with_what_the_computer_would_send(self):
        mac_id, phone_id = self.owner["device"]["id"], self.phone_session["device"]["id"]
        other_phone = self.pair("另一部手机")["device"]["id"]
        mac, phone = (self.mac, True), (self.phone, False)
        link_refused = "只能发送 nimbra:// 链接。"
        prompt_refused = "问题应为 1–2000 个字符。"
        shortcut_refused = "请输入 1–80 个字符的快捷指令名称。"
        for why, sender, target, action, payload, status, text in (
            # Who may ask whom.
            ("phone to phone", phone, other_phone, "open_nimbra_url",
             {"url": "https://example.com"}, 403, None),
            ("phone asks the computer a phone action", phone, mac_id, "send_prompt",
             {"prompt": "你好"}, 403, None),
            ("computer asks a phone to open an application", mac, phone_id, "open_application",
             {"applicationName": "计算器"}, 403, None),
            ("owner's token without the secret", (self.mac, False), phone_id, "open_nimbra_url",
             {"url": "javascript:alert(1)"}, 403, None),
            # What the computer refuses to send, the service refuses to take.
            ("javascript link", mac, phone_id, "open_nimbra_url", {"url": "javascript:alert(1)"},
             400, link_refused),
            ("https link", mac, phone_id, "open_nimbra_url", {"url": "https://example.com"}, 400,
             link_refused),
            ("link of 1001 characters", mac, phone_id, "open_nimbra_url",
             {"url": "nimbra://" + "a" * 992}, 400, link_refused),
            ("link with a blank inside", mac, phone_id, "open_nimbra_url",
             {"url": "nimbra://a b"}, 400, link_refused),
            ("prompt of blanks", mac, phone_id, "send_prompt", {"prompt": " \n\u3000"}, 400,
             prompt_refused),
            ("prompt of 2001 characters", mac, phone_id, "send_prompt", {"prompt": "问" * 2001},
             400, prompt_refused),
            ("mode in capitals", mac, phone_id, "set_mode", {"mode": "Assistant"}, 400,
             "请选择有效的回答模式。"),
            ("shortcut with a slash", mac, phone_id, "run_shortcut", {"name": "a/b"}, 400,
             shortcut_refused),
            ("shortcut of 81 characters", mac, phone_id, "run_shortcut", {"name": "a" * 81}, 400,
             shortcut_refused),
            ("conversation that is no UUID", mac, phone_id, "open_conversation",
             {"conversationID": "../x"}, 400, "请先选择要在手机打开的对话。"),
            ("argument a new chat does not take", mac, phone_id, "new_chat", {"prompt": "x"},
             400, None),
            ("unknown action", mac, phone_id, "delete_everything", {}, 403, None),
            ("application name with a line break", phone, mac_id, "open_application",
             {"applicationName": "a\nb"}, 400, None),
            # And what it sends gets through.
            ("prompt of 2000 joined emoji", mac, phone_id, "send_prompt",
             {"prompt": "👨‍👩‍👧‍👦" * 2000}, 201, None),
            ("prompt with blanks around", mac, phone_id, "send_prompt", {"prompt": " 你好 "}, 201,
             None),
            ("link typed in capitals", mac, phone_id, "open_nimbra_url",
             {"url": "NIMBRA://chat/1"}, 201, None),
            ("bare link", mac, phone_id, "open_nimbra_url", {"url": "nimbra://"}, 201, None),
            ("shortcut of letters, digits and marks", mac, phone_id, "run_shortcut",
             {"name": "早安 Routine_1.0-新"}, 201, None),
            ("mode", mac, phone_id, "set_mode", {"mode": "reasoning"}, 201, None),
            ("conversation", mac, phone_id, "open_conversation",
             {"conversationID": str(uuid.uuid4()).upper()}, 201, None),
            ("voice", mac, phone_id, "start_voice", {}, 201, None),
            ("phone asks the computer", phone, mac_id, "open_application",
             {"applicationName": "计算器"}, 201, None),
        ):
            with self.subTest(why=why):
                token, secret = sender
                answer = self.call("POST", "/v1/device-tasks", {
                    "targetDeviceID": target, "action": action, "payload": payload},
                    token=token, secret=secret)
                self.assertAnswer(answer, status)
                if text is not None:
                    self.assertEqual(answer.body["error"], text)
                if status == 201:
                    self.assertEqual(answer.body["payload"], payload)


class LifetimeTest(HubTestCase):
    clock = True

    def redeem(self, code, source):
        return self.call("POST", "/v1/pairing/redeem", phone_body(code), secret=False,
                         source=source)

    def new_code(self):
        return self.call("POST", "/v1/pairing-codes", {}, token=self.mac).body["code"]

    @staticmethod
    def wrong(code):
        return f"{(int(code) + 1) % 10**8:08d}"

    def test_codes_are_single_use_and_short_lived(self):
        phone = "127.0.0.30"
        replaced, code = self.new_code(), self.new_code()
        self.assertAnswer(self.redeem(replaced, phone), 401)
        self.assertAnswer(self.redeem(code, phone), 201)
        self.assertAnswer(self.redeem(code, phone), 401)

        code = self.new_code()
        self.hub.advance(599)
        self.assertAnswer(self.redeem(code, "127.0.0.31"), 201)
        code = self.new_code()
        self.hub.advance(600)
        self.assertAnswer(self.redeem(code, "127.0.0.31"), 401)

    def test_guesses_cost_the_guessing_address_never_the_code(self):
        guesser, phone = "127.0.0.40", "127.0.0.41"
        code = self.new_code()
        for _ in range(5):
            self.assertAnswer(self.redeem(self.wrong(code), guesser), 401)
        self.assertAnswer(self.redeem(code, guesser), 429)
        # Guesses from many addresses leave the owner's code as it was.
        for index in range(6):
            self.assertAnswer(self.redeem(self.wrong(code), f"127.0.0.{50 + index}"), 401)
        self.assertAnswer(self.redeem(code, phone), 201)

        # The guesser's window passes.
        self.hub.advance(15 * 60 - 1)
        self.assertAnswer(self.redeem(self.new_code(), guesser), 429)
        self.hub.advance(1)
        self.assertAnswer(self.redeem(self.new_code(), guesser), 201)

    def test_unanswered_tasks_expire(self):
        task = self.call("POST", "/v1/device-tasks", {
            "targetDeviceID": self.owner["device"]["id"], "action": "open_application",
            "payload": {"applicationName": "终端"}}, token=self.phone, secret=False).body
        self.hub.advance(300)
        page = self.call("GET", "/v1/device-tasks?after=0", token=self.mac)
        self.assertEqual(page.body["tasks"], [])
        answer = self.call("PATCH", f"/v1/device-tasks/{task['id']}", {"status": "confirmed"},
                           token=self.mac)
        self.assertAnswer(answer, 409)
        self.assertEqual(self.call("GET", f"/v1/device-tasks/{task['id']}", token=self.phone)
                         .body["status"], "expired")


class GuessBoundTest(HubTestCase):
    clock = True

    def redeem(self, code, source):
        return self.call("POST", "/v1/pairing/redeem", phone_body(code), secret=False,
                         source=source).status

    def test_guesses_from_many_addresses_are_bounded_and_the_code_survives(self):
        code = self.call("POST", "/v1/pairing-codes", {}, token=self.mac).body["code"]
        # 59 addresses, 4 guesses each: none of them reaches its own limit.
        statuses = [self.redeem(f"{(int(code) + 1 + guess) % 10**8:08d}",
                                f"127.0.0.{2 + guess // 4}") for guess in range(59 * 4)]
        self.assertIn(429, statuses)
        checked = statuses.index(429)
        self.assertLessEqual(checked, 30, "wrong codes checked within the minute")
        self.assertEqual((set(statuses[:checked]), set(statuses[checked:])), ({401}, {429}))
        # Until the minute has passed even the right code is refused, unchecked and unspent.
        phone = "127.0.0.61"
        self.assertEqual(self.redeem(code, phone), 429)
        self.hub.advance(59)
        self.assertEqual(self.redeem(code, phone), 429)
        self.hub.advance(1)
        self.assertEqual(self.redeem(code, phone), 201)


class ConnectionLimitTest(HubTestCase):
    # Deadlines far away: the idle connections stay for the whole test.
    hooks = {"NIMBRA_HUB_REQUEST_SECONDS": "3600"}

    def connect(self, source):
        connection = socket.create_connection(("127.0.0.1", self.hub.port), timeout=30,
                                              source_address=(source, 0))
        self.addCleanup(connection.close)
        return connection

    @staticmethod
    def health(connection):
        """The status of a health request sent over the connection, 0 when it was closed."""
        try:
            connection.sendall(("GET /v1/health HTTP/1.1\r\nHost: 127.0.0.1\r\n"
                                f"X-Nimbra-Instance-Secret: {SECRET}\r\n\r\n").encode())
        except OSError:
            return 0
        return answer_status(connection)

    @staticmethod
    def refused(connection):
        """Whether the service answered 503 at once and closed the connection."""
        data = b""
        while chunk := connection.recv(4096):
            data += chunk
        return data.startswith(b"HTTP/1.1 503 ") and "账户服务正忙".encode() in data

    def test_connections_are_bounded_per_address_and_for_the_network(self):
        # Idle connections hold their slots; connections are taken in the order they came.
        first = [self.connect("127.0.0.2") for _ in range(8)]
        self.assertTrue(self.refused(self.connect("127.0.0.2")), "one address gets 8")
        others = [self.connect(f"127.0.0.{3 + index}") for index in range(3) for _ in range(8)]
        self.assertTrue(self.refused(self.connect("127.0.0.6")), "the network gets 32")
        self.assertEqual(self.health(others[-1]), 200, "the connections taken are served")
        # This computer's own address has slots of its own.
        self.assertAnswer(self.call("GET", "/v1/health"), 200)

        # A connection that ends gives its slot back.
        for connection in first:
            connection.close()
        deadline = time.monotonic() + 60  # only bounds a failure
        while (status := self.health(self.connect("127.0.0.6"))) != 200:
            self.assertIn(status, (0, 503), "refused while the slots are still taken")
            self.assertLess(time.monotonic(), deadline, "the slots were never given back")
            time.sleep(0.05)


def wait_closed(connection, trickle=b""):
    """Whether the service closes the connection, while the client sends `trickle` a byte at a
    time; False when it is still open after a bound far above any deadline the tests set."""
    deadline = time.monotonic() + 60  # only bounds a failure
    while time.monotonic() < deadline:
        readable, _, _ = select.select([connection], [], [], 0.05)
        try:
            if readable and not connection.recv(4096):
                return True
            if trickle:
                connection.sendall(trickle[:1])
                trickle = trickle[1:] or trickle
        except OSError:
            return True
    return False


class SlowClientTest(HubTestCase):
    hooks = {"NIMBRA_HUB_REQUEST_SECONDS": "2"}

    def test_a_slow_request_is_closed_however_steadily_it_trickles(self):
        cid = uuid.uuid4()
        for why, head, trickle in (
            ("nothing sent", b"", b""),
            ("headers a byte at a time", b"GET /v1/health HTTP/1.1\r\nX-Slow: ", b"a"),
            ("body a byte at a time",
             f"PUT /v1/conversations/{cid} HTTP/1.1\r\nHost: 127.0.0.1\r\n"
             f"Authorization: Bearer {self.phone}\r\nContent-Type: application/json\r\n"
             "Content-Length: 100000\r\n\r\n".encode(), b"{\"id\": "),
        ):
            with self.subTest(why=why):
                connection = socket.create_connection(("127.0.0.1", self.hub.port), timeout=30)
                with connection:
                    connection.sendall(head)
                    self.assertTrue(wait_closed(connection, trickle))
        self.assertAnswer(self.call("GET", "/v1/devices", token=self.mac), 200)


class OwnerReserveTest(HubTestCase):
    # Deadlines far away: the slow connections stay for the whole test.
    hooks = {"NIMBRA_HUB_REQUEST_SECONDS": "3600"}

    def hold(self):
        """A local connection that has sent part of its headers and waits."""
        connection = socket.create_connection(("127.0.0.1", self.hub.port), timeout=30)
        self.addCleanup(connection.close)
        connection.sendall(b"GET /v1/health HTTP/1.1\r\nX-Slow: ")
        return connection

    def test_the_owner_is_served_while_slow_local_connections_hold_the_slots(self):
        held = [self.hold() for _ in range(64)]
        for why, more in (("every shared slot held", 0), ("the reserve held as well", 16)):
            held += [self.hold() for _ in range(more)]
            with self.subTest(why=why):
                self.assertAnswer(self.call("GET", "/v1/devices", token=self.mac), 200)
                self.assertAnswer(self.call("GET", "/v1/health"), 200)
                # Anyone else on this computer finds no slot.
                self.assertAnswer(self.call("GET", "/v1/health", secret=False), 503)
                self.assertAnswer(self.call("GET", "/v1/devices", token=self.phone,
                                            secret=False), 503)
        # The first 64 kept their slots all along.
        for connection in held[:64]:
            connection.setblocking(False)
            with self.assertRaises(BlockingIOError):
                connection.recv(1)


class ClientKeyTest(unittest.TestCase):
    def test_a_client_is_its_ipv4_address_or_its_ipv6_network(self):
        sys.path.insert(0, str(PROJECT / "src"))
        self.addCleanup(sys.path.remove, str(PROJECT / "src"))
        from nimbra.account_sync import client_key, is_local_client

        for address, key, local in (
            ("192.168.1.20", "192.168.1.20", False),
            ("127.0.0.1", "127.0.0.1", True),
            ("127.0.0.2", "127.0.0.2", False),
            ("::ffff:127.0.0.1", "127.0.0.1", True),
            ("::1", "::/64", True),
            ("2001:db8:1:2:aaaa::1", "2001:db8:1:2::/64", False),
            ("2001:db8:1:2:bbbb::9", "2001:db8:1:2::/64", False),
            ("fe80::1%eth0", "fe80::/64", False),
        ):
            with self.subTest(address=address):
                self.assertEqual((client_key(address), is_local_client(address)), (key, local))


class ProcessTest(unittest.TestCase):
    def setUp(self):
        scratch = tempfile.TemporaryDirectory()
        self.addCleanup(scratch.cleanup)
        self.data = Path(scratch.name) / "data"
        self.root = self.data / "RuntimeProject"
        self.root.mkdir(parents=True)

    def test_refuses_to_start_without_a_valid_secret_or_address(self):
        taken = socket.socket()
        self.addCleanup(taken.close)
        taken.bind(("127.0.0.1", 0))
        taken.listen()
        for why, secret, port in (("no secret", None, free_port()),
                                  ("31 bytes", "s" * 31, free_port()),
                                  ("control character", "s" * 40 + "\n", free_port()),
                                  ("port taken", SECRET, taken.getsockname()[1])):
            with self.subTest(why=why):
                result = subprocess.run(hub_command(port, self.root, self.data / "hub"),
                                        cwd=PROJECT, env=hub_environment(secret),
                                        capture_output=True, timeout=60)
                self.assertNotEqual(result.returncode, 0)
                self.assertNotIn(SECRET.encode(), result.stderr)

    def test_keeps_its_data_beside_the_project_and_stops_on_sigterm(self):
        hub = Hub(self.root)
        self.addCleanup(hub.stop)
        self.assertEqual(hub.call("POST", "/v1/accounts/register", sign_in_body()).status, 201)
        folder = self.data / "AccountHub"
        self.assertEqual(folder.stat().st_mode & 0o777, 0o700)
        for item in folder.iterdir():
            self.assertEqual(item.stat().st_mode & 0o777, 0o600, item.name)
        self.assertEqual([p.name for p in self.root.iterdir()], [], "nothing inside the project")

        hub.process.send_signal(signal.SIGTERM)
        self.assertEqual(hub.process.wait(timeout=30), 0)
        hub = Hub(self.root)
        self.addCleanup(hub.stop)
        self.assertEqual(hub.call("POST", "/v1/accounts/login", sign_in_body()).status, 200)


if __name__ == "__main__":
    unittest.main()
