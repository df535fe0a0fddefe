#!/usr/bin/env python3
"""A TCP relay that adds a round trip to every request, for the benchmarks.

    delay_relay.py --listen PORT --to HOST:PORT --delay-ms 100 [--port-file F]

Every request head that passes from a client to the server is held for
--delay-ms before it is forwarded (what a host that far away costs per
request), and a new connection waits as long again before it reaches the
server (its TCP handshake). Answers pass back at once. It stands between the
installer and a local server, so that the server's access log still numbers
the connections the installer opened.
"""
import argparse
import asyncio
import os


async def pump_requests(reader, writer, delay):
    """Client to server: each request is held `delay` seconds (GET requests
    have no body: what follows the end of a head is the next request)."""
    at_request = True
    tail = b""
    try:
        while True:
            data = await reader.read(65536)
            if not data:
                break
            if at_request and delay > 0:
                await asyncio.sleep(delay)
            writer.write(data)
            await writer.drain()
            tail = (tail + data)[-4:]
            at_request = tail == b"\r\n\r\n"
    except (ConnectionError, asyncio.CancelledError):
        pass
    finally:
        try:
            writer.close()
        except Exception:
            pass


async def pump_answers(reader, writer):
    try:
        while True:
            data = await reader.read(262144)
            if not data:
                break
            writer.write(data)
            await writer.drain()
    except (ConnectionError, asyncio.CancelledError):
        pass
    finally:
        try:
            writer.close()
        except Exception:
            pass


async def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--listen", type=int, default=0)
    parser.add_argument("--to", required=True)
    parser.add_argument("--delay-ms", type=float, default=0)
    parser.add_argument("--port-file")
    args = parser.parse_args()
    host, port = args.to.rsplit(":", 1)
    delay = args.delay_ms / 1000.0

    async def serve(client_reader, client_writer):
        await asyncio.sleep(delay)  # the new connection's handshake
        try:
            server_reader, server_writer = await asyncio.open_connection(host, int(port))
        except OSError:
            client_writer.close()
            return
        await asyncio.gather(pump_requests(client_reader, server_writer, delay),
                             pump_answers(server_reader, client_writer))

    server = await asyncio.start_server(serve, "127.0.0.1", args.listen)
    if args.port_file:
        with open(args.port_file + ".tmp", "w") as f:
            f.write(str(server.sockets[0].getsockname()[1]))
        os.replace(args.port_file + ".tmp", args.port_file)
    async with server:
        await server.serve_forever()


if __name__ == "__main__":
    asyncio.run(main())
