"""Install package requirements into this interpreter's environment with uv (pip as fallback)."""
import argparse
import importlib.metadata
import re
import shutil
import subprocess
import sys

REQUIREMENT = re.compile(
    r"^[A-Za-z0-9][A-Za-z0-9._-]*(\[[A-Za-z0-9_,.-]+\])?(\s*(==|>=|<=|~=|!=|>|<)\s*[A-Za-z0-9.*+!_-]+)*$")


def package_name(spec):
    return re.split(r"[\[<>=!~\s]", spec, maxsplit=1)[0]


def installed_version(spec):
    try:
        return importlib.metadata.version(package_name(spec))
    except importlib.metadata.PackageNotFoundError:
        return None


def main(argv=None):
    parser = argparse.ArgumentParser(description=__doc__)
    parser.add_argument("--check", action="store_true", help="only report what is installed")
    parser.add_argument("--timeout", type=int, default=300)
    parser.add_argument("requirements", nargs="+")
    args = parser.parse_args(argv)

    specs = [s.strip() for s in args.requirements]
    bad = [s for s in specs if not REQUIREMENT.match(s)]
    if bad:
        print(f"error: not a package requirement (names and versions only): {', '.join(bad)}", file=sys.stderr)
        return 2
    if args.check:
        for spec in specs:
            version = installed_version(spec)
            print(f"{package_name(spec)}: {version or 'not installed'}")
        return 0

    uv = shutil.which("uv")
    if uv:
        command = [uv, "pip", "install", "--python", sys.executable, *specs]
    else:
        command = [sys.executable, "-m", "pip", "install", *specs]
    try:
        done = subprocess.run(command, capture_output=True, text=True, timeout=args.timeout)
    except subprocess.TimeoutExpired:
        print(f"error: install did not finish within {args.timeout} seconds", file=sys.stderr)
        return 1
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
