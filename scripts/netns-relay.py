#!/usr/bin/python3
"""Relays TCP connections from loopback listeners of this network namespace
into the network namespace of another process (a test server that runs in a
namespace of its own, such as the private Samba AD DC of samba-ad.sh).

  netns-relay.py PID PID_FILE LISTEN_HOST:PORT=TARGET_HOST:PORT ...

The listeners are made first, in the namespace the relay starts in; then the
relay joins the namespaces (network, and user when it differs) of PID and
connects there. It writes its pid to PID_FILE once it listens, and ends on
SIGTERM or when PID is gone.
"""
import ctypes
import os
import selectors
import signal
import socket
import sys
import threading

CLONE_NEWNET = 0x40000000
CLONE_NEWUSER = 0x10000000


def join_namespaces(pid):
    libc = ctypes.CDLL(None, use_errno=True)
    for kind, flag in (("user", CLONE_NEWUSER), ("net", CLONE_NEWNET)):
        theirs = f"/proc/{pid}/ns/{kind}"
        if os.stat(theirs).st_ino == os.stat(f"/proc/self/ns/{kind}").st_ino:
            continue
        fd = os.open(theirs, os.O_RDONLY)
        try:
            if libc.setns(fd, flag) != 0:
                err = ctypes.get_errno()
                raise OSError(err, f"setns {theirs}: {os.strerror(err)}")
        finally:
            os.close(fd)


def relay(client, target):
    try:
        server = socket.create_connection(target, timeout=10)
    except OSError:
        client.close()
        return
    server.settimeout(None)
    with client, server, selectors.DefaultSelector() as selector:
        selector.register(client, selectors.EVENT_READ, server)
        selector.register(server, selectors.EVENT_READ, client)
        while True:
            for key, _ in selector.select():
                try:
                    data = key.fileobj.recv(65536)
                except OSError:
                    return
                if not data:
                    return
                try:
                    key.data.sendall(data)
                except OSError:
                    return


def main():
    if len(sys.argv) < 4:
        print(__doc__, file=sys.stderr)
        return 2
    pid = int(sys.argv[1])
    pid_file = sys.argv[2]
    listeners = []
    for pair in sys.argv[3:]:
        listen, target = pair.split("=")
        host, port = listen.rsplit(":", 1)
        target_host, target_port = target.rsplit(":", 1)
        listener = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
        listener.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
        listener.bind((host, int(port)))
        listener.listen(64)
        listeners.append((listener, (target_host, int(target_port))))
    join_namespaces(pid)
    signal.signal(signal.SIGTERM, lambda *_: os._exit(0))
    with open(pid_file + ".tmp", "w") as out:
        out.write(f"{os.getpid()}\n")
    os.rename(pid_file + ".tmp", pid_file)
    selector = selectors.DefaultSelector()
    for listener, target in listeners:
        selector.register(listener, selectors.EVENT_READ, target)
    while True:
        for key, _ in selector.select(timeout=1):
            try:
                client, _ = key.fileobj.accept()
            except OSError:
                continue
            threading.Thread(target=relay, args=(client, key.data), daemon=True).start()
        try:
            os.kill(pid, 0)
        except ProcessLookupError:
            return 0


if __name__ == "__main__":
    sys.exit(main())
