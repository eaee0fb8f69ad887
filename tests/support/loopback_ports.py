"""Loopback ports for the Python tests: a free one, and whether a server
started on one holds the port's listening sockets alone.

The library's listener sets SO_REUSEPORT, so a server started on a port that
another process of this user already listens on starts silently and the two
share the connections; a test that starts one on a free port checks it with
listened_only_by() after the banner and moves to another port if not."""

import os
import socket
import struct

# sock_diag(7): one dump request for the TCP sockets in LISTEN of one family.
# The kernel walks only the listening sockets, where /proc/net/tcp would list
# every connection in TIME_WAIT as well, tens of thousands on a busy machine.
NETLINK_SOCK_DIAG = 4
SOCK_DIAG_BY_FAMILY = 20
NLM_F_REQUEST = 0x1
NLM_F_DUMP = 0x300
NLMSG_ERROR = 2
NLMSG_DONE = 3
TCP_LISTEN = 10
NLMSG_HEADER = struct.Struct("=IHHII")  # length, type, flags, sequence, port id
DIAG_REQUEST = struct.Struct("=BBBBI")  # family, protocol, extensions, pad, states
SOCKID_BYTES = 48                       # ports, addresses, interface, cookie
REPLY_SPORT_OFFSET = 4                  # in struct inet_diag_msg, big-endian
REPLY_INODE_OFFSET = 68
RECEIVE_BYTES = 65536


def free_loopback_port():
    """A port on 127.0.0.1 that was free a moment ago."""
    with socket.socket(socket.AF_INET, socket.SOCK_STREAM) as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


def _listener_replies(data, port, inodes):
    """Adds the inodes of the replies in data listening on port; False once
    the dump is complete."""
    offset = 0
    while offset + NLMSG_HEADER.size <= len(data):
        length, kind = NLMSG_HEADER.unpack_from(data, offset)[:2]
        if length < NLMSG_HEADER.size or kind in (NLMSG_DONE, NLMSG_ERROR):
            return False
        reply = offset + NLMSG_HEADER.size
        if length >= NLMSG_HEADER.size + REPLY_INODE_OFFSET + 4:
            (sport,) = struct.unpack_from("!H", data, reply + REPLY_SPORT_OFFSET)
            (inode,) = struct.unpack_from("=I", data, reply + REPLY_INODE_OFFSET)
            if sport == port:
                inodes.add(inode)
        offset += (length + 3) & ~3
    return True


def _listening_inodes_of(family, port, inodes):
    request = (DIAG_REQUEST.pack(family, socket.IPPROTO_TCP, 0, 0, 1 << TCP_LISTEN) +
               struct.pack("!HH", port, 0) + bytes(SOCKID_BYTES - 4))
    header = NLMSG_HEADER.pack(NLMSG_HEADER.size + len(request), SOCK_DIAG_BY_FAMILY,
                               NLM_F_REQUEST | NLM_F_DUMP, 1, 0)
    with socket.socket(socket.AF_NETLINK, socket.SOCK_DGRAM, NETLINK_SOCK_DIAG) as s:
        s.send(header + request)
        while _listener_replies(s.recv(RECEIVE_BYTES), port, inodes):
            pass


def listening_inodes(port):
    """Inodes of the sockets listening on port, IPv4 and IPv6, any address."""
    inodes = set()
    for family in (socket.AF_INET, socket.AF_INET6):
        _listening_inodes_of(family, port, inodes)
    return inodes


def children(pid):
    """The children of pid's main thread, [] when it is gone."""
    try:
        with open(f"/proc/{pid}/task/{pid}/children") as f:
            return [int(p) for p in f.read().split()]
    except OSError:
        return []


def command_name(pid):
    """The command name of pid, "" when it is gone."""
    try:
        with open(f"/proc/{pid}/comm") as f:
            return f.read().strip()
    except OSError:
        return ""


def process_tree(pid):
    """pid and every process under it (a server may fork workers)."""
    tree = [pid]
    for member in tree:
        try:
            tasks = os.listdir(f"/proc/{member}/task")
        except OSError:
            continue
        for task in tasks:
            try:
                with open(f"/proc/{member}/task/{task}/children") as f:
                    tree += [int(p) for p in f.read().split()]
            except OSError:
                pass
    return tree


def socket_inodes(pid):
    """Inodes of the sockets among pid's descriptors ("socket:[123456]")."""
    inodes = set()
    try:
        fds = os.listdir(f"/proc/{pid}/fd")
    except OSError:
        return inodes
    for fd in fds:
        try:
            target = os.readlink(f"/proc/{pid}/fd/{fd}")
        except OSError:
            continue
        if target.startswith("socket:[") and target.endswith("]"):
            inodes.add(int(target[len("socket:["):-1]))
    return inodes


def listened_only_by(port, pid):
    """True when the port has listening sockets and every one is held by pid
    or a process under it, none by this process."""
    listeners = listening_inodes(port)
    if not listeners:
        return False
    theirs = set()
    for member in process_tree(pid):
        theirs |= socket_inodes(member)
    return listeners <= theirs and not listeners & socket_inodes(os.getpid())
