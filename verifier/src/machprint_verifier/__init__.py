"""The machprint verifier: activation, TPM challenges, check-ins and seats
for machprint identifiers, on SQLite or PostgreSQL.

Embed the decisions in a Python service::

    from machprint_verifier import Store, Verifier
    verifier = Verifier(Store("postgresql://..."))
    result = verifier.activate(licence_key, Claim(identifier, status, snapshot_text))

or run the HTTP server: ``python3 -m machprint_verifier serve``."""
from .evidence import AnchorClaim, Claim
from .policy import MatchingRule, Policy
from .reasons import STATUS, Reason, Refusal
from .service import Activation, CheckIn, Config, Verifier
from .store import Store, sqlite_url

__version__ = "1.0.0"

__all__ = ["Activation", "AnchorClaim", "CheckIn", "Claim", "Config", "MatchingRule", "Policy", "Reason", "Refusal",
           "STATUS", "Store", "Verifier", "sqlite_url"]
