"""``python3 -m machprint [--json] [--library PATH]``: this machine's identifier.

Prints the identifier (32 hex digits), or with --json the identifier, the
masked status pair, the indicator and the virtual-machine flag as
``machprint --json`` does. Exits 1 when GetHwid fails, 64 on a usage error.
"""
import argparse
import json
import sys
from typing import List, Optional

from .errors import MachprintError
from .native import get_hwid


def main(argv: Optional[List[str]] = None) -> int:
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


if __name__ == "__main__":
    sys.exit(main())
