"""Read-only folder analysis: tree, find, du, dupes."""
import argparse
import fnmatch
import hashlib
import os
import sys
import time
from collections import defaultdict

UNITS = {"": 1, "K": 1024, "M": 1024 ** 2, "G": 1024 ** 3}


def parse_size(text):
    text = text.strip().upper().rstrip("B")
    unit = text[-1] if text and text[-1] in UNITS else ""
    return int(float(text[:-1] if unit else text) * UNITS[unit])


def parse_age(text):
    text = text.strip().lower()
    factor = {"d": 86400, "h": 3600}.get(text[-1])
    if factor is None:
        raise ValueError(f"age {text!r}: use a number with d or h")
    return float(text[:-1]) * factor


def human(n):
    for unit in ("B", "K", "M", "G"):
        if n < 1024 or unit == "G":
            return f"{n:.0f}{unit}" if unit == "B" else f"{n:.1f}{unit}"
        n /= 1024
    return f"{n}G"


def walk(root, hidden):
    """Files under root, never following links into other folders."""
    for folder, dirs, files in os.walk(root, followlinks=False):
        if not hidden:
            dirs[:] = [d for d in dirs if not d.startswith(".")]
        dirs.sort()
        for name in sorted(files):
            if hidden or not name.startswith("."):
                yield os.path.join(folder, name)


def tree(root, depth, hidden, prefix="", level=0):
    lines = []
    try:
        entries = sorted(os.scandir(root), key=lambda e: (not e.is_dir(follow_symlinks=False), e.name))
    except OSError as e:
        return [f"{prefix}[unreadable: {e.strerror}]"]
    for entry in entries:
        if not hidden and entry.name.startswith("."):
            continue
        if entry.is_symlink():
            lines.append(f"{prefix}{entry.name} -> {os.readlink(entry.path)}")
        elif entry.is_dir():
            lines.append(f"{prefix}{entry.name}/")
            if level + 1 < depth:
                lines.extend(tree(entry.path, depth, hidden, prefix + "  ", level + 1))
        else:
            lines.append(f"{prefix}{entry.name}")
    return lines


def file_size(path):
    try:
        return os.lstat(path).st_size
    except OSError:
        return 0


def main(argv=None):
    parser = argparse.ArgumentParser(description=__doc__)
    sub = parser.add_subparsers(dest="command", required=True)
    for name in ("tree", "find", "du", "dupes"):
        p = sub.add_parser(name)
        p.add_argument("root")
        p.add_argument("--hidden", action="store_true")
        if name == "tree":
            p.add_argument("--depth", type=int, default=2)
        if name == "find":
            p.add_argument("--name", default="*")
            p.add_argument("--min-size")
            p.add_argument("--newer-than")
        if name == "du":
            p.add_argument("--top", type=int, default=10)
        if name == "dupes":
            p.add_argument("--min-size", default="1")
    args = parser.parse_args(argv)
    if not os.path.isdir(args.root):
        print(f"error: not a folder: {args.root}", file=sys.stderr)
        return 1
    try:
        if args.command == "tree":
            print(os.path.abspath(args.root) + "/")
            print("\n".join(tree(args.root, args.depth, args.hidden, "  ")))
        elif args.command == "find":
            min_size = parse_size(args.min_size) if args.min_size else 0
            cutoff = time.time() - parse_age(args.newer_than) if args.newer_than else None
            for path in walk(args.root, args.hidden):
                st = os.lstat(path)
                if not fnmatch.fnmatch(os.path.basename(path), args.name) or st.st_size < min_size:
                    continue
                if cutoff is not None and st.st_mtime < cutoff:
                    continue
                print(f"{human(st.st_size):>8}  {os.path.relpath(path, args.root)}")
        elif args.command == "du":
            totals = defaultdict(int)
            for path in walk(args.root, args.hidden):
                top = os.path.relpath(path, args.root).split(os.sep, 1)[0]
                totals[top] += file_size(path)
            for name, size in sorted(totals.items(), key=lambda kv: (-kv[1], kv[0]))[: args.top]:
                print(f"{human(size):>8}  {name}")
        else:
            min_size = parse_size(args.min_size)
            by_size = defaultdict(list)
            for path in walk(args.root, args.hidden):
                if not os.path.islink(path) and file_size(path) >= min_size:
                    by_size[file_size(path)].append(path)
            groups = defaultdict(list)
            for size, paths in by_size.items():
                if len(paths) < 2:
                    continue
                for path in paths:
                    digest = hashlib.sha256()
                    with open(path, "rb") as f:
                        for block in iter(lambda: f.read(1 << 20), b""):
                            digest.update(block)
                    groups[(size, digest.hexdigest())].append(path)
            found = [(k, v) for k, v in groups.items() if len(v) > 1]
            for (size, _), paths in sorted(found, key=lambda kv: -kv[0][0]):
                print(f"{human(size)} x {len(paths)}:")
                for path in paths:
                    print(f"  {os.path.relpath(path, args.root)}")
            if not found:
                print("no duplicates")
        return 0
    except ValueError as e:
        print(f"error: {e}", file=sys.stderr)
        return 1


if __name__ == "__main__":
    sys.exit(main())
