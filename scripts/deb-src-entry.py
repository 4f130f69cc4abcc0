#!/usr/bin/env python3
"""Prints a deb-src entry for a Debian release's main component, made from
the machine's own configured 'deb' entry for it (one-line or deb822 format),
so that the sources come from the same host or mirror as the packages.

    deb-src-entry.py [--root DIR] [--suite CODENAME]

Prints nothing and exits 0 when a deb-src entry for the suite exists already.
Otherwise the first line is the file name to write under
/etc/apt/sources.list.d/, the rest its content. Exits 1 when no entry fits."""
import argparse
import glob
import os
import re
import sys


def one_line_entries(text):
    """(type, options, uri, suite, components) of each active line."""
    for line in text.splitlines():
        line = line.split("#", 1)[0].strip()
        if not line:
            continue
        m = re.match(r"^(deb|deb-src)\s+(?:\[([^\]]*)\]\s+)?(\S+)\s+(\S+)\s*(.*)$", line)
        if m:
            yield m.group(1), (m.group(2) or "").strip(), m.group(3), m.group(4), m.group(5).split()


def deb822_stanzas(text):
    """[(field, value)] of each stanza, fields in order; continuation lines kept."""
    stanza, stanzas = [], []
    for raw in text.splitlines() + [""]:
        if raw.startswith("#"):
            continue
        if not raw.strip():
            if stanza:
                stanzas.append(stanza)
            stanza = []
        elif raw[0] in " \t" and stanza:
            field, value = stanza[-1]
            stanza[-1] = (field, value + "\n" + raw)
        elif ":" in raw:
            field, value = raw.split(":", 1)
            stanza.append((field.strip(), value.strip()))
    return stanzas


def field(stanza, name):
    for f, v in stanza:
        if f.lower() == name.lower():
            return v
    return ""


def entry(root, suite):
    lists = [os.path.join(root, "etc/apt/sources.list")] + sorted(
        glob.glob(os.path.join(root, "etc/apt/sources.list.d/*.list")))
    sources = sorted(glob.glob(os.path.join(root, "etc/apt/sources.list.d/*.sources")))
    texts = {}
    for path in lists + sources:
        try:
            with open(path, encoding="utf-8") as f:
                texts[path] = f.read()
        except OSError:
            pass

    one_line, deb822 = [], []
    for path in lists:
        one_line += list(one_line_entries(texts.get(path, "")))
    for path in sources:
        for stanza in deb822_stanzas(texts.get(path, "")):
            if field(stanza, "Enabled").lower() != "no":
                deb822.append(stanza)

    def fits(kind, types, suites, components):
        return kind in types and suite in suites and "main" in components

    for kind, _, _, s, comps in one_line:
        if fits("deb-src", [kind], [s], comps):
            return None
    for stanza in deb822:
        if fits("deb-src", field(stanza, "Types").split(), field(stanza, "Suites").split(),
                field(stanza, "Components").split()):
            return None

    for kind, options, uri, s, comps in one_line:
        if fits("deb", [kind], [s], comps):
            opts = "[%s] " % options if options else ""
            return "korvel-deb-src.list", "deb-src %s%s %s main\n" % (opts, uri, suite)
    for stanza in deb822:
        if fits("deb", field(stanza, "Types").split(), field(stanza, "Suites").split(),
                field(stanza, "Components").split()):
            out = []
            for f, v in stanza:
                if f.lower() == "types":
                    v = "deb-src"
                elif f.lower() == "suites":
                    v = suite
                elif f.lower() == "components":
                    v = "main"
                out.append("%s: %s" % (f, v))
            return "korvel-deb-src.sources", "\n".join(out) + "\n"
    raise LookupError("no 'deb' entry for %s main is configured" % suite)


def release(root):
    try:
        with open(os.path.join(root, "etc/os-release"), encoding="utf-8") as f:
            for line in f:
                if line.startswith("VERSION_CODENAME="):
                    return line.split("=", 1)[1].strip().strip('"')
    except OSError:
        pass
    return "bookworm"


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--root", default="/")
    parser.add_argument("--suite")
    args = parser.parse_args()
    suite = args.suite or release(args.root)
    try:
        found = entry(args.root, suite)
    except LookupError as e:
        print("deb-src-entry.py: %s" % e, file=sys.stderr)
        return 1
    if found:
        name, text = found
        sys.stdout.write(name + "\n" + text)
    return 0


if __name__ == "__main__":
    sys.exit(main())
