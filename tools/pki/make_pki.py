#!/usr/bin/python3
"""Makes throw-away PKIs for tests and the demo: CAs, TLS server and client certificates,
code-signing certificates, detached CMS signatures and signed packages.

Every certificate is written as PREFIX.crt (PEM) with its key as PREFIX.key (PKCS#8 PEM, mode 0600,
unencrypted unless --key-pass is given). Validity is given in seconds relative to now, so that
expired and not-yet-valid variants are one option away.

  make_pki.py ca --out DIR/ca [--cn NAME] [--not-before S] [--not-after S]
  make_pki.py cert --ca DIR/ca --out DIR/x --kind server|client|codesign [--cn NAME] [--ou OU]...
                   [--host 127.0.0.1 --host localhost] [--not-before S] [--not-after S] [--key-pass P]
  make_pki.py sign --signer DIR/x --in FILE --out FILE.p7s
  make_pki.py package --signer DIR/x --manifest FILE --out PKG.zip [--add NAME=PATH]... [--no-signature]
  make_pki.py build-package (--signer DIR/x | --cert C.crt --key K.key) --from FOLDER --out PKG.zip
      (every regular file of FOLDER becomes payload/<relative path>, listed in manifest.json with its
      mode, size and SHA-256; links and other special files are refused)
"""

import argparse
import contextlib
import datetime
import hashlib
import json
import os
import stat
import ipaddress
import sys
import zipfile

from cryptography import x509
from cryptography.hazmat.primitives import hashes, serialization
from cryptography.hazmat.primitives.asymmetric import rsa
from cryptography.hazmat.primitives.serialization import pkcs7
from cryptography.x509.oid import ExtendedKeyUsageOID, NameOID


def _now():
    return datetime.datetime.now(datetime.timezone.utc).replace(microsecond=0)


def new_key():
    return rsa.generate_private_key(public_exponent=65537, key_size=2048)


def load_pair(prefix):
    return load_pair_files(prefix + ".crt", prefix + ".key")


def write_pair(prefix, cert, key, key_pass=None):
    with open(prefix + ".crt", "wb") as f:
        f.write(cert.public_bytes(serialization.Encoding.PEM))
    if key_pass:
        enc = serialization.BestAvailableEncryption(key_pass.encode())
    else:
        enc = serialization.NoEncryption()
    write_private(prefix + ".key",
                  key.private_bytes(serialization.Encoding.PEM, serialization.PrivateFormat.PKCS8, enc))


def write_private(path, data):
    """Writes a private key readable by its owner only (0600 whatever the umask), never through a link."""
    fd = os.open(path, os.O_WRONLY | os.O_CREAT | os.O_TRUNC | os.O_NOFOLLOW | os.O_CLOEXEC, 0o600)
    with os.fdopen(fd, "wb") as f:
        os.fchmod(f.fileno(), 0o600)
        f.write(data)


def build_name(cn, ous=()):
    attrs = [x509.NameAttribute(NameOID.ORGANIZATION_NAME, "Zelk Test")]
    attrs += [x509.NameAttribute(NameOID.ORGANIZATIONAL_UNIT_NAME, ou) for ou in ous]
    attrs.append(x509.NameAttribute(NameOID.COMMON_NAME, cn))
    return x509.Name(attrs)


def make_ca(cn, not_before=-3600, not_after=10 * 365 * 86400):
    key = new_key()
    now = _now()
    name = build_name(cn)
    cert = (
        x509.CertificateBuilder()
        .subject_name(name)
        .issuer_name(name)
        .public_key(key.public_key())
        .serial_number(x509.random_serial_number())
        .not_valid_before(now + datetime.timedelta(seconds=not_before))
        .not_valid_after(now + datetime.timedelta(seconds=not_after))
        .add_extension(x509.BasicConstraints(ca=True, path_length=None), critical=True)
        .add_extension(
            x509.KeyUsage(False, False, False, False, False, True, True, False, False), critical=True)
        .add_extension(x509.SubjectKeyIdentifier.from_public_key(key.public_key()), critical=False)
        .sign(key, hashes.SHA256())
    )
    return cert, key


def issue(ca_cert, ca_key, public_key, kind, cn, ous=(), hosts=(), not_before=-3600,
          not_after=365 * 86400):
    """Signs a certificate for `public_key`; the simulated service uses this too."""
    now = _now()
    builder = (
        x509.CertificateBuilder()
        .subject_name(build_name(cn, ous))
        .issuer_name(ca_cert.subject)
        .public_key(public_key)
        .serial_number(x509.random_serial_number())
        .not_valid_before(now + datetime.timedelta(seconds=not_before))
        .not_valid_after(now + datetime.timedelta(seconds=not_after))
        .add_extension(x509.BasicConstraints(ca=False, path_length=None), critical=True)
        .add_extension(
            x509.AuthorityKeyIdentifier.from_issuer_public_key(ca_key.public_key()), critical=False)
    )
    usage = {
        "server": [ExtendedKeyUsageOID.SERVER_AUTH],
        "client": [ExtendedKeyUsageOID.CLIENT_AUTH],
        "codesign": [ExtendedKeyUsageOID.CODE_SIGNING],
        "plain": [],
    }[kind]
    if usage:
        builder = builder.add_extension(x509.ExtendedKeyUsage(usage), critical=False)
    if hosts:
        names = []
        for host in hosts:
            try:
                names.append(x509.IPAddress(ipaddress.ip_address(host)))
            except ValueError:
                names.append(x509.DNSName(host))
        builder = builder.add_extension(x509.SubjectAlternativeName(names), critical=False)
    return builder.sign(ca_key, hashes.SHA256())


def sign_detached(cert, key, data):
    """Detached CMS (PKCS#7 SignedData) signature in DER over the bytes."""
    return (
        pkcs7.PKCS7SignatureBuilder()
        .set_data(data)
        .add_signer(cert, key, hashes.SHA256())
        .sign(serialization.Encoding.DER,
              [pkcs7.PKCS7Options.DetachedSignature, pkcs7.PKCS7Options.Binary])
    )


def main(argv):
    parser = argparse.ArgumentParser(description="Test PKI maker")
    sub = parser.add_subparsers(dest="command", required=True)

    p_ca = sub.add_parser("ca")
    p_ca.add_argument("--out", required=True)
    p_ca.add_argument("--cn", default="Zelk Test CA")
    p_ca.add_argument("--not-before", type=int, default=-3600)
    p_ca.add_argument("--not-after", type=int, default=10 * 365 * 86400)

    p_cert = sub.add_parser("cert")
    p_cert.add_argument("--ca", required=True)
    p_cert.add_argument("--out", required=True)
    p_cert.add_argument("--kind", choices=["server", "client", "codesign", "plain"], required=True)
    p_cert.add_argument("--cn", default="zelk-test")
    p_cert.add_argument("--ou", action="append", default=[])
    p_cert.add_argument("--host", action="append", default=[])
    p_cert.add_argument("--not-before", type=int, default=-3600)
    p_cert.add_argument("--not-after", type=int, default=365 * 86400)
    p_cert.add_argument("--key-pass")

    p_sign = sub.add_parser("sign")
    p_sign.add_argument("--signer", required=True)
    p_sign.add_argument("--in", dest="input", required=True)
    p_sign.add_argument("--out", required=True)

    p_pkg = sub.add_parser("package")
    p_pkg.add_argument("--signer", required=True)
    p_pkg.add_argument("--manifest", required=True)
    p_pkg.add_argument("--out", required=True)
    p_pkg.add_argument("--add", action="append", default=[])
    p_pkg.add_argument("--no-signature", action="store_true")

    p_build = sub.add_parser("build-package")
    p_build.add_argument("--signer")
    p_build.add_argument("--cert")
    p_build.add_argument("--key")
    p_build.add_argument("--from", dest="source", required=True)
    p_build.add_argument("--out", required=True)

    args = parser.parse_args(argv)
    if args.command == "ca":
        cert, key = make_ca(args.cn, args.not_before, args.not_after)
        write_pair(args.out, cert, key)
    elif args.command == "cert":
        ca_cert, ca_key = load_pair(args.ca)
        key = new_key()
        cert = issue(ca_cert, ca_key, key.public_key(), args.kind, args.cn, args.ou, args.host,
                     args.not_before, args.not_after)
        write_pair(args.out, cert, key, args.key_pass)
    elif args.command == "sign":
        cert, key = load_pair(args.signer)
        with open(args.input, "rb") as f:
            data = f.read()
        with open(args.out, "wb") as f:
            f.write(sign_detached(cert, key, data))
    elif args.command == "package":
        cert, key = load_pair(args.signer)
        with open(args.manifest, "rb") as f:
            manifest = f.read()
        # The names' flags are written again with the central directory, when the archive closes.
        with exact_entry_names(), zipfile.ZipFile(args.out, "w", zipfile.ZIP_DEFLATED) as z:
            z.writestr("manifest.json", manifest)
            if not args.no_signature:
                z.writestr("manifest.json.p7s", sign_detached(cert, key, manifest))
            for item in args.add:
                name, path = item.split("=", 1)
                z.write(path, name)
    elif args.command == "build-package":
        if args.signer:
            cert, key = load_pair(args.signer)
        elif args.cert and args.key:
            cert, key = load_pair_files(args.cert, args.key)
        else:
            parser.error("build-package needs --signer or --cert and --key")
        build_package(cert, key, args.source, args.out)
    return 0


class PairError(Exception):
    """A certificate or key that cannot be used, with the reason in one line."""


def load_pair_files(cert_path, key_path):
    """The certificate and its key. A file that cannot be read or is not PEM, or a key of another certificate,
    raises PairError naming the file and the reason."""
    def read(path, load, kind):
        try:
            with open(path, "rb") as f:
                return load(f.read())
        except OSError as e:
            raise PairError(f"cannot read {path}: {e.strerror}") from None
        except (ValueError, TypeError):
            raise PairError(f"{path} is not {kind}") from None
    cert = read(cert_path, x509.load_pem_x509_certificate, "a PEM certificate")
    key = read(key_path, lambda data: serialization.load_pem_private_key(data, password=None),
               "an unencrypted PEM private key")
    spki = (serialization.Encoding.DER, serialization.PublicFormat.SubjectPublicKeyInfo)
    if cert.public_key().public_bytes(*spki) != key.public_key().public_bytes(*spki):
        raise PairError(f"the key {key_path} does not belong to the certificate {cert_path}")
    return cert, key


@contextlib.contextmanager
def exact_entry_names():
    """Entries named by exactly the bytes given on the command line: a hostile package's names need not be UTF-8.
    The UTF-8 flag is set only for a name that is UTF-8 beyond ASCII."""

    def flags(info):
        raw = os.fsencode(info.filename)
        try:
            raw.decode("ascii")
            return raw, info.flag_bits
        except UnicodeDecodeError:
            pass
        try:
            raw.decode("utf-8")
            return raw, info.flag_bits | 0x800
        except UnicodeDecodeError:
            return raw, info.flag_bits

    plain = zipfile.ZipInfo._encodeFilenameFlags
    zipfile.ZipInfo._encodeFilenameFlags = flags
    try:
        yield
    finally:
        zipfile.ZipInfo._encodeFilenameFlags = plain


def build_package(cert, key, source, out):
    """Signed package of every regular file below `source` (relative paths, "/"-separated)."""
    files = []
    for folder, dirs, names in os.walk(source):
        dirs.sort()
        for name in sorted(names) + [d for d in dirs if os.path.islink(os.path.join(folder, d))]:
            path = os.path.join(folder, name)
            info = os.lstat(path)
            rel = os.path.relpath(path, source).replace(os.sep, "/")
            if not stat.S_ISREG(info.st_mode):
                raise SystemExit("refusing %s: not a regular file" % rel)
            with open(path, "rb") as f:
                data = f.read()
            files.append((rel, stat.S_IMODE(info.st_mode) & 0o777, data))
    manifest = json.dumps({"files": [
        {"mode": mode, "path": rel, "sha256": hashlib.sha256(data).hexdigest(), "size": len(data)}
        for rel, mode, data in files]}, separators=(",", ":"), sort_keys=True).encode()
    with zipfile.ZipFile(out, "w", zipfile.ZIP_DEFLATED) as z:
        z.writestr("manifest.json", manifest)
        z.writestr("manifest.json.p7s", sign_detached(cert, key, manifest))
        for rel, mode, data in files:
            z.writestr("payload/" + rel, data)


if __name__ == "__main__":
    try:
        sys.exit(main(sys.argv[1:]))
    except PairError as e:
        sys.exit(f"make_pki.py: {e}")
