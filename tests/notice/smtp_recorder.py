#!/usr/bin/python3
"""A small SMTP server for the notice tests: it listens on one address and
port, and keeps each mail it accepts as a file in a folder, with the
envelope and whether the dialogue was encrypted.

  smtp_recorder.py ADDRESS PORT FOLDER MODE [CERT KEY]

MODE: starttls (offers STARTTLS and accepts nothing before it), tls (TLS
from the first byte), plain (offers no STARTTLS), refuse (STARTTLS, then
every mail refused with 554). Each accepted mail is FOLDER/<n>.eml, written
whole under another name first; FOLDER/<n>.meta holds "from", "to" and
"tls" lines.
"""
import asyncio
import os
import ssl
import sys

from aiosmtpd.smtp import SMTP


class Recorder:
    def __init__(self, folder, refuse):
        self.folder = folder
        self.refuse = refuse
        self.count = 0

    async def handle_DATA(self, server, session, envelope):
        if self.refuse:
            return "554 5.7.1 refused for the test"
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


def main():
    address, port, folder, mode = sys.argv[1], int(sys.argv[2]), sys.argv[3], sys.argv[4]
    context = None
    if mode != "plain":
        context = ssl.create_default_context(ssl.Purpose.CLIENT_AUTH)
        context.load_cert_chain(sys.argv[5], sys.argv[6])
    handler = Recorder(folder, mode == "refuse")

    def factory():
        if mode == "tls":
            return SMTP(handler, hostname="notice-test")
        return SMTP(handler, hostname="notice-test", tls_context=context,
                    require_starttls=context is not None)

    loop = asyncio.new_event_loop()
    server = loop.run_until_complete(loop.create_server(
        factory, host=address, port=port, ssl=context if mode == "tls" else None))
    try:
        loop.run_forever()
    finally:
        server.close()


if __name__ == "__main__":
    main()
