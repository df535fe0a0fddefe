#!/usr/bin/env python3
"""A TCP relay that adds a round trip to every request, for the benchmarks.

    delay_relay.py --listen PORT --to HOST:PORT --delay-ms 100 [--rate B] [--port-file F]

Whatever a client sends reaches the server --delay-ms later (a delay line:
each piece is held that long from when it arrived, pieces keep their order,
and a piece sent while another is held is not held longer for it), and a new
connection waits as long again before it reaches the server (its TCP
handshake). Answers pass back at once. A GET request is one piece, so each
request costs one round trip; over TLS the handshake's client flights and
every request (or HTTP/2 frame) are held alike, without the relay reading
them. It stands between the installer and a local server, so that the
server's access log still numbers the connections the installer opened.
With --rate, answers pass back at most B bytes a second on each connection
(a link that one connection cannot fill): the same for HTTP and HTTPS, and for
all the streams of an HTTP/2 connection together, which nginx's limit_rate
(per request, with a second's worth allowed at once) is not.
"""
import argparse
import asyncio
import os


async def pump(reader, writer, delay, read_size, rate=0):
    """Forwards reader to writer until either side ends, each piece `delay`
    seconds after it arrived, at most `rate` bytes a second (0: no limit)."""
    held = asyncio.Queue()
    loop = asyncio.get_running_loop()
    paced_since = None
    paced_bytes = 0

    async def deliver():
        while True:
            due, data = await held.get()
            if data is None:
                return
            wait = due - asyncio.get_running_loop().time()
            if wait > 0:
                await asyncio.sleep(wait)
            writer.write(data)
            await writer.drain()

    delivering = asyncio.ensure_future(deliver()) if delay > 0 else None
    try:
        while True:
            data = await reader.read(read_size)
            if not data:
                break
            if delivering:
                held.put_nowait((asyncio.get_running_loop().time() + delay, data))
            else:
                if rate > 0:
                    now = loop.time()
                    # A quarter of a second behind is caught up (the relay's
                    # own pauses); a longer idle stretch is not saved up.
                    if paced_since is None or paced_since + paced_bytes / rate < now - 0.25:
                        paced_since, paced_bytes = now, 0
                    paced_bytes += len(data)
                    wait = paced_since + paced_bytes / rate - now
                    if wait > 0:
                        await asyncio.sleep(wait)
                writer.write(data)
                await writer.drain()
        if delivering:
            held.put_nowait((0, None))
            await delivering
    except (ConnectionError, asyncio.CancelledError):
        pass
    finally:
        if delivering and not delivering.done():
            delivering.cancel()
        try:
            writer.close()
        except Exception:
            pass


async def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--listen", type=int, default=0)
    parser.add_argument("--to", required=True)
    parser.add_argument("--delay-ms", type=float, default=0)
    parser.add_argument("--rate", type=float, default=0)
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
        await asyncio.gather(pump(client_reader, server_writer, delay, 65536),
                             pump(server_reader, client_writer, 0, 262144, args.rate))

    server = await asyncio.start_server(serve, "127.0.0.1", args.listen)
    if args.port_file:
        with open(args.port_file + ".tmp", "w") as f:
            f.write(str(server.sockets[0].getsockname()[1]))
        os.replace(args.port_file + ".tmp", args.port_file)
    async with server:
        await server.serve_forever()


if __name__ == "__main__":
    asyncio.run(main())
