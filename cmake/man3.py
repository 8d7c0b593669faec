#!/usr/bin/env python3
# SPDX-License-Identifier: MIT
"""Manual pages of section 3 from Doxygen's XML of kavro_client.h.

One page per function of the header (NAME, SYNOPSIS, DESCRIPTION,
PARAMETERS, RETURN VALUE, SEE ALSO: the functions of its group and
libkavroclient(3)), and libkavroclient(3), the main page: the order of use,
results, threads, ownership, and every function by group. Doxygen's own man
output names pages after groups and fields ("log", "name", "value"), which
other packages' pages already are; these pages carry the functions' names.

Usage: man3.py XML_DIR OUT_DIR VERSION
Writes OUT_DIR/NAME.3.gz (gzip without name or time: the same bytes for the
same input).
"""
import gzip
import os
import re
import sys
import xml.etree.ElementTree as ET

DATE = "2026-12-19"


def esc(text):
    """Escapes a text for roff: backslashes, and a dot or quote at a line start."""
    text = text.replace("\\", "\\e")
    text = text.replace("-", "\\-")
    return text


def fix_lines(roff):
    out = []
    fill = True
    for line in roff.split("\n"):
        if line == ".nf":
            fill = False
        elif line == ".fi":
            fill = True
        stripped = line.lstrip(" ")
        if fill and stripped != line and stripped:
            line = stripped
        if line and line[0] in ".'" and not re.match(r"^\.(PP|TP|IP|B|I|BR|IR|RS|RE|nf|fi|EX|EE|SH|SS|TH|in|sp|br) ?", line):
            line = "\\&" + line
        out.append(line)
    # No two paragraph breaks in a row, no blank lines (roff reads them as space).
    text = "\n".join(l for l in out if l != "")
    text = re.sub(r"(\n\.PP)+(\n\.(PP|TP|IP|SH|SS))", r"\2", text)
    return text


class Renderer:
    """Doxygen description markup to roff."""

    def inline(self, node):
        parts = []
        if node.text:
            parts.append(esc(node.text))
        for child in node:
            parts.append(self.element(child))
            if child.tail:
                parts.append(esc(child.tail))
        return "".join(parts)

    def element(self, node):
        tag = node.tag
        if tag in ("computeroutput", "bold"):
            return "\\fB" + self.inline(node) + "\\fR"
        if tag == "emphasis":
            return "\\fI" + self.inline(node) + "\\fR"
        if tag == "ref":
            text = "".join(node.itertext())
            name = text.rstrip("()")
            if text.endswith("()"):
                return "\\fB" + esc(name) + "\\fR(3)"
            return "\\fB" + esc(text) + "\\fR"
        if tag == "ulink":
            return esc("".join(node.itertext()))
        if tag == "sp":
            return " "
        if tag == "linebreak":
            return "\n.br\n"
        if tag == "para":
            return self.para(node)
        if tag in ("itemizedlist", "orderedlist"):
            items = []
            for i, item in enumerate(node.findall("listitem"), 1):
                mark = "\\(bu" if tag == "itemizedlist" else "%d." % i
                items.append("\n.IP %s 4\n" % mark + self.blocks(item))
            return "".join(items) + "\n.PP\n"
        if tag == "programlisting":
            lines = []
            for codeline in node.findall("codeline"):
                lines.append(self.code(codeline))
            return "\n.PP\n.RS 4\n.nf\n" + "\n".join(lines) + "\n.fi\n.RE\n.PP\n"
        if tag == "verbatim":
            return "\n.PP\n.RS 4\n.nf\n" + esc(node.text or "") + "\n.fi\n.RE\n.PP\n"
        if tag == "table":
            # A row as a tagged paragraph: the first cell, then the others
            # (the header row names them).
            rows = node.findall("row")
            heads = []
            out = []
            for row in rows:
                cells = [re.sub(r"\s+", " ", self.inline_blocks(e)).strip() for e in row.findall("entry")]
                if row.findall("entry") and row.find("entry").get("thead") == "yes":
                    heads = cells
                    continue
                rest = []
                for i, cell in enumerate(cells[1:], 1):
                    label = heads[i] + ": " if i < len(heads) and heads[i] else ""
                    rest.append(label + cell)
                out.append("\n.TP\n\\fB%s\\fR\n%s\n" % (cells[0] if cells else "", "; ".join(rest)))
            return "".join(out) + "\n.PP\n"
        if tag in ("parameterlist", "simplesect"):
            return ""  # taken out into their own sections
        if tag == "anchor":
            return ""
        if tag == "heading" or tag == "title":
            return "\n.PP\n\\fB" + self.inline(node) + "\\fR\n.PP\n"
        return self.inline(node)

    def code(self, codeline):
        parts = []
        for node in codeline.iter():
            if node is codeline:
                continue
            if node.tag == "sp":
                parts.append(" ")
            elif node.text and node.tag != "highlight":
                parts.append(node.text)
            elif node.tag == "highlight" and node.text:
                parts.append(node.text)
            if node.tail and node.tag != "highlight":
                parts.append(node.tail)
        line = "".join(parts)
        line = esc(line)
        if line.startswith(".") or line.startswith("'"):
            line = "\\&" + line
        return line

    def inline_blocks(self, node):
        return " ".join(self.inline(p).strip() for p in node.findall("para")) or self.inline(node)

    def para(self, node):
        return self.inline(node).strip() + "\n.PP\n"

    def blocks(self, node):
        return "".join(self.element(child) if child.tag != "para" else self.para(child) for child in node)


def flatten(node):
    return re.sub(r"\s+", " ", "".join(node.itertext())).strip() if node is not None else ""


class Function:
    def __init__(self, member, group):
        self.member = member
        self.group = group
        self.name = member.findtext("name")
        self.type = flatten(member.find("type"))
        self.args = flatten(member.find("argsstring"))
        self.brief = member.find("briefdescription")
        self.detail = member.find("detaileddescription")


def page(name, section_title, body):
    header = ('.\\" SPDX-License-Identifier: MIT\n'
              '.\\" Made from the reference of kavro_client.h by cmake/man3.py.\n'
              '.TH %s 3 %s "libkavroclient %s" "libkavroclient manual"\n' % (name, DATE, VERSION))
    return header + fix_lines(body) + "\n"


def function_page(fn, siblings, r):
    out = [".SH NAME\n", "%s \\- %s\n" % (esc(fn.name), r.inline(fn.brief.find("para")).strip().rstrip(".")
                                           if fn.brief.find("para") is not None else esc(fn.name))]
    out.append(".SH SYNOPSIS\n.nf\n.B #include <kavro_client.h>\n.PP\n")
    out.append("%s \\fB%s\\fR%s;\n.fi\n" % (esc(fn.type), esc(fn.name), esc(fn.args)))
    out.append(".PP\nLink with \\fI\\-lkavroclient\\fR (pkg\\-config: \\fIkavroclient\\fR).\n")
    out.append(".SH DESCRIPTION\n")
    out.append(r.blocks(fn.brief))
    out.append(r.blocks(fn.detail))
    params = fn.detail.findall(".//parameterlist[@kind='param']/parameteritem")
    if params:
        out.append(".SH PARAMETERS\n")
        for item in params:
            names = ", ".join(flatten(n) for n in item.findall("parameternamelist/parametername"))
            out.append(".TP\n.I %s\n%s" % (esc(names), r.blocks(item.find("parameterdescription"))))
    returns = fn.detail.findall(".//simplesect[@kind='return']")
    retvals = fn.detail.findall(".//parameterlist[@kind='retval']/parameteritem")
    if returns or retvals:
        out.append(".SH RETURN VALUE\n")
        for ret in returns:
            out.append(r.blocks(ret))
        for item in retvals:
            names = ", ".join(flatten(n) for n in item.findall("parameternamelist/parametername"))
            out.append(".TP\n.B %s\n%s" % (esc(names), r.blocks(item.find("parameterdescription"))))
    for kind, title in (("note", "NOTES"), ("warning", "NOTES"), ("attention", "NOTES")):
        for sect in fn.detail.findall(".//simplesect[@kind='%s']" % kind):
            out.append(".SH %s\n%s" % (title, r.blocks(sect)))
    see = ["libkavroclient(3)"] + ["%s(3)" % s for s in siblings if s != fn.name]
    out.append(".SH SEE ALSO\n" + ",\n".join(".BR %s (3)" % esc(s[:-3]) for s in see) + "\n")
    return page(fn.name, "", "".join(out))


def main_page(xml_dir, groups, r):
    index = ET.parse(os.path.join(xml_dir, "indexpage.xml")).getroot().find("compounddef")
    out = [".SH NAME\n", "libkavroclient \\- client library for devices that report sensor data through the agent\n",
           ".SH SYNOPSIS\n.nf\n.B #include <kavro_client.h>\n.fi\n.PP\n",
           "Link with \\fI\\-lkavroclient\\fR: \\fBcc device.c $(pkg\\-config \\-\\-cflags \\-\\-libs kavroclient)\\fR\n",
           ".SH DESCRIPTION\n"]
    detail = index.find("detaileddescription")
    for node in detail:
        out.append(render_section(node, r, 0))
    out.append(".SH FUNCTIONS\n")
    for title, functions in groups:
        out.append(".SS %s\n" % esc(title))
        for fn in functions:
            brief = r.inline(fn.brief.find("para")).strip() if fn.brief.find("para") is not None else ""
            out.append(".TP\n.BR %s (3)\n%s\n" % (esc(fn.name), brief))
    return page("libkavroclient", "", "".join(out))


def render_section(node, r, depth):
    if node.tag in ("sect1", "sect2", "sect3"):
        title = flatten(node.find("title"))
        head = ".SH %s\n" % esc(title.upper()) if node.tag == "sect1" else ".SS %s\n" % esc(title)
        body = "".join(render_section(child, r, depth + 1) for child in node if child.tag != "title")
        return head + body
    if node.tag == "para":
        return r.para(node)
    return r.element(node)


def main():
    global VERSION
    xml_dir, out_dir, VERSION = sys.argv[1:4]
    r = Renderer()
    os.makedirs(out_dir, exist_ok=True)
    for old in os.listdir(out_dir):
        if old.endswith(".3.gz"):
            os.remove(os.path.join(out_dir, old))
    index = ET.parse(os.path.join(xml_dir, "index.xml")).getroot()
    groups = []
    seen = set()
    for compound in index.findall("compound[@kind='group']"):
        root = ET.parse(os.path.join(xml_dir, compound.get("refid") + ".xml")).getroot().find("compounddef")
        title = root.findtext("title")
        functions = [Function(m, title) for m in root.iter("memberdef") if m.get("kind") == "function"]
        if functions:
            groups.append((title, functions))
            seen.update(f.name for f in functions)
    # Functions of the header outside every group.
    header = ET.parse(os.path.join(xml_dir, "kavro__client_8h.xml")).getroot().find("compounddef")
    loose = [Function(m, None) for m in header.iter("memberdef")
             if m.get("kind") == "function" and m.findtext("name") not in seen]
    if loose:
        groups.append(("Other functions", loose))
    pages = {"libkavroclient": main_page(xml_dir, groups, r)}
    for title, functions in groups:
        names = [f.name for f in functions]
        for fn in functions:
            pages[fn.name] = function_page(fn, names, r)
    for name, text in pages.items():
        with open(os.path.join(out_dir, name + ".3.gz"), "wb") as raw:
            with gzip.GzipFile(filename="", mode="wb", fileobj=raw, compresslevel=9, mtime=0) as gz:
                gz.write(text.encode("utf-8"))
    print("%d manual pages in %s" % (len(pages), out_dir))


if __name__ == "__main__":
    main()
