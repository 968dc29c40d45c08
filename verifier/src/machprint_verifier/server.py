"""Settings from the command line or the environment, the admin token, and
the application built from them (also uvicorn's factory for several workers)."""
import hashlib
import os
import secrets
from dataclasses import dataclass
from pathlib import Path
from typing import Optional

from .api import MAX_BODY, create_app
from .service import Config, Verifier
from .store import Store, sqlite_url

ENVIRONMENT_PREFIX = "MACHPRINT_VERIFIER_"


@dataclass
class Settings:
    data: Path
    database: Optional[str] = None
    ek_roots: Optional[Path] = None
    max_body: int = MAX_BODY
    floor: bool = False

    @property
    def url(self) -> str:
        return self.database or sqlite_url(self.data)

    @property
    def admin_token_file(self) -> Path:
        return self.data / "admin-token"

    def to_environment(self) -> dict:
        out = {ENVIRONMENT_PREFIX + "DATA": str(self.data), ENVIRONMENT_PREFIX + "MAX_BODY": str(self.max_body),
               ENVIRONMENT_PREFIX + "FLOOR": "1" if self.floor else ""}
        if self.database:
            out[ENVIRONMENT_PREFIX + "DATABASE"] = self.database
        if self.ek_roots:
            out[ENVIRONMENT_PREFIX + "EK_ROOTS"] = str(self.ek_roots)
        return out

    @classmethod
    def from_environment(cls) -> "Settings":
        get = lambda name: os.environ.get(ENVIRONMENT_PREFIX + name) or None  # noqa: E731
        return cls(Path(get("DATA") or "verifier-data"), get("DATABASE"),
                   Path(get("EK_ROOTS")) if get("EK_ROOTS") else None, int(get("MAX_BODY") or MAX_BODY),
                   bool(get("FLOOR")))


def admin_token_sha256(settings: Settings, create: bool = True) -> str:
    """The SHA-256 of the admin token in the data folder; the token is made (mode 0600) when missing."""
    path = settings.admin_token_file
    if not path.exists() and create:
        settings.data.mkdir(parents=True, exist_ok=True)
        token = secrets.token_urlsafe(32)
        descriptor = os.open(path, os.O_WRONLY | os.O_CREAT | os.O_EXCL, 0o600)
        with os.fdopen(descriptor, "w") as file:
            file.write(token + "\n")
    return hashlib.sha256(path.read_text().strip().encode()).hexdigest()


def prepare(settings: Settings) -> Store:
    settings.data.mkdir(parents=True, exist_ok=True)
    store = Store(settings.url)
    store.upgrade()
    admin_token_sha256(settings)
    return store


def build_app(settings: Settings, store: Optional[Store] = None):
    store = store or Store(settings.url)
    verifier = Verifier(store, Config(ek_roots=settings.ek_roots))
    return create_app(verifier, admin_token_sha256(settings, create=False), settings.max_body, settings.floor)


def app_from_environment():
    """uvicorn's factory (``--workers``): each worker process builds its own application."""
    return build_app(Settings.from_environment())
