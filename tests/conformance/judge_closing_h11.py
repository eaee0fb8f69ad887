"""Judges answers after which the server closes, with h11 as the client.

    judge_closing_h11.py DIR

DIR/cases.txt has one case a line: name, method and target, tab-separated;
DIR/<name>.answer holds the bytes the server sent, up to its close, to a
request with another pipelined behind it. Each must be one whole answer that
says "Connection: close", after which h11 expects nothing more and nothing
more came. Prints "FAIL <name>: <reason>" for each case that breaks a rule,
then "judged <count>"; exits 1 when any case failed.
"""
import sys

import h11


def problem_of(method, target, answer):
    conn = h11.Connection(our_role=h11.CLIENT)
    conn.send(h11.Request(method=method, target=target, headers=[("Host", "127.0.0.1")]))
    conn.send(h11.EndOfMessage())
    conn.receive_data(answer)
    conn.receive_data(b"")
    responses = 0
    while True:
        event = conn.next_event()
        if event is h11.NEED_DATA:
            return "the answer ended before h11 saw its end"
        if event is h11.PAUSED:
            return "h11 paused: bytes after the answer"
        if isinstance(event, h11.Response):
            responses += 1
            said = [v for k, v in event.headers if k == b"connection"]
            if b"close" not in said:
                return f"no Connection: close (Connection fields {said!r})"
        if isinstance(event, h11.EndOfMessage):
            if conn.their_state is not h11.MUST_CLOSE:
                return f"the server's state after the answer is {conn.their_state}, not MUST_CLOSE"
            data, closed = conn.trailing_data
            if data:
                return f"{len(data)} bytes after the answer"
        if isinstance(event, h11.ConnectionClosed):
            return None if responses == 1 else f"{responses} responses"


def judge(directory):
    failed = 0
    count = 0
    with open(f"{directory}/cases.txt", encoding="utf-8") as cases:
        for line in cases:
            name, method, target = line.rstrip("\n").split("\t")
            with open(f"{directory}/{name}.answer", "rb") as f:
                answer = f.read()
            count += 1
            try:
                problem = problem_of(method, target, answer)
            except (h11.RemoteProtocolError, h11.LocalProtocolError) as error:
                problem = f"{type(error).__name__}: {error}"
            if problem:
                failed += 1
                print(f"FAIL {name}: {problem}")
    print(f"judged {count}")
    return 1 if failed else 0


if __name__ == "__main__":
    sys.exit(judge(sys.argv[1]))
