#!/usr/bin/env python3
"""Writes the manual pages of Skiff from the headers' own comments.

    man-pages.py OUTDIR --version V [--header GROUP=PATH ...] [--tool MD]

For every header: one section-3 page per exported function (the comment
directly above its declaration is its description) and an overview page
named after the header (skiff(3), skiff_uv(3), ...) that holds the rest
of the header: its opening comment, and each section's comments, types
and constants.  A C++ header (.hpp) gives one page per documented class
or function at namespace level instead, named with its namespace
(skiff::AsioHost(3)).  --tool turns the command's Markdown page into
skiff(1).  Pages go to OUTDIR/GROUP/man3/ (OUTDIR/tool/man1/ for the
tool), so that the build can install each group with its own package.
Standard library only: nothing is downloaded.
"""

import argparse
import os
import re
import sys
import textwrap
import time

# The date on each page: that of SOURCE_DATE_EPOCH when it is set (for
# reproducible packages), otherwise none; the version is on every page.
DATE = (time.strftime("%Y-%m-%d", time.gmtime(int(os.environ["SOURCE_DATE_EPOCH"])))
        if os.environ.get("SOURCE_DATE_EPOCH", "").isdigit() else "")


# --------------------------------------------------------------------
# roff helpers
# --------------------------------------------------------------------

def esc(text):
    """Escapes running text for roff."""
    text = text.replace("\\", "\\e")
    text = text.replace("-", "\\-")
    # A line that starts with . or ' would be a request.
    return re.sub(r"^([.'])", r"\\&\1", text, flags=re.M)


def pre(lines):
    """A block shown as it is (no filling, no adjusting)."""
    out = [".PP", ".nf", ".RS 4"]
    out += [esc(line) if line.strip() else "" for line in lines]
    out += [".RE", ".fi"]
    return out


def header_line(name, section, version, source):
    return '.TH "%s" "%s" "%s" "Skiff %s" "%s"' % (
        name, section, DATE, version, source)


# --------------------------------------------------------------------
# Comment text to roff: paragraphs, lists, and indented or tabular
# lines kept as they are.
# --------------------------------------------------------------------

def comment_lines(raw):
    """The text lines of a /* */ or // comment block, markers removed."""
    lines = []
    for line in raw:
        s = line.rstrip()
        s = re.sub(r"^\s*/\*+ ?", "", s) if s.lstrip().startswith("/*") else s
        s = re.sub(r"\s*\*+/\s*$", "", s)
        if s.lstrip().startswith("//"):
            s = re.sub(r"^\s*// ?", "", s)
        elif s.lstrip().startswith("*"):
            s = re.sub(r"^\s*\* ?", "", s)
        lines.append(s)
    while lines and not lines[0].strip():
        lines.pop(0)
    while lines and not lines[-1].strip():
        lines.pop()
    return lines


def text_to_roff(lines):
    """Paragraphs are filled; '- ' items become a list; lines indented by
    three or more spaces (examples, tables) are shown as they are."""
    out = []
    para = []
    block = []
    item = None

    def flush_para():
        nonlocal para
        if para:
            out.append(".PP")
            out.append(esc(" ".join(para)))
            para = []

    def flush_item():
        nonlocal item
        if item is not None:
            out.append('.IP "\\(bu" 3')
            out.append(esc(" ".join(item)))
            item = None

    def flush_block():
        nonlocal block
        if block:
            while block and not block[-1].strip():
                block.pop()
            out.extend(pre(textwrap.dedent("\n".join(block)).split("\n")))
            block = []

    for line in lines:
        stripped = line.strip()
        indent = len(line) - len(line.lstrip())
        if not stripped:
            if block:
                block.append("")
                continue
            flush_para()
            flush_item()
            continue
        if re.match(r"^\s*- ", line) and not block:
            flush_para()
            flush_item()
            item = [stripped[2:]]
            continue
        if item is not None and indent >= 2 and not block:
            item.append(stripped)
            continue
        if indent >= 3 and item is None:
            flush_para()
            block.append(line)
            continue
        flush_block()
        flush_item()
        para.append(stripped)
    flush_para()
    flush_item()
    flush_block()
    return out


def first_sentence(lines):
    """The first sentence of a comment's first paragraph (to a full stop
    outside parentheses), as the page's one-line summary; a leading
    "Extension beyond the base API:" is left out."""
    para = []
    for l in lines:
        if not l.strip():
            break
        para.append(l.strip())
    text = " ".join(para)
    text = re.sub(r"^Extension beyond the base API:\s*", "", text)
    depth = 0
    end = len(text)
    for k, ch in enumerate(text):
        depth += (ch == "(") - (ch == ")")
        if ch == "." and depth == 0 and (k + 1 == len(text) or text[k + 1] == " "):
            end = k
            break
    s = text[:end].strip().rstrip(":")
    return s[0].lower() + s[1:] if s and not s[:2].isupper() else s


# --------------------------------------------------------------------
# C headers
# --------------------------------------------------------------------

SECTION_RULE = re.compile(r"^/\* -{10,} \*/$")
EXTERN = re.compile(r"^([A-Z][A-Z_]*_EXTERN)\s")
# Preprocessor lines that are the header's plumbing, not its interface.
PLUMBING = re.compile(r"^\s*#\s*(if|ifdef|ifndef|elif|else|endif|include|undef)\b"
                      r"|^\s*#\s*define\s+(\w+_H|\w+_HPP|\w+_EXTERN|SKIFF_CALL)\b"
                      r'|^\s*extern "C" \{|^\s*\}\s*$')


def is_comment_start(line):
    return line.strip().startswith("/*")


class CHeader:
    """The parts of a C header: its opening comment, its sections (title
    and items: ("text", lines), ("code", lines), ("func", name)), and the
    exported functions, each with the comment directly above it."""

    def __init__(self, path):
        self.path = path
        self.name = os.path.basename(path)
        self.base = os.path.splitext(self.name)[0]
        with open(path, encoding="utf-8") as f:
            lines = f.read().split("\n")
        self.intro = []
        self.functions = []   # dicts: name, decl, doc, section, macro
        self.sections = [{"title": None, "items": []}]
        # The opening comment.
        i = 0
        if lines and is_comment_start(lines[0]):
            while "*/" not in lines[i]:
                i += 1
            self.intro = comment_lines(lines[:i + 1])
            i += 1
        # Sections, each split into chunks at blank lines.
        chunk = []
        while i < len(lines):
            s = lines[i].strip()
            if SECTION_RULE.match(s) and i + 2 < len(lines) and \
                    SECTION_RULE.match(lines[i + 2].strip()):
                self.chunk(chunk)
                chunk = []
                title = comment_lines([lines[i + 1]])
                self.sections.append({"title": title[0].strip() if title else "",
                                      "items": []})
                i += 3
                continue
            if not s and not self.inside_comment(chunk):
                self.chunk(chunk)
                chunk = []
            else:
                chunk.append(lines[i])
            i += 1
        self.chunk(chunk)

    @staticmethod
    def inside_comment(chunk):
        text = "\n".join(chunk)
        return text.rfind("/*") > text.rfind("*/")

    def chunk(self, lines):
        lines = [l for l in lines if not PLUMBING.match(l)]
        if not any(l.strip() for l in lines):
            return
        section = self.sections[-1]
        # Split into comments and code runs.
        parts = []
        i = 0
        while i < len(lines):
            if is_comment_start(lines[i]):
                start = i
                while "*/" not in lines[i]:
                    i += 1
                parts.append(("comment", lines[start:i + 1]))
            elif EXTERN.match(lines[i].strip()):
                start = i
                while ";" not in lines[i]:
                    i += 1
                parts.append(("decl", lines[start:i + 1]))
            else:
                start = i
                depth = 0
                while i < len(lines):
                    depth += lines[i].count("{") - lines[i].count("}")
                    if depth == 0 and i + 1 < len(lines) and (
                            is_comment_start(lines[i + 1]) or EXTERN.match(lines[i + 1].strip())):
                        break
                    i += 1
                parts.append(("code", lines[start:i + 1]))
            i += 1
        if any(kind == "decl" for kind, _ in parts):
            group = None
            for k, (kind, body) in enumerate(parts):
                if kind != "decl":
                    continue
                text = " ".join(x.strip() for x in body)
                name = re.search(r"(\w+)\s*\(", text).group(1)
                doc = None
                if k > 0 and parts[k - 1][0] == "comment":
                    doc = comment_lines(parts[k - 1][1])
                    group = name
                elif k == 0:
                    group = None
                self.functions.append({"name": name, "decl": body, "doc": doc,
                                       "below": None if doc else group,
                                       "section": section["title"],
                                       "macro": EXTERN.match(body[0].strip()).group(1)})
                section["items"].append(("func", name))
            return
        # A chunk of types and constants: a leading comment is its text,
        # the rest is shown as it is.
        if parts and parts[0][0] == "comment":
            section["items"].append(("text", comment_lines(parts[0][1])))
            parts = parts[1:]
        code = [l for _, body in parts for l in body]
        if code:
            section["items"].append(("code", code))


def format_decl(decl, macro, width=78):
    """A declaration on one line, or its parameters wrapped under the
    opening parenthesis; without the export and calling-convention
    macros."""
    text = " ".join(x.strip() for x in decl)
    if macro:
        text = re.sub(r"^%s\s+" % macro, "", text)
    text = re.sub(r"\s*\bSKIFF_CALL\s+", " ", text)
    text = re.sub(r"\(\s+", "(", text)
    text = re.sub(r"\*\s+(?=\w+\()", "*", text)
    text = re.sub(r"\s+", " ", text).strip()
    if len(text) <= width:
        return [text]
    open_at = text.index("(")
    head, params = text[:open_at + 1], text[open_at + 1:]
    pieces = [p.strip() for p in params.split(",")]
    indent = " " * len(head) if len(head) < 40 else "    "
    lines = [head] if len(head) >= 40 else []
    current = head if len(head) < 40 else indent
    for k, piece in enumerate(pieces):
        piece += "," if k < len(pieces) - 1 else ""
        sep = "" if current.endswith("(") or current == indent else " "
        if len(current) + len(sep) + len(piece) > width and current.strip() not in ("", head):
            lines.append(current)
            current = indent + piece
        else:
            current += sep + piece
    lines.append(current)
    return lines


def c_function_page(header, fn, version, siblings):
    name = fn["name"]
    out = [header_line(name, "3", version, "Skiff manual")]
    out.append(".SH NAME")
    if fn["doc"]:
        summary = first_sentence(fn["doc"])
    else:
        summary = (fn["section"] or header.base).rstrip(".")
        summary = summary[0].lower() + summary[1:]
    out.append(esc("%s - %s" % (name, summary)))
    out.append(".SH SYNOPSIS")
    out.append(".nf")
    out.append(esc("#include <%s>" % header.name))
    out.append("")
    for line in format_decl(fn["decl"], fn["macro"]):
        out.append("\\fB" + esc(line) + "\\fR")
    out.append(".fi")
    out.append(".SH DESCRIPTION")
    if fn["doc"]:
        out.extend(text_to_roff(fn["doc"]))
    elif fn["below"]:
        below = next(f for f in header.functions if f["name"] == fn["below"])
        out.append(".PP")
        out.append(esc("%s declares %s without a comment of its own, directly "
                       "below %s, whose comment reads:" % (header.name, name, below["name"])))
        out.append(".RS 4")
        out.extend(text_to_roff(below["doc"]))
        out.append(".RE")
    else:
        out.append(".PP")
        out.append(esc("%s declares %s without a comment of its own, in its "
                       "section \"%s\"; the other functions of that section are "
                       "listed below." % (header.name, name, fn["section"] or header.base)))
    out.append(".PP")
    out.append(esc("The rules that hold for every function (one thread, who owns "
                   "what, calls from inside the library's callbacks) are in "))
    out.append(".BR %s (3)." % header.base)
    see = [header.base]
    mentioned = set(re.findall(r"\b(Skiff\w*_[A-Z]\w+)\b", " ".join(fn["doc"] or [])))
    for other in siblings + sorted(mentioned):
        if other != name and other not in see:
            see.append(other)
    out.append(".SH SEE ALSO")
    out.append(",\n".join(".BR %s (3)" % esc(s) for s in see))
    return "\n".join(out) + "\n"


def c_overview_page(header, version, what, usage):
    out = [header_line(header.base, "3", version, "Skiff manual")]
    intro = list(header.intro)
    summary = what
    if intro and re.match(r"^%s\s+-\s+" % re.escape(header.name), intro[0]):
        summary = re.sub(r"^%s\s+-\s+" % re.escape(header.name), "", intro[0]).rstrip(".")
        intro = intro[1:]
        # The rest of the first sentence may run on over several lines.
        while intro and intro[0].strip() and not summary.endswith("."):
            summary += " " + intro.pop(0).strip()
        summary = summary.rstrip(".")
    out.append(".SH NAME")
    out.append(esc("%s - %s" % (header.base, summary)))
    out.append(".SH SYNOPSIS")
    out.append(".nf")
    out.append(esc("#include <%s>" % header.name))
    out.append("")
    out.append(esc(usage))
    out.append(".fi")
    out.append(".SH DESCRIPTION")
    out.extend(text_to_roff(intro))
    for sec in header.sections:
        if not sec["items"]:
            continue
        if sec["title"]:
            out.append(".SH " + esc(sec["title"].upper()))
        funcs = []
        for kind, body in sec["items"]:
            if kind == "text":
                out.extend(text_to_roff(body))
            elif kind == "code":
                out.extend(pre(textwrap.dedent("\n".join(body)).split("\n")))
            else:
                funcs.append(body)
        if funcs:
            out.append(".PP")
            out.append("Functions:")
            out.append(",\n".join(".BR %s (3)" % esc(f) for f in funcs) + ".")
    out.append(".SH SEE ALSO")
    others = [h for h in ("skiff", "skiff_uv", "skiff_event", "skiff_glib", "skiff_asio")
              if h != header.base]
    out.append(",\n".join(".BR %s (3)" % esc(o) for o in others))
    return "\n".join(out) + "\n"


# --------------------------------------------------------------------
# C++ headers: documented classes and functions at namespace level.
# --------------------------------------------------------------------

def cpp_entities(path):
    """(namespace-qualified name, kind, doc lines, declaration lines, body
    lines) for each class or function of the header's namespace that has
    a // comment directly above it."""
    with open(path, encoding="utf-8") as f:
        lines = f.read().split("\n")
    intro = []
    i = 0
    while i < len(lines) and lines[i].startswith("//"):
        intro.append(lines[i])
        i += 1
    namespace = None
    found = []
    depth = 0
    while i < len(lines):
        line = lines[i]
        m = re.match(r"^namespace (\w+) \{", line)
        if m and depth == 0:
            namespace = m.group(1)
            depth = 1
            i += 1
            continue
        if namespace and re.match(r"^namespace detail \{", line):
            # The implementation's namespace: nothing there is documented.
            while i < len(lines) and not re.match(r"^\} // namespace detail", lines[i]):
                i += 1
            i += 1
            continue
        if namespace and depth == 1 and line.startswith("//"):
            doc = []
            while i < len(lines) and lines[i].startswith("//"):
                doc.append(lines[i])
                i += 1
            decl = []
            while i < len(lines) and not re.search(r"[{;]\s*$", lines[i]):
                decl.append(lines[i])
                i += 1
            if i < len(lines):
                decl.append(lines[i])
            text = " ".join(d.strip() for d in decl)
            cm = re.match(r"^(class|struct) (\w+)", text)
            fm = re.search(r"\b(\w+)\s*\(", text)
            if text.startswith("namespace"):
                i += 1
                continue
            if cm:
                name, kind = cm.group(2), "class"
            elif fm:
                name, kind = fm.group(1), "function"
            else:
                i += 1
                continue
            # The body, to the closing brace at namespace level.
            body = []
            if decl[-1].rstrip().endswith("{"):
                j = i + 1
                while j < len(lines) and not re.match(r"^\}", lines[j]):
                    body.append(lines[j])
                    j += 1
                i = j
            found.append(("%s::%s" % (namespace, name), kind, comment_lines(doc), decl, body))
        i += 1
    return comment_lines(intro), found


def class_members(body):
    """Public members of a class body: (doc lines, declaration lines)."""
    members = []
    public = False
    i = 0
    while i < len(body):
        s = body[i].strip()
        if s in ("public:",):
            public = True
            i += 1
            continue
        if s in ("private:", "protected:"):
            public = False
            i += 1
            continue
        if public and s.startswith("//") and re.match(r"^\s{3}//", body[i]):
            doc = []
            while i < len(body) and body[i].strip().startswith("//"):
                doc.append(body[i])
                i += 1
            decl = []
            while i < len(body):
                d = body[i]
                decl.append(d.split("{")[0].rstrip())
                if "{" in d or d.rstrip().endswith(";"):
                    break
                i += 1
            text = " ".join(x.strip() for x in decl if x.strip())
            text = re.sub(r"\)\s*:\s*\w+_\(.*$", ")", text)
            text = re.sub(r"\s*/\*.*?\*/", "", text)
            decl = format_decl([text], "") if text else []
            members.append((comment_lines(doc), decl))
        i += 1
    return members


def cpp_page(header_name, base, entity, version, all_names):
    name, kind, doc, decl, body = entity
    decl = [d.replace("detail::net::", "boost::asio::") for d in decl]
    body = [b.replace("detail::net::", "boost::asio::") for b in body]
    out = [header_line(name, "3", version, "Skiff manual")]
    out.append(".SH NAME")
    out.append(esc("%s - %s" % (name, first_sentence(doc))))
    out.append(".SH SYNOPSIS")
    out.append(".nf")
    out.append(esc("#include <%s>" % header_name))
    out.append("")
    text = " ".join(d.strip() for d in decl if d.strip())
    text = re.sub(r"\s*\{\s*$", "", text)
    template = re.match(r"^(template\s*<[^>]*>)\s*(.*)$", text)
    if template:
        out.append("\\fB" + esc(template.group(1)) + "\\fR")
        text = template.group(2)
    out.extend("\\fB" + esc(t) + "\\fR" for t in format_decl([text], ""))
    out.append(".fi")
    out.append(".SH DESCRIPTION")
    out.extend(text_to_roff(doc))
    if kind == "class":
        members = class_members(body)
        if members:
            out.append(".SH MEMBERS")
            for mdoc, mdecl in members:
                out.append(".PP")
                out.append(".nf")
                out.extend("\\fB" + esc(t) + "\\fR" for t in mdecl)
                out.append(".fi")
                out.append(".RS 4")
                out.extend(text_to_roff(mdoc))
                out.append(".RE")
    see = [base] + [n for n in all_names if n != name]
    out.append(".SH SEE ALSO")
    out.append(",\n".join(".BR %s (3)" % esc(s) for s in see + ["skiff"]))
    return "\n".join(out) + "\n"


def cpp_overview_page(header_name, base, intro, entities, version, usage):
    out = [header_line(base, "3", version, "Skiff manual")]
    intro = list(intro)
    summary = intro.pop(0) if intro else base
    summary = re.sub(r"^%s\s+-\s+" % re.escape(header_name), "", summary)
    # The first sentence may run on over several lines.
    while intro and intro[0].strip() and not summary.rstrip().endswith("."):
        summary += " " + intro.pop(0).strip()
    if "." in summary.rstrip(".") and summary.index(".") < len(summary) - 1:
        first, rest = summary.split(". ", 1) if ". " in summary else (summary, "")
        summary = first
        if rest:
            intro.insert(0, rest)
    summary = summary.rstrip(".")
    out.append(".SH NAME")
    out.append(esc("%s - %s" % (base, summary)))
    out.append(".SH SYNOPSIS")
    out.append(".nf")
    out.append(esc("#include <%s>" % header_name))
    out.append("")
    out.append(esc(usage))
    out.append(".fi")
    out.append(".SH DESCRIPTION")
    out.extend(text_to_roff(intro))
    out.append(".SH SEE ALSO")
    out.append(",\n".join(".BR %s (3)" % esc(e[0]) for e in entities)
               + ",\n.BR skiff (3)")
    return "\n".join(out) + "\n"


# --------------------------------------------------------------------
# Markdown (the tool's page) to roff
# --------------------------------------------------------------------

def md_inline(text):
    """Inline Markdown to roff: `code` and **strong** bold, links as their
    text, *emphasis* italic."""
    text = re.sub(r"\[([^\]]+)\]\([^)]+\)", r"\1", text)
    parts = re.split(r"(`[^`]+`|\*\*[^*]+\*\*)", text)
    out = ""
    for p in parts:
        if p.startswith("`") and p.endswith("`") and len(p) > 1:
            out += "\\fB" + esc(p[1:-1]) + "\\fR"
        elif p.startswith("**") and p.endswith("**") and len(p) > 3:
            out += "\\fB" + esc(p[2:-2]) + "\\fR"
        else:
            out += esc(p)
    return out


def md_to_man(path, version):
    with open(path, encoding="utf-8") as f:
        lines = f.read().split("\n")
    out = [header_line("skiff", "1", version, "Skiff manual")]
    i = 0
    para = []

    def flush():
        nonlocal para
        if para:
            out.append(".PP")
            out.append(md_inline(" ".join(para)))
            para = []

    title_done = False
    while i < len(lines):
        line = lines[i]
        s = line.strip()
        if s.startswith("```"):
            flush()
            i += 1
            block = []
            while i < len(lines) and not lines[i].strip().startswith("```"):
                block.append(lines[i])
                i += 1
            out.extend(pre(block))
            i += 1
            continue
        hm = re.match(r"^(#+)\s+(.*)$", s)
        if hm:
            flush()
            level = len(hm.group(1))
            title = re.sub(r"`", "", hm.group(2))
            if level == 1 and not title_done:
                out.append(".SH NAME")
                out.append(esc("skiff - fetch many URLs at once, or send files to them, "
                               "on one event loop"))
                out.append(".SH SYNOPSIS")
                out.append(".B skiff")
                out.append("[\\fIOPTIONS\\fR] \\fIURL\\fR...")
                out.append(".SH DESCRIPTION")
                title_done = True
            elif level <= 2:
                out.append(".SH " + esc(title.upper()))
            else:
                out.append(".SS " + esc(title))
            i += 1
            continue
        if s.startswith("|"):
            flush()
            rows = []
            ruled = False  # a header row is one followed by |---|
            while i < len(lines) and lines[i].strip().startswith("|"):
                cells = [c.strip() for c in re.split(r"(?<!\\)\|", lines[i].strip())[1:-1]]
                if all(re.match(r"^:?-+:?$", c) for c in cells):
                    ruled = True
                else:
                    rows.append(cells)
                i += 1
            if rows:
                head, body = (rows[0], rows[1:]) if ruled else (None, rows)
                width = len(rows[0])
                out.append(".TS")
                out.append("tab(\x07) allbox;")
                if head:
                    out.append(" ".join(["lb"] * width))
                out.append(" ".join(["lx" if k == width - 1 else "l"
                                     for k in range(width)]) + ".")
                if head:
                    out.append("\x07".join(md_inline(c) for c in head))
                for r in body:
                    r = (r + [""] * width)[:width]
                    cells = [md_inline(c) for c in r]
                    cells[-1] = "T{\n" + cells[-1] + "\nT}"
                    out.append("\x07".join(cells))
                out.append(".TE")
            continue
        if re.match(r"^[-*] ", s):
            flush()
            item = [s[2:]]
            i += 1
            while i < len(lines) and lines[i].startswith("  ") and lines[i].strip() \
                    and not re.match(r"^\s*[-*] ", lines[i]):
                item.append(lines[i].strip())
                i += 1
            out.append('.IP "\\(bu" 3')
            out.append(md_inline(" ".join(item)))
            continue
        if line.startswith("    ") and not para:
            block = []
            while i < len(lines) and (lines[i].startswith("    ") or not lines[i].strip()):
                if not lines[i].strip() and not (i + 1 < len(lines)
                                                 and lines[i + 1].startswith("    ")):
                    break
                block.append(lines[i][4:])
                i += 1
            out.extend(pre(block))
            continue
        if not s:
            flush()
        else:
            para.append(s)
        i += 1
    flush()
    out.append(".SH SEE ALSO")
    out.append(".BR skiff (3),\n.BR skiff_uv (3)")
    # tbl is asked for on the first line.
    return "'\\\" t\n" + "\n".join(out) + "\n"


# --------------------------------------------------------------------

USAGE = {
    "skiff": "cc app.c $(pkg-config --cflags --libs skiff)",
    "skiff_uv": "cc app.c $(pkg-config --cflags --libs skiff_uv)",
    "skiff_event": "cc app.c $(pkg-config --cflags --libs skiff_event)",
    "skiff_glib": "cc app.c $(pkg-config --cflags --libs skiff_glib)",
    "skiff_asio": "c++ -std=c++17 app.cpp $(pkg-config --cflags --libs skiff_asio)",
}


def write(path, text):
    os.makedirs(os.path.dirname(path), exist_ok=True)
    with open(path, "w", encoding="utf-8") as f:
        f.write(text)


def main():
    ap = argparse.ArgumentParser(description=__doc__.split("\n")[0])
    ap.add_argument("outdir")
    ap.add_argument("--version", required=True)
    ap.add_argument("--header", action="append", default=[], metavar="GROUP=PATH")
    ap.add_argument("--tool", metavar="MARKDOWN")
    args = ap.parse_args()
    count = 0
    for item in args.header:
        group, _, path = item.partition("=")
        mandir = os.path.join(args.outdir, group, "man3")
        base = os.path.splitext(os.path.basename(path))[0]
        if path.endswith(".hpp"):
            intro, entities = cpp_entities(path)
            names = [e[0] for e in entities]
            for e in entities:
                write(os.path.join(mandir, e[0] + ".3"),
                      cpp_page(os.path.basename(path), base, e, args.version, names))
                count += 1
            write(os.path.join(mandir, base + ".3"),
                  cpp_overview_page(os.path.basename(path), base, intro, entities,
                                    args.version, USAGE.get(base, "")))
            count += 1
            continue
        header = CHeader(path)
        by_section = {}
        for fn in header.functions:
            by_section.setdefault(fn["section"], []).append(fn["name"])
        for fn in header.functions:
            write(os.path.join(mandir, fn["name"] + ".3"),
                  c_function_page(header, fn, args.version, by_section[fn["section"]]))
            count += 1
        write(os.path.join(mandir, header.base + ".3"),
              c_overview_page(header, args.version, base, USAGE.get(base, "")))
        count += 1
    if args.tool:
        write(os.path.join(args.outdir, "tool", "man1", "skiff.1"),
              md_to_man(args.tool, args.version))
        count += 1
    print("man-pages: %d pages in %s" % (count, args.outdir))
    return 0


if __name__ == "__main__":
    sys.exit(main())
