"""Judges captured answers with h11 as the client that asked for them.

    judge_h11.py DIR

DIR/cases.txt has one case a line: name, method and target, tab-separated;
DIR/<name>.answer holds the bytes the server sent, up to its close. Prints
"FAIL <name>: <reason>" for each answer h11 refuses or that breaks a framing
rule, then "judged <count>"; exits 1 when any case failed.
"""
import sys

import h11

# Answers that never carry content, whatever their header says.
NO_CONTENT_STATUSES = (204, 304)


def header(response, name):
    for key, value in response.headers:
        if key == name:
            return value.decode("latin-1")
    return None


def events_of(method, target, answer):
    conn = h11.Connection(our_role=h11.CLIENT)
    conn.send(h11.Request(method=method, target=target,
                          headers=[("Host", "127.0.0.1"), ("Connection", "close")]))
    conn.send(h11.EndOfMessage())
    conn.receive_data(answer)
    conn.receive_data(b"")
    events = []
    while True:
        event = conn.next_event()
        if event is h11.NEED_DATA:
            raise ValueError("the answer ended before h11 saw its end")
        if event is h11.PAUSED:
            break
        events.append(event)
        if isinstance(event, h11.ConnectionClosed):
            break
    return events


def framing_problem(method, events):
    """The first rule the event sequence breaks, or None."""
    kinds = [type(e) for e in events]
    finals = [e for e in events if isinstance(e, h11.Response)]
    if len(finals) != 1:
        return f"{len(finals)} final responses"
    first_final = kinds.index(h11.Response)
    if any(k is not h11.InformationalResponse for k in kinds[:first_final]):
        return "events before the response"
    if h11.EndOfMessage not in kinds[first_final:]:
        return "no end of message"
    response = finals[0]
    body = b"".join(e.data for e in events if isinstance(e, h11.Data))
    length = header(response, b"content-length")
    status = response.status_code
    # RFC 9110 8.6 and 15.3.6: rules of the status codes that h11 leaves to the server.
    if status == 204 and length is not None:
        return "a 204 answer carries Content-Length"
    if status == 205 and body:
        return f"a 205 answer carries {len(body)} bytes of content"
    if method == "HEAD" or status in NO_CONTENT_STATUSES:
        if body:
            return f"{len(body)} body bytes where none may be"
    elif length is not None and int(length) != len(body):
        return f"body of {len(body)} bytes, Content-Length {length}"
    return None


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
                problem = framing_problem(method, events_of(method, target, answer))
            except (h11.RemoteProtocolError, ValueError) as error:
                problem = f"{type(error).__name__}: {error}"
            if problem:
                failed += 1
                print(f"FAIL {name}: {problem}")
    print(f"judged {count}")
    return 1 if failed else 0


if __name__ == "__main__":
    sys.exit(judge(sys.argv[1]))
