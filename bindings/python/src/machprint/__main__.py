"""``python3 -m machprint [--json] [--library PATH]``: this machine's identifier.

Prints the identifier (32 hex digits), or with --json the identifier, the
masked status pair, the indicator and the virtual-machine flag as
``machprint --json`` does. Exits 1 when GetHwid fails or the output cannot be
written (--help too; one line on stderr, as the tool), 64 on a usage error.
"""
import argparse
import json
import os
import sys
from typing import List, Optional

from .errors import MachprintError
from .native import get_hwid


def _output_failed() -> int:
    """Says in one line that the output could not be written, as the tool
    does, and points standard output at the null device so that Python's own
    flush at exit finds nothing to fail on (no traceback, no "Exception
    ignored"). Returns the exit code, 1."""
    try:
        null = os.open(os.devnull, os.O_WRONLY)
        os.dup2(null, sys.stdout.fileno())
        os.close(null)
    except (OSError, ValueError, AttributeError):
        pass
    try:
        print("machprint: writing the output failed", file=sys.stderr, flush=True)
    except (OSError, ValueError, AttributeError):
        pass
    return 1


class _OutputFailed(Exception):
    pass


def _write(text: str) -> None:
    """Writes to standard output and flushes; raises _OutputFailed when that
    fails (argparse's own --help swallows the error in some versions)."""
    try:
        if sys.stdout is None:  # started with the descriptor closed
            raise _OutputFailed()
        sys.stdout.write(text)
        sys.stdout.flush()
    except (OSError, ValueError) as error:
        raise _OutputFailed() from error


class _Help(argparse.Action):
    def __init__(self, option_strings: List[str], dest: str, **_: object) -> None:
        super().__init__(option_strings, dest, nargs=0, default=argparse.SUPPRESS, help="show this help and exit")

    def __call__(self, parser: argparse.ArgumentParser, namespace: argparse.Namespace, values: object,
                 option_string: Optional[str] = None) -> None:
        _write(parser.format_help())
        parser.exit(0)


def main(argv: Optional[List[str]] = None) -> int:
    parser = argparse.ArgumentParser(prog="python3 -m machprint", description="Prints this machine's identifier.",
                                     add_help=False)
    parser.add_argument("-h", "--help", action=_Help)
    parser.add_argument("--json", action="store_true", help="identifier, masked status pair and indicator as JSON")
    parser.add_argument("--library", metavar="PATH", help="the machprint library to load")
    try:
        args = parser.parse_args(argv)
    except SystemExit as exit_:  # --help, or a usage error (its message on stderr)
        return 0 if exit_.code == 0 else 64
    except _OutputFailed:  # writing --help failed
        return _output_failed()
    try:
        identity = get_hwid(args.library)
    except MachprintError as error:
        print(f"machprint: {error}", file=sys.stderr)
        return 1
    try:
        _write((json.dumps(identity.as_dict(), separators=(",", ":")) if args.json else identity.id) + "\n")
    except _OutputFailed:
        return _output_failed()
    return 0


if __name__ == "__main__":
    sys.exit(main())
