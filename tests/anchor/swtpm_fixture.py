"""A software TPM for the anchor tests: `swtpm socket --tpm2` on a free
loopback port, its state made by swtpm_setup with an EK and an EK
certificate, everything (state, local CA, configuration) in a temporary
directory that goes with it. Usable as a context manager."""
import os
import select
import shutil
import signal
import socket
import subprocess
import tempfile
import threading
import time

REQUIRED = ("swtpm", "swtpm_setup", "swtpm_localca", "tpm2_readpublic", "tpm2_evictcontrol", "tpm2_createprimary", "tpm2_createek",
            "tpm2_getcap", "tpm2_makecredential")


def missing_programs():
    return [program for program in REQUIRED if shutil.which(program) is None]


def _free_port_pair():
    """A port P with P and P+1 free on 127.0.0.1 (the simulator's command and control ports)."""
    for _ in range(200):
        with socket.socket() as probe:
            probe.bind(("127.0.0.1", 0))
            port = probe.getsockname()[1]
        if port >= 65535:
            continue
        try:
            with socket.socket() as first, socket.socket() as second:
                first.bind(("127.0.0.1", port))
                second.bind(("127.0.0.1", port + 1))
            return port
        except OSError:
            continue
    raise RuntimeError("no free pair of loopback ports")


class Swtpm:
    def __init__(self, create_ek=True):
        self.create_ek = create_ek
        self.directory = None
        self.process = None
        self.port = None

    def __enter__(self):
        self.directory = tempfile.mkdtemp(prefix="machprint-swtpm-")
        state = os.path.join(self.directory, "state")
        ca = os.path.join(self.directory, "ca")
        os.mkdir(state)
        os.mkdir(ca)
        # swtpm_setup's and swtpm_localca's configurations of our own, so
        # that the local CA lives here and not under /var/lib.
        localca_conf = os.path.join(self.directory, "swtpm-localca.conf")
        with open(localca_conf, "w") as conf:
            conf.write(f"statedir = {ca}\nsigningkey = {ca}/signkey.pem\nissuercert = {ca}/issuercert.pem\n"
                       f"certserial = {ca}/certserial\n")
        options = os.path.join(self.directory, "swtpm-localca.options")
        with open(options, "w") as conf:
            conf.write("--platform-manufacturer Machprint\n--platform-version 2.1\n--platform-model test\n")
        setup_conf = os.path.join(self.directory, "swtpm_setup.conf")
        with open(setup_conf, "w") as conf:
            conf.write(f"create_certs_tool = {shutil.which('swtpm_localca')}\n"
                       f"create_certs_tool_config = {localca_conf}\ncreate_certs_tool_options = {options}\n"
                       "active_pcr_banks = sha256\n")
        command = ["swtpm_setup", "--tpm2", "--tpmstate", state, "--config", setup_conf, "--overwrite"]
        if self.create_ek:
            command.append("--create-ek-cert")
        setup = subprocess.run(command, capture_output=True, text=True)
        if setup.returncode != 0:
            raise RuntimeError("swtpm_setup failed: " + setup.stdout + setup.stderr)
        self.port = _free_port_pair()
        self.process = subprocess.Popen(
            ["swtpm", "socket", "--tpm2", "--flags", "not-need-init,startup-clear", "--tpmstate", f"dir={state}",
             "--server", f"type=tcp,port={self.port},bindaddr=127.0.0.1",
             "--ctrl", f"type=tcp,port={self.port + 1},bindaddr=127.0.0.1"],
            stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        deadline = time.monotonic() + 10
        while True:
            try:
                socket.create_connection(("127.0.0.1", self.port + 1), timeout=1).close()
                break
            except OSError:
                if self.process.poll() is not None or time.monotonic() > deadline:
                    self.__exit__(None, None, None)
                    raise RuntimeError("swtpm did not start")
                time.sleep(0.05)
        return self

    @property
    def tpm(self):
        """The tool's --tpm argument."""
        return f"tcp:127.0.0.1:{self.port}"

    @property
    def tcti(self):
        """tpm2-tools' -T argument."""
        return f"swtpm:host=127.0.0.1,port={self.port}"

    def tpm2(self, *arguments, check=True):
        """Runs a tpm2-tools command against this TPM; its stdout."""
        program, *rest = arguments
        result = subprocess.run([program, "-T", self.tcti, *rest], capture_output=True, text=True)
        if check and result.returncode != 0:
            raise AssertionError(f"{' '.join(arguments)} failed: {result.stderr}")
        return result.stdout

    def transient_handles(self):
        return [line for line in self.tpm2("tpm2_getcap", "handles-transient").splitlines() if line.strip()]

    def stop_answering(self):
        os.kill(self.process.pid, signal.SIGSTOP)

    def resume(self):
        os.kill(self.process.pid, signal.SIGCONT)

    def __exit__(self, *exception):
        if self.process is not None:
            self.resume()
            self.process.terminate()
            try:
                self.process.wait(timeout=10)
            except subprocess.TimeoutExpired:
                self.process.kill()
                self.process.wait()
            self.process = None
        if self.directory is not None:
            shutil.rmtree(self.directory, ignore_errors=True)
            self.directory = None
        return False


def _read_exactly(sock, size):
    data = b""
    while len(data) < size:
        chunk = sock.recv(size - len(data))
        if not chunk:
            return None
        data += chunk
    return data


def _read_message(sock):
    """One TPM command or response as swtpm's data channel carries it: its length is in its 10-byte header."""
    header = _read_exactly(sock, 10)
    if header is None:
        return None
    length = int.from_bytes(header[2:6], "big")
    if length < 10 or length > 4096:
        return None
    rest = _read_exactly(sock, length - 10)
    return None if rest is None else header + rest


class SilentProxy:
    """A loopback proxy in front of a simulator's data port that passes the
    first `passed` responses of each connection, then goes silent: it keeps
    reading what the client sends and answers nothing, with the connection
    open. `counts` lists how many responses each connection got, `withheld`
    whether a command of it went unanswered. Usable as a context manager;
    `tpm` is the tool's --tpm argument."""

    def __init__(self, upstream_port):
        self.upstream_port = upstream_port
        self.passed = None  # None: everything
        self.counts = []
        self.withheld = []
        self.listener = socket.create_server(("127.0.0.1", 0))
        self.listener.settimeout(0.2)
        self.port = self.listener.getsockname()[1]
        self.stopping = threading.Event()
        self.thread = threading.Thread(target=self._serve, daemon=True)

    @property
    def tpm(self):
        return f"tcp:127.0.0.1:{self.port}"

    def __enter__(self):
        self.thread.start()
        return self

    def __exit__(self, *exception):
        self.stopping.set()
        self.thread.join(timeout=10)
        self.listener.close()
        return False

    def _serve(self):
        while not self.stopping.is_set():
            try:
                client, _ = self.listener.accept()
            except socket.timeout:
                continue
            # One connection at a time, as the tests run the tool one call at a time.
            with client, socket.create_connection(("127.0.0.1", self.upstream_port), timeout=30) as upstream:
                client.settimeout(5)
                index = len(self.counts)
                self.counts.append(0)
                self.withheld.append(False)
                while not self.stopping.is_set():
                    if not select.select([client], [], [], 0.2)[0]:
                        continue
                    try:
                        command = _read_message(client)
                    except OSError:
                        break
                    if command is None:
                        break
                    if self.passed is not None and self.counts[index] >= self.passed:
                        self.withheld[index] = True
                        continue  # silent from here on
                    upstream.sendall(command)
                    response = _read_message(upstream)
                    if response is None:
                        break
                    client.sendall(response)
                    self.counts[index] += 1


def flush_everything(tpm):
    """What a timed-out call left in a TPM without a resource manager: transient objects and sessions."""
    for kind in ("-t", "-l", "-s"):
        tpm.tpm2("tpm2_flushcontext", kind, check=False)
