#!/usr/bin/python3
"""A loopback SMTP server for the mail tests: records every delivered message as one JSON line.

usage: smtp_sink.py PORTFILE LOG [--bind ADDR] [--implicit-tls CERT KEY] [--starttls CERT KEY] [--auth] [--mute]
"""
import asyncio
import base64
import json
import socket
import ssl
import sys

from aiosmtpd.smtp import SMTP, AuthResult


def main():
    args = sys.argv[1:]
    portfile, log = args[0], args[1]
    opts = args[2:]
    implicit = starttls = None
    if "--implicit-tls" in opts:
        i = opts.index("--implicit-tls")
        implicit = ssl.create_default_context(ssl.Purpose.CLIENT_AUTH)
        implicit.load_cert_chain(opts[i + 1], opts[i + 2])
    if "--starttls" in opts:
        i = opts.index("--starttls")
        starttls = ssl.create_default_context(ssl.Purpose.CLIENT_AUTH)
        starttls.load_cert_chain(opts[i + 1], opts[i + 2])
    auth = "--auth" in opts
    mute = "--mute" in opts
    bind = opts[opts.index("--bind") + 1] if "--bind" in opts else "127.0.0.1"

    class Handler:
        async def handle_DATA(self, server, session, envelope):
            record = {
                "mail_from": envelope.mail_from,
                "rcpt_tos": envelope.rcpt_tos,
                "data": base64.b64encode(envelope.original_content).decode(),
                "tls": server.transport.get_extra_info("ssl_object") is not None,
                "login": session.auth_data.login.decode() if session.authenticated else None,
            }
            with open(log, "a") as f:
                f.write(json.dumps(record) + "\n")
            return "250 OK"

    def authenticator(server, session, envelope, mechanism, auth_data):
        ok = mechanism == "PLAIN" and auth_data.login == b"mailer" and auth_data.password == b"s3cret"
        return AuthResult(success=ok, handled=False, auth_data=auth_data)

    sock = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
    sock.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
    sock.bind((bind, 0))
    sock.listen(16)

    loop = asyncio.new_event_loop()

    async def mute_conn(reader, writer):
        await asyncio.sleep(3600)

    if mute:
        server = loop.run_until_complete(asyncio.start_server(mute_conn, sock=sock))
    else:
        def factory():
            kwargs = dict(hostname="sink.test", auth_require_tls=not auth)
            if starttls is not None:
                kwargs["tls_context"] = starttls
            if auth:
                kwargs["authenticator"] = authenticator
            return SMTP(Handler(), **kwargs)
        server = loop.run_until_complete(loop.create_server(factory, sock=sock, ssl=implicit))
    with open(portfile + ".tmp", "w") as f:
        f.write(str(sock.getsockname()[1]))
    import os
    os.rename(portfile + ".tmp", portfile)
    loop.run_forever()


main()
