"""Install package requirements into this interpreter's environment with uv (pip as fallback)."""
import argparse
import importlib.metadata
import os
import re
import shutil
import subprocess
import sys
import tempfile

# A requirement as a package index serves it, and nothing more: a name, optional extras and optional
# version bounds (PEP 440 versions), the bounds possibly in parentheses. No URL, path, marker or option.
_NAME = r"[A-Za-z0-9](?:[A-Za-z0-9._-]*[A-Za-z0-9])?"
_WS = r"[ \t]*"
_VERSION = (r"v?(?:[0-9]+!)?[0-9]+(?:\.[0-9]+)*"
            r"(?:\.\*"
            r"|(?:[-_.]?(?:a|b|c|rc|alpha|beta|pre|preview)[-_.]?[0-9]*)?"
            r"(?:-[0-9]+|[-_.]?(?:post|rev|r)[-_.]?[0-9]*)?"
            r"(?:[-_.]?dev[-_.]?[0-9]*)?"
            r"(?:\+[A-Za-z0-9]+(?:[-_.][A-Za-z0-9]+)*)?)")
_BOUND = rf"(?:==={_WS}[A-Za-z0-9._+!-]+|(?:~=|==|!=|<=|>=|<|>){_WS}{_VERSION})"
_BOUNDS = rf"{_BOUND}(?:{_WS},{_WS}{_BOUND})*"
_EXTRAS = rf"\[{_WS}(?:{_NAME}(?:{_WS},{_WS}{_NAME})*{_WS})?\]"
REQUIREMENT = re.compile(rf"{_NAME}{_WS}(?:{_EXTRAS})?{_WS}(?:\({_WS}{_BOUNDS}{_WS}\)|{_BOUNDS})?", re.ASCII | re.IGNORECASE)

# Names that pip and uv open as a wheel or a source archive instead of looking them up.
PACKAGE_FILE_SUFFIXES = (".whl", ".egg", ".zip", ".tar", ".tar.gz", ".tgz", ".tar.bz2", ".tbz", ".tbz2", ".tar.xz",
                         ".txz", ".tar.lz", ".tlz", ".tar.lzma", ".tar.zst", ".tzst")


def package_name(spec):
    return re.match(r"[A-Za-z0-9._-]*", spec).group(0)


def refusal(spec):
    """Why `spec` is not a requirement name to look up in the index, or None."""
    if not REQUIREMENT.fullmatch(spec):
        return "not a package requirement (names and versions only)"
    name = package_name(spec)
    if name.lower().endswith(PACKAGE_FILE_SUFFIXES):
        return "a file name (a wheel or a source archive), not a package name"
    for word in (spec, name):
        if os.path.lexists(word):
            return f"'{word}' names an entry of the working folder, which an installer would read as a local package"
    return None


def installed_version(spec):
    try:
        return importlib.metadata.version(package_name(spec))
    except importlib.metadata.PackageNotFoundError:
        return None


def program_uv():
    """The uv the program runs, named by its full path in TOVALIN_UV; None when it is not there."""
    uv = os.environ.get("TOVALIN_UV", "")
    if os.path.isabs(uv) and os.path.isfile(uv) and os.access(uv, os.X_OK):
        return uv
    return None


def absolute_path_entries():
    """PATH with its empty and relative entries left out: those name the working folder."""
    return os.pathsep.join(d for d in os.environ.get("PATH", "").split(os.pathsep) if os.path.isabs(d))


def main(argv=None):
    parser = argparse.ArgumentParser(description=__doc__)
    parser.add_argument("--check", action="store_true", help="only report what is installed")
    parser.add_argument("--timeout", type=int, default=300)
    parser.add_argument("requirements", nargs="+")
    args = parser.parse_args(argv)

    specs = [s.strip() for s in args.requirements]
    bad = [(s, refusal(s)) for s in specs]
    bad = [(s, why) for s, why in bad if why]
    if bad:
        for spec, why in bad:
            print(f"error: refused '{spec}': {why}", file=sys.stderr)
        return 2
    if args.check:
        for spec in specs:
            version = installed_version(spec)
            print(f"{package_name(spec)}: {version or 'not installed'}")
        return 0

    uv = program_uv()
    if uv:
        command = [uv, "pip", "install", "--python", sys.executable, *specs]
    else:
        command = [sys.executable, "-m", "pip", "install", *specs]
    # The install runs in an empty folder of its own: a requirement never meets a file of the caller's
    # folder, and `python -m pip` imports nothing from there.
    work = tempfile.mkdtemp(prefix="pip-install-")
    env = dict(os.environ, PATH=absolute_path_entries())
    try:
        done = subprocess.run(command, capture_output=True, text=True, timeout=args.timeout, cwd=work, env=env)
    except subprocess.TimeoutExpired:
        print(f"error: install did not finish within {args.timeout} seconds", file=sys.stderr)
        return 1
    finally:
        shutil.rmtree(work, ignore_errors=True)
    sys.stdout.write(done.stdout)
    sys.stderr.write(done.stderr)
    if done.returncode != 0:
        print(f"error: install failed with status {done.returncode}", file=sys.stderr)
        return done.returncode
    for spec in specs:
        print(f"installed {package_name(spec)} {installed_version(spec) or '(version unknown)'}")
    return 0


if __name__ == "__main__":
    sys.exit(main())
