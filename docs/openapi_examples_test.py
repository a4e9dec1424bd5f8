#!/usr/bin/env python3
"""Sends the examples of docs/openapi.yaml to a running service and checks every reply
against the description: status, Content-Type, reply shape (JSON Schema), the documented
headers, and the example's text (exactly, or by its `x-pattern` where a reply holds a fresh
transaction ID).

  openapi_examples_test.py OPENAPI_YAML

Run by run-openapi-examples.sh, which starts the local chain and the service (with the admin
listener and small limits) inside a private network namespace and sets:
  WRITER_MNEMONIC, CONTRACT_ACCOUNT  the session's writer account, which replace the stand-ins
                                     of the request examples
  SERVICE_PORT, ADMIN_PORT           where the service and its admin listener listen
  LIMIT_MAX_BODY, LIMIT_BODY_MEMORY  the service's TROVEXACON_MAX_BODY and TROVEXACON_BODY_MEMORY
                                     in bytes

What it sends, in the description's order: every request example of every route, in the body
form it is listed under, paired with the reply example of the same name; a preflight with and
without Origin to every path that has one; GET on a route (404); a path that is no route (404);
each route's path with a trailing slash (307); every admin path; and, for the limit replies,
a request that each bound refuses. A reply example that no request example names (a node that
is down, say) is documented only; the run lists them.
"""
import json
import os
import re
import socket
import sys
import uuid
from urllib.parse import quote

import jsonschema
import yaml

ORIGIN = "http://127.0.0.1:3000"
STAND_IN_MNEMONIC = "呈 仍 谐 趁 拨 裂 辉 唱 脑 碎 锁 捕"
STAND_IN_CONTRACT = "XC1111111111111111@xuper"

failures = []
checked = 0
failed_checks = 0


def inline_refs(node, doc):
    """The description with every local $ref replaced by what it points to (it has no cycles),
    so that schemas validate without a reference resolver."""
    if isinstance(node, dict):
        if "$ref" in node and node["$ref"].startswith("#/"):
            target = doc
            for part in node["$ref"][2:].split("/"):
                target = target[part.replace("~1", "/").replace("~0", "~")]
            return inline_refs(target, doc)
        return {k: inline_refs(v, doc) for k, v in node.items()}
    if isinstance(node, list):
        return [inline_refs(v, doc) for v in node]
    return node


def fail(where, what):
    failures.append(f"{where}: {what}")


class Reply:
    def __init__(self, status, headers, body):
        self.status = status
        self.headers = headers  # lower-case name -> value (the first one)
        self.body = body

    def content_type(self):
        return self.headers.get("content-type")


def exchange(port, raw, timeout=20):
    """Sends raw request bytes on a new connection and reads one reply."""
    with socket.create_connection(("127.0.0.1", port), timeout=timeout) as s:
        try:
            s.sendall(raw)
        except (BrokenPipeError, ConnectionResetError):
            pass  # the service may answer and close before it has read everything
        data = b""
        while b"\r\n\r\n" not in data:
            chunk = s.recv(65536)
            if not chunk:
                break
            data += chunk
        head, _, rest = data.partition(b"\r\n\r\n")
        lines = head.decode("latin-1").split("\r\n")
        if not lines or not lines[0].startswith("HTTP/1."):
            return Reply(0, {}, b"")
        status = int(lines[0].split(" ")[1])
        headers = {}
        for line in lines[1:]:
            name, _, value = line.partition(":")
            headers.setdefault(name.strip().lower(), value.strip())
        length = int(headers.get("content-length", "0"))
        while len(rest) < length:
            chunk = s.recv(65536)
            if not chunk:
                break
            rest += chunk
        return Reply(status, headers, rest[:length])


def request(port, method, target, headers=(), body=b""):
    lines = [f"{method} {target} HTTP/1.1", "Host: 127.0.0.1", "Connection: close"]
    lines += [f"{k}: {v}" for k, v in headers]
    if body or method == "POST":
        lines.append(f"Content-Length: {len(body)}")
    return exchange(port, ("\r\n".join(lines) + "\r\n\r\n").encode() + body)


def form_body(media, fields):
    if media == "application/x-www-form-urlencoded":
        text = "&".join(f"{quote(k, safe='')}={quote(v, safe='')}" for k, v in fields.items())
        return media, text.encode()
    boundary = "b" + uuid.uuid4().hex
    out = b""
    for k, v in fields.items():
        out += (f"--{boundary}\r\nContent-Disposition: form-data; name=\"{k}\"\r\n\r\n").encode()
        out += v.encode() + b"\r\n"
    out += f"--{boundary}--\r\n".encode()
    return f"multipart/form-data; boundary={boundary}", out


def fill(text):
    """The session's values in place of the description's stand-ins."""
    return (text.replace(STAND_IN_MNEMONIC, os.environ["WRITER_MNEMONIC"])
                .replace(STAND_IN_CONTRACT, os.environ["CONTRACT_ACCOUNT"]))


def media_matches(declared, got):
    norm = lambda t: re.sub(r"\s*;\s*", ";", (t or "").strip().lower())
    return norm(declared) == norm(got)


def check_headers(where, response, reply, sent_origin):
    for name, header in (response.get("headers") or {}).items():
        value = reply.headers.get(name.lower())
        needed = header.get("required", False) or (sent_origin and name.startswith("Access-Control-"))
        if value is None:
            if needed:
                fail(where, f"header {name} is missing")
            continue
        try:
            jsonschema.validate(value, header.get("schema", {}))
        except jsonschema.ValidationError as e:
            fail(where, f"header {name}: {e.message}")
    if not sent_origin or "headers" not in response:
        return
    for name in reply.headers:
        if name.startswith("access-control-") and not any(
                name == n.lower() for n in response["headers"]):
            fail(where, f"header {name} is sent but not described")


def check_reply(where, responses, reply, sent_origin, example=None, status=None):
    global checked, failed_checks
    checked += 1
    before = len(failures)
    check_one_reply(where, responses, reply, sent_origin, example, status)
    if len(failures) > before:
        failed_checks += 1


def check_one_reply(where, responses, reply, sent_origin, example, status):
    """Checks `reply` against the operation's responses; `example` names the reply example that
    must match, `status` the status that must be answered when no example names it."""
    if example is not None:
        found = [(code, media, content["examples"][example])
                 for code, r in responses.items()
                 for media, content in (r.get("content") or {}).items()
                 if example in (content.get("examples") or {})]
        if not found:
            fail(where, f"no reply example is named {example}")
            return
        code, media, ex = found[0]
    else:
        code, media, ex = str(status), None, None
    if str(reply.status) != code:
        fail(where, f"status {reply.status}, described {code}; body {reply.body[:300]!r}")
        return
    response = responses[code]
    check_headers(where, response, reply, sent_origin)
    content = response.get("content")
    if not content:
        if reply.body:
            fail(where, f"a body where none is described: {reply.body[:200]!r}")
        return
    if media is None:
        media = next((m for m in content if media_matches(m, reply.content_type())), None)
        if media is None:
            fail(where, f"Content-Type {reply.content_type()!r}, described {list(content)}")
            return
        examples = list((content[media].get("examples") or {}).values())
        ex = examples[0] if len(examples) == 1 else None
    if not media_matches(media, reply.content_type()):
        fail(where, f"Content-Type {reply.content_type()!r}, described {media!r}")
        return
    text = reply.body.decode("utf-8", errors="replace")
    if media.startswith("application/json"):
        try:
            value = json.loads(text)
        except ValueError:
            fail(where, f"not JSON: {text[:200]!r}")
            return
    else:
        value = text
    try:
        jsonschema.validate(value, content[media].get("schema", {}))
    except jsonschema.ValidationError as e:
        fail(where, f"reply shape: {e.message}")
        return
    if ex is None:
        return
    expected, got = ex["value"], value
    if isinstance(expected, dict) and isinstance(got, dict) and "resp" in expected:
        expected, got = expected["resp"], got.get("resp")
    if "x-pattern" in ex:
        if not re.search(fill(ex["x-pattern"]), got):
            fail(where, f"{got!r} does not match {ex['x-pattern']!r}")
    elif fill(expected) != got:
        fail(where, f"{got!r}, described {fill(expected)!r}")


def route_examples(doc, port):
    sent = set()
    for path, item in doc["paths"].items():
        op = item.get("post")
        if not op or "requestBody" not in op:
            continue
        for media, content in op["requestBody"]["content"].items():
            for name, ex in (content.get("examples") or {}).items():
                fields = {k: fill(v) for k, v in ex["value"].items()}
                ctype, body = form_body(media, fields)
                reply = request(port, "POST", path,
                                [("Origin", ORIGIN), ("Content-Type", ctype)], body)
                check_reply(f"POST {path} {name} ({media})", op["responses"], reply, True,
                            example=name)
                sent.add((path, name))
        for code, r in op["responses"].items():
            for content in (r.get("content") or {}).values():
                for name in content.get("examples") or {}:
                    if (path, name) not in sent and code == "200":
                        print(f"documented only: POST {path} reply example {name}")


def fallbacks(doc, port):
    for path, item in doc["paths"].items():
        target = path
        if "servers" in item:
            continue  # the admin listener's
        if "{route}" in path:
            for route in item["parameters"][0]["schema"]["enum"]:
                for query in ("", "?a=1"):
                    reply = request(port, "POST", f"/{route}/{query}", [("Origin", ORIGIN)])
                    where = f"POST /{route}/{query}"
                    check_reply(where, item["post"]["responses"], reply, False, status=307)
                    if reply.headers.get("location") != f"/{route}{query}":
                        fail(where, f"Location {reply.headers.get('location')!r}")
                    if any(h.startswith("access-control-") for h in reply.headers):
                        fail(where, "CORS headers on a redirect")
            continue
        if "{path}" in path:
            target = "/" + item["parameters"][0]["example"]
            reply = request(port, "POST", target, [("Origin", ORIGIN)])
            check_reply(f"POST {target}", item["post"]["responses"], reply, True, status=404)
        if "options" in item:
            responses = item["options"]["responses"]
            reply = request(port, "OPTIONS", target,
                            [("Origin", ORIGIN), ("Access-Control-Request-Method", "POST")])
            check_reply(f"OPTIONS {target} with Origin", responses, reply, True, status=204)
            reply = request(port, "OPTIONS", target)
            check_reply(f"OPTIONS {target} without Origin", responses, reply, False, status=204)
            if any(h.startswith("access-control-") for h in reply.headers):
                fail(f"OPTIONS {target} without Origin", "CORS headers without an Origin")
        if "get" in item and "{path}" not in path:
            reply = request(port, "GET", target, [("Origin", ORIGIN)])
            check_reply(f"GET {target}", item["get"]["responses"], reply, True, status=404)


def admin(doc, port):
    for path, item in doc["paths"].items():
        if "servers" not in item:
            continue
        reply = request(port, "GET", path)
        check_reply(f"GET {path} (admin)", item["get"]["responses"], reply, False, status=200)


def limits(doc, port):
    responses = doc["paths"]["/query"]["post"]["responses"]
    max_body = int(os.environ["LIMIT_MAX_BODY"])
    budget = int(os.environ["LIMIT_BODY_MEMORY"])
    head = "POST /query HTTP/1.1\r\nHost: 127.0.0.1\r\nOrigin: " + ORIGIN + "\r\n"
    boundary = "b" + uuid.uuid4().hex
    file_part = (f"--{boundary}\r\nContent-Disposition: form-data; name=\"f\"; filename=\"f\"\r\n"
                 "\r\n").encode() + b"x" * (max_body + 1) + f"\r\n--{boundary}--\r\n".encode()
    cases = [
        # a body past the largest one read at all; a file part is read and dropped, so no body
        # memory is charged for it
        ("413", (head + f"Content-Type: multipart/form-data; boundary={boundary}\r\n"
                 f"Content-Length: {len(file_part)}\r\n\r\n").encode() + file_part, True),
        # a field that, with the copies the chain work makes of it, cannot fit the budget
        ("503", (head + "Content-Type: application/x-www-form-urlencoded\r\n"
                 f"Content-Length: {budget // 8 + 3}\r\n\r\nid=").encode() + b"7" * (budget // 8),
         True),
        # broken chunked framing
        ("400", (head + "Content-Type: application/x-www-form-urlencoded\r\n"
                 "Transfer-Encoding: chunked\r\n\r\nzz\r\nid=7\r\n0\r\n\r\n").encode(), True),
        # a transfer coding that does not end in chunked: the body's length cannot be known
        ("400", (head + "Content-Type: application/x-www-form-urlencoded\r\n"
                 "Transfer-Encoding: chunked, identity\r\n\r\nid=7").encode(), False),
        # a head longer than 64 KiB
        ("431", (head + "X-Filler: " + "f" * (70 << 10) + "\r\n\r\n").encode(), False),
        # a head the parser cannot take: another HTTP version
        ("400", b"POST /query HTTP/2.0\r\nHost: 127.0.0.1\r\nContent-Length: 0\r\n\r\n", False),
        # the head is never finished: the head time-out answers
        ("408", head.encode(), False),
    ]
    for code, raw, in_layers in cases:
        reply = exchange(port, raw)
        check_reply(f"POST /query refused with {code}", responses, reply, in_layers,
                    status=int(code))


def main(argv):
    raw = yaml.safe_load(open(argv[1], encoding="utf-8"))
    doc = inline_refs(raw, raw)
    port = int(os.environ.get("SERVICE_PORT", "8000"))
    route_examples(doc, port)
    fallbacks(doc, port)
    admin(doc, int(os.environ["ADMIN_PORT"]))
    limits(doc, port)
    print("documented only: 500 (a node reply without a contract response)")
    for f in failures:
        print("FAIL", f)
    print(f"{checked - failed_checks} passed, {failed_checks} failed")
    return 1 if failures else 0


if __name__ == "__main__":
    sys.exit(main(sys.argv))
