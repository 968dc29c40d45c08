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


def _stdout_written() -> bool:
    """Flushes standard output; on failure says so in one line, as the tool
    does, and points the stream at the null device so that Python's own flush
    at exit finds nothing to fail on (no traceback, no "Exception ignored")."""
    try:
        if sys.stdout is None:  # started with the descriptor closed
            raise OSError("standard output is closed")
        sys.stdout.flush()
        return True
    except (OSError, ValueError):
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
        return False


def _run(argv: Optional[List[str]]) -> int:
    parser = argparse.ArgumentParser(prog="python3 -m machprint", description="Prints this machine's identifier.")
    parser.add_argument("--json", action="store_true", help="identifier, masked status pair and indicator as JSON")
    parser.add_argument("--library", metavar="PATH", help="the machprint library to load")
    try:
        args = parser.parse_args(argv)
    except SystemExit as exit_:
        return 0 if exit_.code == 0 else 64
    try:
        identity = get_hwid(args.library)
    except MachprintError as error:
        print(f"machprint: {error}", file=sys.stderr)
        return 1
    print(json.dumps(identity.as_dict(), separators=(",", ":")) if args.json else identity.id)
    return 0


def main(argv: Optional[List[str]] = None) -> int:
    try:
        code = _run(argv)
    except OSError:
        # A write to standard output (print, or argparse's --help) failed on
        # the way, unless standard output now flushes: then it was not the
        # output's failure.
        if _stdout_written():
            raise
        return 1
    if not _stdout_written():
        return 1
    return code


if __name__ == "__main__":
    sys.exit(main())
