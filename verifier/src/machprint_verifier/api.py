"""The HTTP API: it translates requests into calls of :class:`Verifier` and
its results and refusals into JSON. No decision is made here.

Every refusal is ``{"reason": CODE, "message": TEXT[, "details": {...}]}``
with the code's HTTP status (reasons.STATUS). Licence keys, lease tokens,
challenge secrets and the admin token travel in bodies and headers, which
are never logged."""
import base64
import hashlib
import hmac
import json
from typing import Any, Dict, List, Optional

from fastapi import Depends, FastAPI, Request
from fastapi.exceptions import RequestValidationError
from fastapi.responses import JSONResponse
from pydantic import BaseModel
from starlette.exceptions import HTTPException as StarletteHTTPException

from .evidence import AnchorClaim, Claim, decode_base64
from .reasons import Reason, Refusal
from .service import Activation, Verifier

MAX_BODY = 256 * 1024
API_VERSION = "1"


class Anchor(BaseModel):
    """The TPM anchor: the EK public key (SubjectPublicKeyInfo DER, base64), the attestation key's name
    (hex, as ``machprint anchor --json`` prints it), the EK certificate (base64 DER, as printed) and
    the attestation key's public area (base64 TPM2B_PUBLIC), when known."""
    ek_public: str
    ak_name: str
    certificate: Optional[str] = None
    ak_public: Optional[str] = None


class ActivateRequest(BaseModel):
    licence_key: str
    identifier: str
    status: str
    snapshot: str
    anchor: Optional[Anchor] = None


class AnswerRequest(BaseModel):
    licence_key: str
    challenge_id: str
    secret: str
    ek_public_sha256: str


class CheckInRequest(BaseModel):
    licence_key: str
    identifier: str
    status: str
    snapshot: str
    lease: Optional[str] = None


class DeactivateRequest(BaseModel):
    licence_key: str
    identifier: str
    status: str


class ProductRequest(BaseModel):
    name: str
    mask_positions: List[int] = [3, 11, 7, 14, 0, 9]
    key_fingerprint: Optional[str] = None


class LicenceRequest(BaseModel):
    product_id: int
    name: str
    policy: Dict[str, Any] = {}


class RefusalBody(BaseModel):
    """A refusal: the reason code (docs/VERIFIER.md, "Reason codes"), a message for people, details."""
    reason: str
    message: str
    details: Optional[Dict[str, Any]] = None


def _refusals(*statuses: int) -> Dict[int, Dict[str, Any]]:
    from .reasons import STATUS
    out: Dict[int, Dict[str, Any]] = {}
    for status in statuses:
        codes = sorted(reason.value for reason, code in STATUS.items() if code == status)
        out[status] = {"model": RefusalBody, "description": "refused: " + ", ".join(codes)}
    return out


CLIENT_REFUSALS = _refusals(400, 401, 403, 404, 409, 410, 413, 429)
ADMIN_REFUSALS = _refusals(400, 401, 404, 409, 413)


class LicenceChange(BaseModel):
    policy: Optional[Dict[str, Any]] = None
    revoked: Optional[bool] = None


def _refusal_response(refusal: Refusal) -> JSONResponse:
    headers = {}
    if refusal.reason == Reason.RATE_LIMITED and "retry_after" in refusal.details:
        headers["Retry-After"] = str(refusal.details["retry_after"])
    if refusal.reason == Reason.ADMIN_TOKEN:
        headers["WWW-Authenticate"] = "Bearer"
    return JSONResponse(refusal.body(), status_code=refusal.status, headers=headers)


class BodyLimit:
    """Refuses a body over `limit` bytes with 413 before the application reads it (by its length when
    declared, else while it streams in)."""

    def __init__(self, app, limit: int) -> None:
        self.app = app
        self.limit = limit

    async def __call__(self, scope, receive, send):
        if scope["type"] != "http":
            return await self.app(scope, receive, send)
        refusal = Refusal(Reason.BODY_TOO_LARGE, f"the body is over {self.limit} bytes")
        for name, value in scope.get("headers", []):
            if name == b"content-length":
                try:
                    too_large = int(value) > self.limit
                except ValueError:
                    too_large = True
                if too_large:
                    return await _refusal_response(refusal)(scope, receive, send)
        # The body is read whole (at most the limit) before the application sees it.
        body = b""
        more = True
        while more:
            message = await receive()
            if message["type"] != "http.request":
                return
            body += message.get("body", b"")
            more = message.get("more_body", False)
            if len(body) > self.limit:
                return await _refusal_response(refusal)(scope, receive, send)
        replayed = False

        async def replay():
            nonlocal replayed
            if not replayed:
                replayed = True
                return {"type": "http.request", "body": body, "more_body": False}
            return await receive()

        await self.app(scope, replay, send)


def _address(request: Request) -> Optional[str]:
    return request.client.host if request.client else None


def _claim(body, anchor: Optional[Anchor] = None) -> Claim:
    anchor_claim = None
    if anchor is not None:
        anchor_claim = AnchorClaim(decode_base64(anchor.ek_public, "anchor.ek_public"), anchor.ak_name,
                                   decode_base64(anchor.certificate, "anchor.certificate") if anchor.certificate else None,
                                   decode_base64(anchor.ak_public, "anchor.ak_public") if anchor.ak_public else None)
    return Claim(body.identifier, body.status, body.snapshot, anchor_claim)


def _activation(result: Activation) -> JSONResponse:
    if result.status == "challenge":
        return JSONResponse({"status": "challenge", "challenge_id": result.challenge_id,
                             "challenge": base64.b64encode(result.challenge or b"").decode(),
                             "expires": result.challenge_expires}, status_code=202)
    return JSONResponse({"status": "activated", "verdict": result.verdict, "machine_id": result.machine_id,
                         "lease": result.lease, "lease_expires": result.lease_expires})


def create_app(verifier: Verifier, admin_token_sha256: Optional[str], max_body: int = MAX_BODY,
               floor: bool = False) -> Any:
    """The ASGI application. `admin_token_sha256`: the SHA-256 (hex) of the admin token; None turns the
    admin API off. `floor`: also serve the bench's bare endpoint (bench/)."""
    app = FastAPI(title="machprint verifier", version=API_VERSION,
                  description="Activation, challenges, check-ins and seats for machprint identifiers. "
                              "Refusals: {reason, message, details}; see docs/VERIFIER.md.")

    @app.exception_handler(Refusal)
    async def _refused(_request: Request, refusal: Refusal):
        return _refusal_response(refusal)

    @app.exception_handler(StarletteHTTPException)
    async def _http(_request: Request, error: StarletteHTTPException):
        reason = Reason.NOT_FOUND if error.status_code == 404 else Reason.MALFORMED_REQUEST
        return JSONResponse({"reason": reason.value, "message": str(error.detail)}, status_code=error.status_code,
                            headers=getattr(error, "headers", None))

    @app.exception_handler(RequestValidationError)
    async def _invalid(_request: Request, error: RequestValidationError):
        problems = "; ".join(".".join(str(p) for p in e.get("loc", ())[1:]) + ": " + str(e.get("msg"))
                             for e in error.errors()[:5])
        return _refusal_response(Refusal(Reason.MALFORMED_REQUEST, "the request body is not what the API takes: "
                                         + (problems or "malformed JSON")))

    def admin(request: Request) -> None:
        header = request.headers.get("authorization", "")
        scheme, _, token = header.partition(" ")
        presented = hashlib.sha256(token.strip().encode()).hexdigest()
        # Compared in constant time, as digests of equal length.
        if admin_token_sha256 is None or scheme.lower() != "bearer" or \
                not hmac.compare_digest(presented, admin_token_sha256):
            raise Refusal(Reason.ADMIN_TOKEN, "the admin API needs the bearer token")

    @app.get("/v1/health")
    def health() -> Dict[str, str]:
        return {"status": "ok"}

    @app.post("/v1/activate", responses={**CLIENT_REFUSALS, 202: {"description": "a challenge to answer with the TPM"}})
    def activate(body: ActivateRequest, request: Request):
        return _activation(verifier.activate(body.licence_key, _claim(body, body.anchor), _address(request)))

    @app.post("/v1/answer", responses=CLIENT_REFUSALS)
    def answer(body: AnswerRequest, request: Request):
        return _activation(verifier.answer(body.licence_key, body.challenge_id, body.secret, body.ek_public_sha256,
                                           _address(request)))

    @app.post("/v1/check-in", responses=CLIENT_REFUSALS)
    def check_in(body: CheckInRequest, request: Request):
        result = verifier.check_in(body.licence_key, _claim(body), body.lease, _address(request))
        return {"verdict": result.verdict, "machine_id": result.machine_id, "identifier": result.identifier,
                "changes": list(result.changes), "lease_expires": result.lease_expires, "lease": result.lease}

    @app.post("/v1/deactivate", responses=CLIENT_REFUSALS)
    def deactivate(body: DeactivateRequest, request: Request):
        return {"status": "deactivated",
                "machine_id": verifier.deactivate(body.licence_key, body.identifier, body.status, _address(request))}

    @app.post("/v1/admin/products", dependencies=[Depends(admin)], responses=ADMIN_REFUSALS)
    def create_product(body: ProductRequest):
        return verifier.create_product(body.name, body.mask_positions, body.key_fingerprint)

    @app.get("/v1/admin/products", dependencies=[Depends(admin)], responses=ADMIN_REFUSALS)
    def products():
        return verifier.products()

    @app.post("/v1/admin/licences", dependencies=[Depends(admin)], responses=ADMIN_REFUSALS)
    def create_licence(body: LicenceRequest):
        licence, key = verifier.create_licence(body.product_id, body.name, body.policy)
        return {**licence, "licence_key": key}

    @app.get("/v1/admin/licences/{licence_id}", dependencies=[Depends(admin)], responses=ADMIN_REFUSALS)
    def licence(licence_id: int):
        return verifier.licence(licence_id)

    @app.patch("/v1/admin/licences/{licence_id}", dependencies=[Depends(admin)], responses=ADMIN_REFUSALS)
    def change_licence(licence_id: int, body: LicenceChange):
        return verifier.update_licence(licence_id, body.policy, body.revoked)

    @app.get("/v1/admin/licences/{licence_id}/machines", dependencies=[Depends(admin)], responses=ADMIN_REFUSALS)
    def machines(licence_id: int):
        return verifier.machines(licence_id)

    @app.post("/v1/admin/machines/{machine_id}/revoke", dependencies=[Depends(admin)], responses=ADMIN_REFUSALS)
    def revoke(machine_id: int):
        verifier.revoke_machine(machine_id)
        return {"status": "revoked", "machine_id": machine_id}

    @app.get("/v1/admin/events", dependencies=[Depends(admin)], responses=ADMIN_REFUSALS)
    def events(licence_id: Optional[int] = None, limit: int = 200):
        return verifier.events(licence_id, limit)

    if floor:
        from .floor import add_floor
        add_floor(app, verifier)

    return BodyLimit(app, max_body)


def openapi_document(app_or_wrapper) -> str:
    app = getattr(app_or_wrapper, "app", app_or_wrapper)
    return json.dumps(app.openapi(), indent=2, sort_keys=True) + "\n"
