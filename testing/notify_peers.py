#!/usr/bin/python3
"""Real notification peers on loopback for the alerting tests.

  notify_peers.py smtp --record FILE [--cert C --key K] [--user U --password P]
      A real SMTP server (aiosmtpd): STARTTLS with the given certificate when one is given,
      PLAIN authentication (offered only over TLS when TLS is there) for the given account;
      SMTPUTF8 is offered unless --no-smtputf8 is given.
      Every accepted mail is appended to FILE as one JSON line.
  notify_peers.py webhook --record FILE [--cert C --key K]
      An HTTPS receiver (plain HTTP without a certificate). Every request is appended to FILE as one JSON line. The path decides
      the answer: /status/<code> answers <code>; /redirect/<code>?to=<url> answers <code> with
      the Location <url>; anything else answers 204.

Both print "ready <port>" on standard output once they listen on 127.0.0.1.
"""

import argparse
import asyncio
import email
import email.policy
import http.server
import json
import ssl
import sys
import threading
import urllib.parse
import warnings

# aiosmtpd warns about its own deprecated session attribute on every login.
warnings.filterwarnings("ignore", category=DeprecationWarning)


def append(path, record):
    with open(path, "a", encoding="utf-8") as f:
        f.write(json.dumps(record) + "\n")


def run_smtp(args):
    from aiosmtpd.smtp import SMTP, AuthResult, LoginPassword

    class Handler:
        async def handle_DATA(self, server, session, envelope):
            # The mail as a reader sees it: the header decoded, the body's transfer encoding undone.
            message = email.message_from_bytes(envelope.content, policy=email.policy.default)
            append(args.record, {
                "subject": str(message["subject"]),
                "body": message.get_content(),
                "mail_from": envelope.mail_from,
                "mail_options": envelope.mail_options,
                "rcpt_tos": envelope.rcpt_tos,
                "data": envelope.content.decode("utf-8", "replace"),
                "tls": session.ssl is not None,
                "authenticated": bool(session.authenticated),
                "host_name": session.host_name,
            })
            return "250 OK"

    def authenticator(server, session, envelope, mechanism, auth_data):
        ok = (isinstance(auth_data, LoginPassword) and args.user is not None and
              auth_data.login.decode() == args.user and auth_data.password.decode() == args.password)
        if ok:
            append(args.record + ".auth", {"mechanism": mechanism, "tls": session.ssl is not None})
        return AuthResult(success=ok, handled=False)

    tls = None
    if args.cert:
        tls = ssl.create_default_context(ssl.Purpose.CLIENT_AUTH)
        tls.load_cert_chain(args.cert, args.key)

    def factory():
        return SMTP(Handler(), hostname="vantrel-test", tls_context=tls, require_starttls=False,
                    auth_required=False, auth_require_tls=tls is not None,
                    authenticator=authenticator if args.user else None, decode_data=False,
                    enable_SMTPUTF8=not args.no_smtputf8)

    loop = asyncio.new_event_loop()
    server = loop.run_until_complete(loop.create_server(factory, "127.0.0.1", 0))
    print("ready", server.sockets[0].getsockname()[1], flush=True)
    loop.run_forever()


def run_webhook(args):
    class Handler(http.server.BaseHTTPRequestHandler):
        protocol_version = "HTTP/1.1"

        def log_message(self, *a):
            pass

        def handle_any(self):
            length = int(self.headers.get("Content-Length", "0") or "0")
            body = self.rfile.read(length).decode("utf-8", "replace") if length else ""
            append(args.record, {
                "method": self.command,
                "path": self.path,
                "host": self.headers.get("Host", ""),
                "headers": [[k, v] for k, v in self.headers.items()],
                "body": body,
            })
            url = urllib.parse.urlsplit(self.path)
            parts = url.path.strip("/").split("/")
            status, location = 204, None
            if len(parts) >= 2 and parts[0] == "status":
                status = int(parts[1])
            elif len(parts) >= 2 and parts[0] == "redirect":
                status = int(parts[1])
                location = urllib.parse.parse_qs(url.query).get("to", [""])[0]
            self.send_response(status)
            if location:
                self.send_header("Location", location)
            self.send_header("Content-Length", "0")
            self.end_headers()

        do_POST = handle_any
        do_GET = handle_any

    server = http.server.ThreadingHTTPServer(("127.0.0.1", 0), Handler)
    if args.cert:
        ctx = ssl.create_default_context(ssl.Purpose.CLIENT_AUTH)
        ctx.load_cert_chain(args.cert, args.key)
        server.socket = ctx.wrap_socket(server.socket, server_side=True)
    print("ready", server.server_address[1], flush=True)
    server.serve_forever()


def main():
    p = argparse.ArgumentParser()
    p.add_argument("kind", choices=["smtp", "webhook"])
    p.add_argument("--record", required=True)
    p.add_argument("--cert")
    p.add_argument("--key")
    p.add_argument("--user")
    p.add_argument("--password")
    p.add_argument("--no-smtputf8", action="store_true")
    args = p.parse_args()
    if args.kind == "smtp":
        run_smtp(args)
    else:
        run_webhook(args)


if __name__ == "__main__":
    sys.exit(main())
