"""Synthetic firmware event logs in the crypto-agile format, as a firmware
writes them: the log's header event, then one TCG_PCR_EVENT2 per event
with a digest per bank (of the event's data unless told otherwise)."""
import hashlib
import struct

ALGORITHMS = {0x0004: "sha1", 0x000B: "sha256", 0x000C: "sha384"}
EV_NO_ACTION = 0x00000003
EV_SEPARATOR = 0x00000004
EV_POST_CODE = 0x00000001
EV_EFI_VARIABLE_DRIVER_CONFIG = 0x80000001
EV_EFI_BOOT_SERVICES_APPLICATION = 0x80000003
GLOBAL_VARIABLE = bytes.fromhex("61dfe48bca93d211aa0d00e098032b8c")
SECURITY_DATABASE = bytes.fromhex("cbb219d73a3d9645a3bcdad00e67656f")


def variable(guid, name, value):
    """UEFI_VARIABLE_DATA of one variable."""
    return guid + struct.pack("<QQ", len(name), len(value)) + name.encode("utf-16-le") + value


class Event:
    def __init__(self, pcr, kind, data, measured=None):
        self.pcr, self.kind, self.data = pcr, kind, data
        self.measured = data if measured is None else measured

    def digest(self, algorithm):
        name = ALGORITHMS[algorithm]
        if self.kind == EV_NO_ACTION:
            return bytes(hashlib.new(name).digest_size)
        return hashlib.new(name, self.measured).digest()


def boot_events(secure_boot=True, pk=b"platform key list", locality=0):
    """A firmware's boot: the startup locality, its code in PCR 0, Secure
    Boot's variables in PCR 7, a boot loader in PCR 4, the separators."""
    events = [Event(0, EV_NO_ACTION, b"StartupLocality\x00" + bytes([locality])),
              Event(0, EV_POST_CODE, b"platform firmware blob"),
              Event(7, EV_EFI_VARIABLE_DRIVER_CONFIG, variable(GLOBAL_VARIABLE, "SecureBoot", bytes([secure_boot]))),
              Event(7, EV_EFI_VARIABLE_DRIVER_CONFIG, variable(GLOBAL_VARIABLE, "PK", pk)),
              Event(7, EV_EFI_VARIABLE_DRIVER_CONFIG, variable(GLOBAL_VARIABLE, "KEK", b"key exchange key list")),
              Event(7, EV_EFI_VARIABLE_DRIVER_CONFIG, variable(SECURITY_DATABASE, "db", b"allowed signatures")),
              Event(7, EV_EFI_VARIABLE_DRIVER_CONFIG, variable(SECURITY_DATABASE, "dbx", b"forbidden signatures"))]
    events += [Event(pcr, EV_SEPARATOR, b"\x00\x00\x00\x00") for pcr in range(8)]
    events.append(Event(4, EV_EFI_BOOT_SERVICES_APPLICATION, b"boot loader image"))
    return events


def build_log(events, algorithms=(0x000B,)):
    header = b"Spec ID Event03\x00" + struct.pack("<IBBBBI", 0, 0, 2, 0, 2, len(algorithms))
    for algorithm in algorithms:
        header += struct.pack("<HH", algorithm, hashlib.new(ALGORITHMS[algorithm]).digest_size)
    header += b"\x00"
    log = struct.pack("<II", 0, EV_NO_ACTION) + bytes(20) + struct.pack("<I", len(header)) + header
    for event in events:
        log += struct.pack("<III", event.pcr, event.kind, len(algorithms))
        for algorithm in algorithms:
            log += struct.pack("<H", algorithm) + event.digest(algorithm)
        log += struct.pack("<I", len(event.data)) + event.data
    return log


def extend_commands(events, bank=0x000B):
    """tpm2_pcrextend arguments that measure the events into a TPM."""
    return [f"{event.pcr}:{ALGORITHMS[bank]}={event.digest(bank).hex()}" for event in events
            if event.kind != EV_NO_ACTION]
