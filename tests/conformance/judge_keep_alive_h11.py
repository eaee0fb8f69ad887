"""Judges a kept-alive conversation with h11 as the client.

    judge_keep_alive_h11.py CONVERSATION PORT
    judge_keep_alive_h11.py CONVERSATION control

CONVERSATION is a JSON list of requests (method, target, body) with the status
and content of their answers. They go one after another on one connection to
127.0.0.1:PORT, the last with "Connection: close". Each answer must be whole by
h11's rules, have its status and content, say "Connection: keep-alive" (the
last one: close) and leave the connection ready for the next request; after
the last, the server must close. "control" talks to a server of this script
whose first answer carries a byte past its end, which must fail at the
second request. Prints "FAIL <n> <method>
<target>: <reason>" for the first request that fails (the connection is of no
use after it), then "judged <count> requests on one connection"; exits 1 when
one failed.
"""
import json
import socket
import sys
import threading

import h11

IO_TIMEOUT_SECONDS = 10
RECEIVE_BYTES = 65536

# The control's first answer carries one byte more than its Content-Length
# says, so the second answer starts wrong; the answers are right otherwise.
STRAY_BYTE = b"k"


def read_answer(conn, sock):
    """The response and its content, once h11 has seen the message end."""
    response = None
    content = b""
    while True:
        event = conn.next_event()
        if event is h11.NEED_DATA:
            conn.receive_data(sock.recv(RECEIVE_BYTES))
        elif isinstance(event, h11.Response):
            response = event
        elif isinstance(event, h11.Data):
            content += event.data
        elif isinstance(event, h11.EndOfMessage):
            return response, content
        elif isinstance(event, h11.ConnectionClosed):
            raise ValueError("the connection closed before the answer ended")


def header(response, name):
    values = [value for key, value in response.headers if key == name]
    return b", ".join(values).decode("latin-1") if values else None


def answer_problem(step, response, content, last):
    if response.status_code != step["status"]:
        return f"status {response.status_code}, expected {step['status']}"
    if content != step["content"].encode("latin-1"):
        return f"content {content!r}, expected {step['content']!r}"
    connection = header(response, b"connection")
    expected = "close" if last else "keep-alive"
    if connection != expected:
        return f"Connection: {connection}, expected {expected}"
    return None


def send_request(conn, sock, step, last):
    body = step["body"].encode("latin-1")
    headers = [("Host", "127.0.0.1")]
    if step["method"] == "POST":
        headers.append(("Content-Length", str(len(body))))
    if last:
        headers.append(("Connection", "close"))
    data = conn.send(h11.Request(method=step["method"], target=step["target"], headers=headers))
    if body:
        data += conn.send(h11.Data(data=body))
    data += conn.send(h11.EndOfMessage())
    sock.sendall(data)


def wait_for_close(conn, sock):
    while True:
        event = conn.next_event()
        if event is h11.NEED_DATA:
            conn.receive_data(sock.recv(RECEIVE_BYTES))
        elif isinstance(event, h11.ConnectionClosed):
            return None
        else:
            return f"{type(event).__name__} after the last answer"


def converse(port, steps):
    """The index of the first request that failed and why, or None."""
    conn = h11.Connection(our_role=h11.CLIENT)
    with socket.create_connection(("127.0.0.1", port), timeout=IO_TIMEOUT_SECONDS) as sock:
        for index, step in enumerate(steps):
            last = index == len(steps) - 1
            try:
                send_request(conn, sock, step, last)
                response, content = read_answer(conn, sock)
                problem = answer_problem(step, response, content, last)
                if problem is None and last:
                    problem = wait_for_close(conn, sock)
                elif problem is None:
                    if conn.our_state is not h11.DONE or conn.their_state is not h11.DONE:
                        problem = f"not reusable: client {conn.our_state}, server {conn.their_state}"
                    else:
                        conn.start_next_cycle()
            except (h11.ProtocolError, ValueError, OSError) as error:
                problem = f"{type(error).__name__}: {error}"
            if problem:
                return index, problem
    return None


def control_answer(step, index, last):
    content = step["content"].encode("latin-1")
    connection = b"close" if last else b"keep-alive"
    head = b"HTTP/1.1 %d Control\r\nContent-Length: %d\r\nConnection: %s\r\n\r\n" % (
        step["status"], len(content), connection)
    return head + content + (STRAY_BYTE if index == 0 else b"")


def serve_control(listener, steps):
    """Answers the request heads of one connection in turn, the first wrongly."""
    conn, _ = listener.accept()
    with conn:
        conn.settimeout(IO_TIMEOUT_SECONDS)
        received = b""
        answered = 0
        try:
            while answered < len(steps):
                data = conn.recv(RECEIVE_BYTES)
                if not data:
                    return
                received += data
                while b"\r\n\r\n" in received and answered < len(steps):
                    received = received.split(b"\r\n\r\n", 1)[1]
                    conn.sendall(control_answer(steps[answered], answered, answered == len(steps) - 1))
                    answered += 1
        except OSError:
            return


def control_port(steps):
    listener = socket.create_server(("127.0.0.1", 0))
    threading.Thread(target=serve_control, args=(listener, steps), daemon=True).start()
    return listener.getsockname()[1]


def judge(conversation, where):
    with open(conversation, encoding="utf-8") as f:
        steps = json.load(f)
    port = control_port(steps) if where == "control" else int(where)
    failure = converse(port, steps)
    if failure:
        index, problem = failure
        print(f"FAIL {index + 1} {steps[index]['method']} {steps[index]['target']}: {problem}")
    print(f"judged {len(steps)} requests on one connection")
    return 1 if failure else 0


if __name__ == "__main__":
    sys.exit(judge(sys.argv[1], sys.argv[2]))
