#!/usr/bin/python3
"""A small SMTP server for the notice tests: it listens on one address and
port, and keeps each mail it accepts as a file in a folder, with the
envelope and whether the dialogue was encrypted.

  smtp_recorder.py ADDRESS PORT FOLDER MODE [CERT KEY]

MODE: starttls (offers STARTTLS and accepts nothing before it), tls (TLS
from the first byte), plain (offers no STARTTLS), refuse (STARTTLS, then
every mail refused with 554), defer (STARTTLS, then every mail answered
with 451, a fault of the moment), cut (no STARTTLS; it takes the first
bytes of the mail and then closes the connection without an answer).
Each accepted mail is FOLDER/<n>.eml, written whole under another name
first; FOLDER/<n>.meta holds "from", "to" and "tls" lines.
"""
import asyncio
import os
import ssl
import sys

from aiosmtpd.smtp import SMTP


class Recorder:
    def __init__(self, folder, answer):
        self.folder = folder
        self.answer = answer
        self.count = 0

    async def handle_DATA(self, server, session, envelope):
        if self.answer:
            return self.answer
        self.count += 1
        # After STARTTLS the session says so; TLS from the first byte is the
        # transport's.
        encrypted = bool(session.ssl) or (
            server.transport is not None
            and server.transport.get_extra_info("ssl_object") is not None)
        base = os.path.join(self.folder, str(self.count))
        meta = "from %s\nto %s\ntls %d\n" % (
            envelope.mail_from, " ".join(envelope.rcpt_tos), 1 if encrypted else 0)
        with open(base + ".meta.tmp", "w") as f:
            f.write(meta)
        os.rename(base + ".meta.tmp", base + ".meta")
        with open(base + ".eml.tmp", "wb") as f:
            f.write(envelope.original_content)
        os.rename(base + ".eml.tmp", base + ".eml")
        return "250 2.0.0 kept"


async def cut_dialogue(reader, writer):
    """A server that goes away in the middle of a mail: it takes the
    envelope, asks for the data, reads a little of it and closes."""
    writer.write(b"220 notice-test\r\n")
    while True:
        line = await reader.readline()
        if not line:
            break
        verb = line[:4].upper()
        if verb == b"DATA":
            writer.write(b"354 go ahead\r\n")
            await writer.drain()
            await reader.read(1024)
            break
        writer.write(b"250 ok\r\n" if verb != b"QUIT" else b"221 bye\r\n")
        await writer.drain()
    writer.transport.abort()


def main():
    address, port, folder, mode = sys.argv[1], int(sys.argv[2]), sys.argv[3], sys.argv[4]
    context = None
    if mode not in ("plain", "cut"):
        context = ssl.create_default_context(ssl.Purpose.CLIENT_AUTH)
        context.load_cert_chain(sys.argv[5], sys.argv[6])
    answers = {"refuse": "554 5.7.1 refused for the test",
               "defer": "451 4.3.0 try again later"}
    handler = Recorder(folder, answers.get(mode))

    def factory():
        if mode == "tls":
            return SMTP(handler, hostname="notice-test")
        return SMTP(handler, hostname="notice-test", tls_context=context,
                    require_starttls=context is not None)

    loop = asyncio.new_event_loop()
    if mode == "cut":
        server = loop.run_until_complete(
            asyncio.start_server(cut_dialogue, host=address, port=port))
    else:
        server = loop.run_until_complete(loop.create_server(
            factory, host=address, port=port, ssl=context if mode == "tls" else None))
    try:
        loop.run_forever()
    finally:
        server.close()


if __name__ == "__main__":
    main()
