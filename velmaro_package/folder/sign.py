"""Authenticode signing of the program folder's launcher.exe with
osslsigncode, the certificate checked first with openssl.

The password is taken from an environment variable and handed to the tools
through their standard input or their own environment, never on a command
line, and it is never shown.
"""
import calendar
import os
import shutil
import subprocess
import time
from pathlib import Path
from typing import List, NamedTuple, Optional

from velmaro_package import messages
from velmaro_package.inputs import pe
from velmaro_package.errors import PackageError

# Where osslsigncode looks for trusted roots when given none.
_SYSTEM_ROOTS = Path("/etc/ssl/certs/ca-certificates.crt")
_PASSWORD_VARIABLE = "PACKAGE_SIGN_PASSWORD"


class Signer(NamedTuple):
    pfx: Path
    password: Optional[str]
    timestamp_url: Optional[str]
    osslsigncode: str
    openssl: str
    certificates: str  # PEM, every certificate in the file
    password_from: str  # how osslsigncode reads the password: "-" or "/dev/stdin"


def _tool(name: str) -> str:
    path = shutil.which(name)
    if path is None:
        raise PackageError(messages.NO_SIGNER.format(tool=name, package=name))
    return path


def _hide(text: str, password: Optional[str]) -> str:
    return text.replace(password, "***") if password else text


def _reason(output: bytes, password: Optional[str]) -> str:
    """A tool's reason in one line: its line that names a failure, or else
    its last line other than its closing "Failed"."""
    lines = [line.strip() for line in output.decode("utf-8", "replace").splitlines()
             if line.strip() and line.strip() != "Failed"]
    named = [line for line in lines if "failure" in line.lower() or "error" in line.lower()]
    return _hide((named or lines or ["no reason given"])[0 if named else -1], password)


def _openssl_pkcs12(openssl: str, pfx: Path, password: Optional[str], *args: str) -> subprocess.CompletedProcess:
    """openssl pkcs12 on the file, reading the password from its environment;
    files made by older tools need the legacy algorithms."""
    environment = dict(os.environ, **{_PASSWORD_VARIABLE: password or ""})
    command = [openssl, "pkcs12", "-in", str(pfx), "-passin", f"env:{_PASSWORD_VARIABLE}", *args]
    result = subprocess.run(command, stdin=subprocess.DEVNULL, capture_output=True, env=environment)
    if result.returncode != 0 and b"unsupported" in result.stderr.lower():
        result = subprocess.run(command + ["-legacy"], stdin=subprocess.DEVNULL, capture_output=True,
                                env=environment)
    if result.returncode != 0:
        if b"invalid password" in result.stderr or b"mac verify" in result.stderr.lower():
            raise PackageError(messages.WRONG_PASSWORD.format(path=pfx))
        raise PackageError(messages.NOT_PKCS12.format(path=pfx))
    return result


def _expiry(openssl: str, pfx: Path, certificate: str) -> float:
    result = subprocess.run([openssl, "x509", "-noout", "-enddate"], input=certificate.encode(),
                            capture_output=True)
    try:
        text = result.stdout.decode().strip().partition("=")[2]
        return calendar.timegm(time.strptime(" ".join(text.split()), "%b %d %H:%M:%S %Y GMT"))
    except ValueError:
        raise PackageError(messages.BAD_CERTIFICATE.format(path=pfx, reason=_reason(result.stderr, None))) \
            from None


def _leaf(certificates: str) -> str:
    end = "-----END CERTIFICATE-----"
    return certificates[:certificates.index(end) + len(end)] + "\n"


def _password_from(osslsigncode: str) -> str:
    """Newer osslsigncode reads the password from standard input as "-";
    older ones only from a file, which /dev/stdin is on POSIX systems."""
    result = subprocess.run([osslsigncode, "--help"], stdin=subprocess.DEVNULL, capture_output=True)
    if b"read from stdin" in result.stdout + result.stderr:
        return "-"
    if os.name == "posix":
        return "/dev/stdin"
    raise PackageError(messages.NO_STDIN_PASSWORD.format(tool=osslsigncode))


def prepare(pfx: Path, password_env: Optional[str], timestamp_url: Optional[str]) -> Signer:
    """Checks the tools, the password and the certificate before anything is built."""
    osslsigncode = _tool("osslsigncode")
    openssl = _tool("openssl")
    if not pfx.is_file():
        raise PackageError(messages.NO_PFX.format(path=pfx))
    password = None
    if password_env is not None:
        password = os.environ.get(password_env)
        if password is None:
            raise PackageError(messages.PASSWORD_UNSET.format(name=password_env))
    every = _openssl_pkcs12(openssl, pfx, password, "-nokeys").stdout.decode()
    if "BEGIN CERTIFICATE" not in every:
        raise PackageError(messages.NO_CERTIFICATE.format(path=pfx))
    # Only a certificate that a key in the file names (its localKeyID) counts.
    own = _openssl_pkcs12(openssl, pfx, password, "-nokeys", "-clcerts")
    if b"BEGIN CERTIFICATE" not in own.stdout:
        raise PackageError(messages.NO_PRIVATE_KEY.format(path=pfx))
    expires = _expiry(openssl, pfx, _leaf(own.stdout.decode()))
    if expires < time.time():
        raise PackageError(messages.EXPIRED.format(
            path=pfx, date=time.strftime("%Y-%m-%d %H:%M:%S UTC", time.gmtime(expires))))
    return Signer(pfx, password, timestamp_url, osslsigncode, openssl, every, _password_from(osslsigncode))


def sign(executable: Path, signer: Signer, signing_time: Optional[str]) -> None:
    """Signs the file in place: Authenticode, SHA-256, with an RFC 3161
    timestamp from the server when one is given, else at `signing_time`
    (seconds since 1970) when that is set."""
    signed = executable.with_name(executable.name + ".signed")
    command: List[str] = [signer.osslsigncode, "sign", "-pkcs12", str(signer.pfx), "-h", "sha256"]
    if signer.password is not None:
        command += ["-readpass", signer.password_from]
    if signer.timestamp_url:
        command += ["-ts", signer.timestamp_url]
    elif signing_time:
        command += ["-time", signing_time]
    command += ["-in", str(executable), "-out", str(signed)]
    result = subprocess.run(command, input=(signer.password or "").encode("utf-8"), capture_output=True)
    if result.returncode != 0 or not signed.is_file():
        output = result.stdout + result.stderr
        if signer.timestamp_url and b"timestamp" in output.lower():
            reason = _reason(output, signer.password)
            raise PackageError(messages.TIMESTAMP_FAILED.format(url=signer.timestamp_url, reason=reason))
        raise PackageError(messages.SIGN_FAILED.format(reason=_reason(output, signer.password)))
    os.replace(signed, executable)
    image = executable.read_bytes()
    stored, computed = pe.stored_checksum(image), pe.checksum(image)
    if stored != computed:
        raise PackageError(messages.SIGNED_CHECKSUM.format(stored=stored, computed=computed))


def verify(executable: Path, signer: Signer, scratch: Path) -> None:
    """The signature verifies with the signing file's certificates, and the
    system's roots where there are some, as the trusted ones."""
    trusted = scratch / "trusted.pem"
    roots = _SYSTEM_ROOTS.read_text() if _SYSTEM_ROOTS.is_file() else ""
    trusted.write_text(signer.certificates + roots)
    result = subprocess.run([signer.osslsigncode, "verify", "-in", str(executable), "-CAfile", str(trusted)],
                            stdin=subprocess.DEVNULL, capture_output=True)
    if result.returncode != 0:
        raise PackageError(messages.VERIFY_FAILED.format(path=signer.pfx,
                                                          reason=_reason(result.stdout + result.stderr,
                                                                            signer.password)))
