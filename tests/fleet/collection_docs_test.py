#!/usr/bin/env python3
"""What the collection's tarball gives its readers, once installed: the
operator's guide (docs/guide.md) among its members, the README linking to
it, and every relative link of every Markdown file of the installed
collection resolving to a file inside it (an anchor, to a heading of that
file). Installs the tarball offline, as an operator would.

    collection_docs_test.py TARBALL
"""
import os
import re
import subprocess
import sys
import tarfile
import tempfile

GUIDE = "docs/guide.md"
# [text](target), the target up to a blank or the closing parenthesis.
LINK = re.compile(r"\[[^\]]*\]\(([^)\s]+)(?:\s+\"[^\"]*\")?\)")


def slug(heading):
    """A heading's anchor as GitHub and Galaxy make it."""
    text = re.sub(r"[^\w\- ]", "", heading.strip().lower())
    return text.replace(" ", "-")


def anchors(path):
    with open(path, encoding="utf-8") as f:
        text = re.sub(r"^```.*?^```", "", f.read(), flags=re.M | re.S)
    return {slug(m.group(1)) for m in re.finditer(r"^#+\s+(.*)$", text, re.M)}


def links(path):
    with open(path, encoding="utf-8") as f:
        text = re.sub(r"^```.*?^```", "", f.read(), flags=re.M | re.S)
    text = re.sub(r"`[^`\n]*`", "", text)
    return [m.group(1) for m in LINK.finditer(text)]


def main():
    tarball = sys.argv[1]
    bad = []
    with tarfile.open(tarball) as t:
        if GUIDE not in t.getnames():
            bad.append(f"the tarball holds no {GUIDE}")
    with tempfile.TemporaryDirectory() as scratch:
        run = subprocess.run(["ansible-galaxy", "collection", "install", "--offline", "-p", scratch, tarball],
                             capture_output=True, text=True)
        if run.returncode:
            print(f"ansible-galaxy did not install {tarball}: {run.stdout}{run.stderr}")
            return 1
        root = os.path.realpath(os.path.join(scratch, "ansible_collections", "turbomode", "fleet"))
        pages = sorted(os.path.relpath(os.path.join(d, f), root)
                       for d, _, files in os.walk(root) for f in files if f.endswith(".md"))
        readme_targets = set()
        for page in pages:
            for target in links(os.path.join(root, page)):
                if re.match(r"^[a-z][a-z0-9+.-]*:", target, re.I):
                    continue  # a URL: not the tarball's to hold
                path, _, anchor = target.partition("#")
                resolved = os.path.realpath(os.path.join(root, os.path.dirname(page), path)) if path \
                    else os.path.join(root, page)
                if page == "README.md":
                    readme_targets.add(os.path.relpath(resolved, root))
                if os.path.commonpath([resolved, root]) != root:
                    bad.append(f"{page}: {target} leads out of the collection")
                elif not os.path.exists(resolved):
                    bad.append(f"{page}: {target}: no such file in the installed collection")
                elif anchor and (not resolved.endswith(".md") or anchor not in anchors(resolved)):
                    bad.append(f"{page}: {target}: no heading #{anchor} there")
        if GUIDE not in readme_targets:
            bad.append(f"README.md links to no {GUIDE} (it links to {sorted(readme_targets)})")
    print("\n".join(bad))
    return 1 if bad else 0


if __name__ == "__main__":
    sys.exit(main())
