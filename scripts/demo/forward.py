# Forwards TCP connections to 127.0.0.1:PORT of this namespace into the same
# address of network namespace NS, byte for byte (the Host header the browser
# sends passes unchanged). Usage: forward.py NS PORT
import ctypes, os, socket, sys, threading

ns, port = sys.argv[1], int(sys.argv[2])
listener = socket.socket()
listener.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
listener.bind(("127.0.0.1", port))
listener.listen(16)
# The listening socket stays where it was made; every connection made from
# here on is made inside NS (threads inherit the namespace of their creator).
fd = os.open(f"/run/netns/{ns}", os.O_RDONLY)
if ctypes.CDLL(None, use_errno=True).setns(fd, 0x40000000) != 0:  # CLONE_NEWNET
    sys.exit(f"setns {ns}: {os.strerror(ctypes.get_errno())}")
os.close(fd)


def pipe(src, dst):
    try:
        while data := src.recv(65536):
            dst.sendall(data)
    except OSError:
        pass
    for s in (src, dst):
        try:
            s.shutdown(socket.SHUT_RDWR)
        except OSError:
            pass


print("ready", flush=True)
while True:
    client, _ = listener.accept()
    try:
        inner = socket.create_connection(("127.0.0.1", port), timeout=5)
        inner.settimeout(None)
    except OSError:
        client.close()
        continue
    threading.Thread(target=pipe, args=(client, inner), daemon=True).start()
    threading.Thread(target=pipe, args=(inner, client), daemon=True).start()
