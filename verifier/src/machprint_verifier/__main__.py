"""python3 -m machprint_verifier COMMAND

  serve     run the HTTP API (default 127.0.0.1:8787, SQLite in ./verifier-data)
  migrate   create or upgrade the database's schema, and exit
  openapi   print the OpenAPI document

Exit codes: 0, 1 when the server or the database fails, 64 on a usage error."""
import argparse
import os
import socket
import sys
from pathlib import Path
from typing import List, Optional


def _settings(args):
    from .server import Settings
    return Settings(Path(args.data), args.database, Path(args.ek_roots) if args.ek_roots else None, args.max_body,
                    args.floor)


def _redacted(url: str) -> str:
    from sqlalchemy.engine import make_url
    return make_url(url).render_as_string(hide_password=True) if "://" in url else url


def main(argv: Optional[List[str]] = None) -> int:
    parser = argparse.ArgumentParser(prog="python3 -m machprint_verifier")
    commands = parser.add_subparsers(dest="command", required=True)
    for name in ("serve", "migrate"):
        command = commands.add_parser(name)
        command.add_argument("--data", default="verifier-data",
                             help="the data folder: the SQLite database and the admin token (default ./verifier-data)")
        command.add_argument("--database", help="a PostgreSQL URL (postgresql://USER@HOST/DB) instead of SQLite")
        command.add_argument("--ek-roots", help="folder of the trusted EK certificate roots (intermediates/ inside)")
        command.add_argument("--max-body", type=int, default=256 * 1024, help="the largest request body in bytes")
        command.add_argument("--floor", action="store_true", help=argparse.SUPPRESS)
        if name == "serve":
            command.add_argument("--host", default="127.0.0.1", help="the address to listen on (default 127.0.0.1)")
            command.add_argument("--port", type=int, default=8787, help="the port (default 8787; 0: any free one)")
            command.add_argument("--workers", type=int, default=1, help="worker processes (default 1)")
            command.add_argument("--proxy", action="append", default=[],
                                 help="the address of a proxy in front whose X-Forwarded-For is trusted")
    commands.add_parser("openapi")
    try:
        args = parser.parse_args(argv)
    except SystemExit as exit_:
        return 64 if exit_.code else 0

    if args.command == "openapi":
        from .api import create_app, openapi_document
        from .service import Verifier
        print(openapi_document(create_app(Verifier(None), None)), end="")  # type: ignore[arg-type]
        return 0

    from .server import Settings, build_app, prepare
    settings = _settings(args)
    try:
        store = prepare(settings)
    except Exception as error:  # the database's own message, without the URL's password
        print(f"machprint_verifier: the database {_redacted(settings.url)} cannot be used: {error}", file=sys.stderr)
        return 1
    if args.command == "migrate":
        print(f"the database {_redacted(settings.url)} is at the newest schema")
        return 0

    import uvicorn
    proxies = ",".join(args.proxy) or None
    print(f"machprint verifier: database {_redacted(settings.url)}", flush=True)
    print(f"machprint verifier: the admin token is in {settings.admin_token_file.resolve()} "
          f"(TOKEN=$(cat {settings.admin_token_file.resolve()}))", flush=True)
    if args.workers > 1:
        store.close()
        os.environ.update(settings.to_environment())
        print(f"machprint verifier: listening on http://{args.host}:{args.port} with {args.workers} workers",
              flush=True)
        uvicorn.run("machprint_verifier.server:app_from_environment", factory=True, host=args.host, port=args.port,
                    workers=args.workers, log_level="warning", access_log=False,
                    proxy_headers=proxies is not None, forwarded_allow_ips=proxies)
        return 0
    listener = socket.socket(socket.AF_INET6 if ":" in args.host else socket.AF_INET)
    listener.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
    try:
        listener.bind((args.host, args.port))
        listener.listen(2048)  # connections wait in the backlog until the server runs
    except OSError as error:
        print(f"machprint_verifier: cannot listen on {args.host}:{args.port}: {error}", file=sys.stderr)
        return 1
    host, port = listener.getsockname()[:2]
    print(f"machprint verifier: listening on http://{host}:{port}", flush=True)
    config = uvicorn.Config(build_app(settings, store), log_level="warning", access_log=False,
                            proxy_headers=proxies is not None, forwarded_allow_ips=proxies)
    uvicorn.Server(config).run(sockets=[listener])
    return 0


if __name__ == "__main__":
    sys.exit(main())
