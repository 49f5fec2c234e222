"""A private certificate authority for the TLS tests, made for each test run
with the openssl command, and the server certificates it issues.

    ca = PrivateCa(tmp_path)            # a new CA in tmp_path/ca
    pair = ca.issue("good")             # DNS:localhost, IP:127.0.0.1, IP:127.0.0.5
    pair.cert, pair.key, ca.cert        # PEM files
    ca.issue("wrong-name")              # a name the client does not ask for
    ca.issue("self-signed")             # issued by itself, not by the CA
    ca.issue("expired")                 # valid only in 2020
    ca.issue("unknown-ca")              # issued by a second CA nobody trusts
    ca.issue("rsa-1024")                # an RSA key of 1024 bits (too weak)
    ca.issue("sha1")                    # signed by the CA with SHA-1 (too weak)

`issue(kind, names=...)` takes other subject names for the "good" kinds,
`issue(kind, key_type="rsa")` an RSA key of 2048 bits instead of EC P-256.

    with TlsPeer(pair) as peer:         # openssl s_server on 127.0.0.1:peer.port
    with TlsPeer(pair, old_protocols_only=True) as peer:   # TLS 1.0 and 1.1 only

Keys are EC P-256 (security level 2) unless asked otherwise. Nothing here reads or changes the
machine's own trust store.

Under Wine a program trusts the CA through a CA file or through the private
prefix's own ROOT store: `add_to_wine_root(prefix, ca.cert)` puts it there
(a prefix of the test run's own, never the user's).
"""

from __future__ import annotations

import hashlib
import os
import re
import shutil
import ssl
import subprocess
import time
from dataclasses import dataclass
from pathlib import Path

from installation import end_process, free_port

OPENSSL = shutil.which("openssl") or "/usr/bin/openssl"

KINDS = ("good", "wrong-name", "self-signed", "expired", "unknown-ca", "rsa-1024", "sha1")
# What a server presents in each kind: the first fault a client finds, in the
# words of the programs' logs (the client asks for 127.0.0.5, or `name`).
REFUSALS = {
    "wrong-name": "certificate not valid for {name}",
    "self-signed": "self-signed certificate",
    "expired": "certificate expired",
    "unknown-ca": "certificate from an unknown CA",
    "rsa-1024": "certificate not accepted: EE certificate key too weak",
    "sha1": "certificate not accepted: CA signature digest algorithm too weak",
}
DEFAULT_NAMES = ("DNS:localhost", "IP:127.0.0.1", "IP:127.0.0.5")


def available() -> bool:
    return os.access(OPENSSL, os.X_OK)


@dataclass(frozen=True)
class CertPair:
    cert: Path
    key: Path


def _run(*args: str, cwd: Path | None = None) -> None:
    result = subprocess.run([OPENSSL, *args], cwd=cwd, capture_output=True, text=True)
    if result.returncode != 0:
        raise RuntimeError(f"openssl {' '.join(args[:2])} failed: {result.stderr.strip()}")


_CA_CONFIG = """\
[ca]
default_ca = this_ca
[this_ca]
dir = {dir}
database = $dir/index.txt
serial = $dir/serial
new_certs_dir = $dir/issued
certificate = $dir/ca.crt
private_key = $dir/ca.key
default_md = sha256
policy = any_name
unique_subject = no
copy_extensions = none
[any_name]
commonName = supplied
[req]
distinguished_name = dn
prompt = no
[dn]
CN = unused
"""


def full_length_signature(cert: Path) -> bool:
    """Whether both halves (r, s) of the certificate's ECDSA signature have
    the key's full 32 bytes. crypt32 under Wine refuses a signature with a
    shorter one ("certificate signature failure", about one in a hundred),
    so the CA signs again until they have."""
    parsed = subprocess.run([OPENSSL, "asn1parse", "-in", str(cert)], capture_output=True, text=True).stdout
    bit_strings = [l for l in parsed.splitlines() if "d=1" in l and "BIT STRING" in l]
    if not bit_strings:
        return True
    offset = bit_strings[-1].split(":", 1)[0].strip()
    parts = subprocess.run([OPENSSL, "asn1parse", "-in", str(cert), "-strparse", offset],
                           capture_output=True, text=True).stdout
    lengths = [int(m) for m in re.findall(r"l=\s*(\d+) prim: INTEGER", parts)]
    return all(n >= 32 for n in lengths)


class _Authority:
    """One CA: its key, its self-signed certificate and its database."""

    def __init__(self, folder: Path, name: str):
        self.dir = folder
        folder.mkdir(parents=True, exist_ok=True)
        (folder / "issued").mkdir(exist_ok=True)
        (folder / "index.txt").write_text("")
        (folder / "serial").write_text("1000\n")
        self.config = folder / "ca.cnf"
        self.config.write_text(_CA_CONFIG.format(dir=folder))
        self.cert = folder / "ca.crt"
        self.key = folder / "ca.key"
        ext = folder / "ca.ext"
        ext.write_text("basicConstraints = critical, CA:TRUE\n"
                       "keyUsage = critical, keyCertSign, cRLSign\n"
                       "subjectKeyIdentifier = hash\n")
        for _ in range(20):
            _run("req", "-x509", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:P-256", "-nodes",
                 "-keyout", str(self.key), "-out", str(self.cert), "-days", "30", "-subj",
                 f"/CN={name}", "-config", str(self.config),
                 "-addext", "basicConstraints=critical,CA:TRUE",
                 "-addext", "keyUsage=critical,keyCertSign,cRLSign")
            if full_length_signature(self.cert):
                break

    def sign(self, csr: Path, out: Path, ext: Path, start: str | None, end: str | None,
             days: int = 30, digest: str = "sha256") -> None:
        args = ["ca", "-batch", "-notext", "-config", str(self.config), "-in", str(csr),
                "-out", str(out), "-extfile", str(ext), "-md", digest]
        if start and end:
            args += ["-startdate", start, "-enddate", end]
        else:
            args += ["-days", str(days)]
        for _ in range(20):
            _run(*args)
            if full_length_signature(out):
                break


class PrivateCa:
    """A CA made for one test run, and a second one that no client trusts."""

    def __init__(self, folder: Path, name: str = "Pelmora Test CA"):
        self.dir = Path(folder)
        self._ca = _Authority(self.dir / "ca", name)
        self._stranger: _Authority | None = None
        self.cert = self._ca.cert
        self._count = 0

    def _stranger_ca(self) -> _Authority:
        if self._stranger is None:
            self._stranger = _Authority(self.dir / "stranger-ca", "Unknown Test CA")
        return self._stranger

    def issue(self, kind: str = "good", names=DEFAULT_NAMES,
              common_name: str | None = None, key_type: str = "ec") -> CertPair:
        """A server certificate of `kind` (see KINDS), with the subject
        alternative `names` ("DNS:...", "IP:...") for every kind but
        "wrong-name", whose name is mail.wrong-name.example; `key_type` "ec"
        (P-256) or "rsa" (2048 bits)."""
        if kind not in KINDS:
            raise ValueError(f"unknown certificate kind {kind}")
        if kind == "rsa-1024":
            newkey = ["-newkey", "rsa:1024"]
        elif key_type == "rsa":
            newkey = ["-newkey", "rsa:2048"]
        else:
            newkey = ["-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:P-256"]
        self._count += 1
        stem = self.dir / f"{kind}-{self._count}"
        key, csr, cert, ext = (stem.with_suffix(s) for s in (".key", ".csr", ".crt", ".ext"))
        if kind == "wrong-name":
            names = ("DNS:mail.wrong-name.example",)
        if common_name is None:
            common_name = names[0].split(":", 1)[1]
        ext.write_text("basicConstraints = critical, CA:FALSE\n"
                       "keyUsage = critical, digitalSignature\n"
                       "extendedKeyUsage = serverAuth\n"
                       f"subjectAltName = {', '.join(names)}\n")
        if kind == "self-signed":
            _run("req", "-x509", *newkey,
                 "-nodes", "-keyout", str(key), "-out", str(cert), "-days", "30",
                 "-subj", f"/CN={common_name}", "-config", str(self._ca.config),
                 "-addext", f"subjectAltName={', '.join(names)}",
                 "-addext", "extendedKeyUsage=serverAuth")
            return CertPair(cert, key)
        _run("req", "-new", *newkey, "-nodes",
             "-keyout", str(key), "-out", str(csr), "-subj", f"/CN={common_name}",
             "-config", str(self._ca.config))
        authority = self._stranger_ca() if kind == "unknown-ca" else self._ca
        if kind == "expired":
            authority.sign(csr, cert, ext, "20200101000000Z", "20200201000000Z")
        else:
            authority.sign(csr, cert, ext, None, None, digest="sha1" if kind == "sha1" else "sha256")
        return CertPair(cert, key)

    def encrypt_key(self, pair: CertPair, pass_phrase: str) -> Path:
        """A copy of the pair's key encrypted with `pass_phrase` (PKCS#8,
        AES-256)."""
        out = pair.key.with_name(pair.key.stem + "-encrypted.key")
        _run("pkcs8", "-topk8", "-v2", "aes-256-cbc", "-in", str(pair.key), "-out", str(out),
             "-passout", f"pass:{pass_phrase}")
        return out


class TlsPeer:
    """`openssl s_server -rev` presenting `pair` on 127.0.0.1 and a free
    port: it completes handshakes (or refuses them) and answers each line
    with its reverse, so a client sees TLS but no POP3. -rev keeps it from
    ending at the end of its (empty) input."""

    def __init__(self, pair: CertPair, *, old_protocols_only: bool = False):
        self.pair = pair
        self.old = old_protocols_only
        self.port = free_port()
        self._process: subprocess.Popen | None = None

    def __enter__(self) -> "TlsPeer":
        args = [OPENSSL, "s_server", "-rev", "-quiet", "-accept", f"127.0.0.1:{self.port}",
                "-cert", str(self.pair.cert), "-key", str(self.pair.key)]
        if self.old:
            args += ["-tls1_1", "-cipher", "DEFAULT:@SECLEVEL=0"]
        self._process = subprocess.Popen(args, stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL,
                                         stderr=subprocess.PIPE)
        deadline = time.monotonic() + 15
        while time.monotonic() < deadline:
            if self._process.poll() is not None:
                raise RuntimeError("openssl s_server ended: " +
                                   self._process.stderr.read().decode(errors="replace"))
            # Whether the port listens, from the kernel's table: a probing
            # connection would be one more handshake in the server's output.
            if _listening(self.port):
                return self
            time.sleep(0.05)
        self.__exit__()
        raise TimeoutError("openssl s_server did not listen in time")

    def __exit__(self, *exc) -> None:
        end_process(self._process)


def _listening(port: int) -> bool:
    wanted = f":{port:04X}"
    try:
        with open("/proc/net/tcp") as table:
            next(table)
            for row in table:
                fields = row.split()
                if fields[1].endswith(wanted) and fields[3] == "0A":  # LISTEN
                    return True
    except OSError:
        pass
    return False


def write_openssl_config(path: Path, any_certificate: bool, versions: tuple[str, str] | None = None) -> Path:
    """An OpenSSL configuration for a test server (Dovecot, Postfix) that
    OPENSSL_CONF hands to its processes: security level 0 with
    `any_certificate`, so that it presents a weak key or digest for the
    client to judge, and the oldest and newest protocol `versions`
    ("TLSv1.1", "TLSv1.1")."""
    lines = ["CipherString = DEFAULT:@SECLEVEL=0"] if any_certificate else []
    if versions is not None:
        lines += [f"MinProtocol = {versions[0]}", f"MaxProtocol = {versions[1]}"]
    path.write_text("openssl_conf = pm_test\n[pm_test]\nssl_conf = pm_ssl\n[pm_ssl]\n"
                    "system_default = pm_defaults\n[pm_defaults]\n" + "\n".join(lines) + "\n")
    os.chmod(path, 0o644)
    return path


def add_to_wine_root(prefix: Path | str, ca_cert: Path) -> None:
    """Puts `ca_cert` into the ROOT store of the Wine prefix (the machine's
    trusted roots there), as crypt32 keeps it in the registry: a serialized
    store element (property 32, the encoded certificate) under the
    certificate's SHA-1 hash."""
    der = ssl.PEM_cert_to_DER_cert(Path(ca_cert).read_text())
    thumb = hashlib.sha1(der).hexdigest().upper()
    blob = (32).to_bytes(4, "little") + (1).to_bytes(4, "little") + len(der).to_bytes(4, "little")
    blob += der
    hex_bytes = ",".join(f"{b:02x}" for b in blob)
    reg = Path(prefix) / f"pm-root-{thumb}.reg"
    reg.write_text(
        "REGEDIT4\n\n"
        f"[HKEY_LOCAL_MACHINE\\Software\\Microsoft\\SystemCertificates\\Root\\Certificates\\{thumb}]\n"
        f"\"Blob\"=hex:{hex_bytes}\n")
    env = dict(os.environ, WINEPREFIX=str(prefix), WINEDEBUG="-all",
               WINEDLLOVERRIDES="mscoree,mshtml=")
    subprocess.run(["wine", "regedit", "/S", str(reg)], env=env, check=True,
                   capture_output=True, timeout=120)
    subprocess.run(["wineserver", "-w"], env=env, check=False, timeout=120)
