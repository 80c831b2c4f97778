"""Write a new skill folder (SKILL.md, scripts/, references/) into new-skills/ of the run folder.

The skills folder itself is read-only to this script: when the run ends, the application checks each
folder under new-skills/ and installs it into the skills folder."""
import argparse
import json
import os
import re
import shutil
import sys
import tempfile

# A plain name: lower-case ASCII letters and digits in words joined by single hyphens, at most 64.
NAME = re.compile(r"^[a-z0-9]+(-[a-z0-9]+)*$")
MAX_NAME = 64
# The application refuses a skill whose description is longer: it goes into every plan.
MAX_DESCRIPTION = 1024
# ... and a SKILL.md larger than this, instructions included: it goes into every prompt of the skill's runs.
MAX_SKILL_MD_BYTES = 32 * 1024
REQUIREMENT = re.compile(r"^[A-Za-z0-9][A-Za-z0-9._-]*(\[[A-Za-z0-9_,.-]+\])?(\s*(==|>=|<=|~=|!=|>|<)\s*[A-Za-z0-9.*+!_-]+)*$")


def yaml_text(value):
    """A YAML scalar that reads back as the same text."""
    return json.dumps(value, ensure_ascii=False)


def build_skill_md(name, description, dependencies, instructions):
    lines = ["---", f"name: {name}", f"description: {yaml_text(description)}"]
    if dependencies:
        lines += ["metadata:", "  dependencies:"] + [f"    - {yaml_text(d)}" for d in dependencies]
    lines += ["---", f"# {name}", "", instructions.strip(), ""]
    return "\n".join(lines)


def main(argv=None):
    parser = argparse.ArgumentParser(description=__doc__)
    parser.add_argument("--skills-dir", default=os.environ.get("SKILLS_DIR") or "new-skills",
                        help="where the new skill folder is written (default: new-skills in the current folder)")
    parser.add_argument("--name", required=True)
    parser.add_argument("--description", required=True)
    parser.add_argument("--instructions", help="Markdown file with the instructions, or - for standard input")
    parser.add_argument("--script", action="append", default=[])
    parser.add_argument("--reference", action="append", default=[])
    parser.add_argument("--dependency", action="append", default=[])
    parser.add_argument("--force", action="store_true")
    args = parser.parse_args(argv)

    name = args.name.strip().lower().replace("_", "-")
    if not NAME.match(name) or len(name) > MAX_NAME:
        print(f"error: invalid skill name {args.name!r}: use lower-case ASCII letters and digits, words joined by "
              f"single hyphens, at most {MAX_NAME} characters", file=sys.stderr)
        return 2
    description = " ".join(args.description.split())
    if not description:
        print("error: the description must not be empty", file=sys.stderr)
        return 2
    if len(description) > MAX_DESCRIPTION:
        print(f"error: the description has {len(description)} characters; a skill's description may have at most "
              f"{MAX_DESCRIPTION} (say in one or two sentences what the skill does and when to use it; the details "
              "belong in the instructions)", file=sys.stderr)
        return 2
    bad = [d for d in args.dependency if not REQUIREMENT.match(d.strip())]
    if bad:
        print(f"error: not a package requirement: {', '.join(bad)}", file=sys.stderr)
        return 2
    for path in args.script + args.reference:
        if not os.path.isfile(path):
            print(f"error: file not found: {path}", file=sys.stderr)
            return 2

    instructions = ""
    if args.instructions == "-":
        instructions = sys.stdin.read()
    elif args.instructions:
        with open(args.instructions, encoding="utf-8") as f:
            instructions = f.read()
    if not instructions.strip():
        instructions = description

    deps = sorted({d.strip() for d in args.dependency})
    skill_md = build_skill_md(name, description, deps, instructions)
    size = len(skill_md.encode("utf-8"))
    if size > MAX_SKILL_MD_BYTES:
        print(f"error: SKILL.md would be {size} bytes; a skill's SKILL.md may have at most {MAX_SKILL_MD_BYTES} "
              "(32 KiB), its instructions included: keep the instructions short and put long material in "
              "--reference files or scripts", file=sys.stderr)
        return 2

    skills_dir = os.path.abspath(args.skills_dir)
    os.makedirs(skills_dir, exist_ok=True)
    target = os.path.join(skills_dir, name)
    if os.path.exists(target) and not args.force:
        print(f"error: a skill named {name!r} already exists (use --force to replace it)", file=sys.stderr)
        return 1

    # Build beside the target and move into place, so a failure never leaves half a skill behind.
    staging = tempfile.mkdtemp(prefix=f".{name}-", dir=skills_dir)
    try:
        with open(os.path.join(staging, "SKILL.md"), "w", encoding="utf-8") as f:
            f.write(skill_md)
        for folder, files in (("scripts", args.script), ("references", args.reference)):
            if files:
                os.makedirs(os.path.join(staging, folder))
                for path in files:
                    shutil.copy2(path, os.path.join(staging, folder, os.path.basename(path)))
        if os.path.exists(target):
            shutil.rmtree(target)
        os.replace(staging, target)
    except Exception as e:
        shutil.rmtree(staging, ignore_errors=True)
        print(f"error: {type(e).__name__}: {e}", file=sys.stderr)
        return 1
    print(f"created skill {name} at {target}")
    return 0


if __name__ == "__main__":
    sys.exit(main())
