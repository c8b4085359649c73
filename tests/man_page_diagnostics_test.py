#!/usr/bin/env python3
"""The manual page's DIAGNOSTICS list every message the tool can print, and
no message that it no longer prints.

The messages are read from the program's sources, the test programs left
out, through the few ways the tool makes them (MAKERS below): fail() and the
helpers that pass it an action, print() and printf(), runtime_failure(), the
texts DOS function 09h writes, and the words of a DOS replacement left half
done.  A message is a line of fixed text and holes, where the sources put in
a file name, a reason or a number.

DIAGNOSTICS holds one tag (.TP or .TQ) per message, in bold, its holes in
italics (file, reason, name).  A hole of the sources stands for text that
holds at least one of the page's holes and no colon or semicolon: so
"Unable to replace %s: %s" stands for "Unable to replace file: reason",
but not for "Unable to replace file: it was changed during the run", which
the sources must print as such.

Usage: man_page_diagnostics_test.py PAGE SOURCE_DIR
"""

import glob
import itertools
import os
import re
import sys

HOLE = "\x01"  # a hole in a tag of the page
WILD = object()  # a hole in a message of the sources
ANY = object()  # whatever a message begins with (a reason's ending)

# Each maker of messages, and the line it prints, its arguments as {0},
# {1}, ...  and the sources' constants by name.
MAKERS = {
    "fail": "Unable to {0} {1}: {2}",
    "fail_with_work_file": "Unable to {0} {WORK_FILE_NAME}: {1}",
    "refuse_unless_private": "Unable to {1} {2}: {3}",
    "print": "{0}",
    "printf": "{0}",
    "runtime_failure": "VANTREL cannot go on: {0}",
}
# The makers whose first argument in the line is an action: a call that
# passes on an action it was given, rather than a text of its own, makes no
# message itself (its callers do).
ACTION_MAKERS = {"fail": 0, "fail_with_work_file": 0, "refuse_unless_private": 1}
# The line fail() prints with its three arguments, which its callers fill in.
FAIL_LINE = "Unable to %s %s: %s"
# The name of what could not be kept: "keep the " + what + " of".  Its
# values are every text the platform files give it.
KEPT = "what"

TOKEN = re.compile(r'''
    (?P<comment>//[^\n]*|/\*.*?\*/)
  | (?P<raw>R"(?P<delim>[^(\s]*)\((?P<body>.*?)\)(?P=delim)")
  | (?P<string>"(?:\\.|[^"\\\n])*")
  | (?P<char>'(?:\\.|[^'\\\n])+')
  | (?P<name>[A-Za-z_]\w*)
  | (?P<scope>::)
  | (?P<other>\S)
''', re.S | re.X)

ESCAPES = {"n": "\n", "r": "\r", "t": "\t", '"': '"', "\\": "\\", "'": "'",
           "0": "\0"}


def unquote(literal):
    return re.sub(r"\\(.)", lambda m: ESCAPES.get(m.group(1), m.group(1)),
                  literal[1:-1])


def tokens_of(text):
    """(kind, text) of each token, comments left out."""
    found = []
    for m in TOKEN.finditer(text):
        kind = m.lastgroup if m.lastgroup != "delim" else "raw"
        if m.group("comment"):
            continue
        if m.group("raw") is not None:
            found.append(("raw", m.group("body")))
        elif m.group("string"):
            found.append(("string", unquote(m.group("string"))))
        else:
            found.append((kind if m.group(kind) else "other", m.group(0)))
    return found


def source_files(source_dir):
    """The program's sources: the test programs, which print their own
    lines, and the launcher that runs the DOS program with faults are not
    part of it."""
    names = []
    for pattern in ("src/**/*.cpp", "src/**/*.h", "dos/**/*.cpp"):
        names += glob.glob(os.path.join(source_dir, pattern), recursive=True)
    return sorted(n for n in names
                  if not n.endswith("_test.cpp") and
                  os.path.basename(n) != "fault_run.cpp")


def constants(all_tokens):
    """NAME -> text for each `constexpr ... NAME = "text";` and `const ...
    NAME = "text";` (or another such constant) in the sources."""
    found, aliases = {}, {}
    for tokens in all_tokens:
        for i in range(len(tokens) - 3):
            kind, name = tokens[i]
            if kind != "name" or tokens[i + 1][1] != "=" or tokens[i + 3][1] != ";":
                continue
            # A pointer to const text is no constant, unless constexpr.
            before = [t for _, t in tokens[max(0, i - 6):i]]
            if "constexpr" not in before and (
                    "const" not in before or before[-1] == "*"):
                continue
            value_kind, value = tokens[i + 2]
            if value_kind == "string":
                found[name] = value
            elif value_kind == "name":
                aliases[name] = value
    for name, other in aliases.items():
        if other in found:
            found[name] = found[other]
    return found


def kept_names(all_tokens):
    """Every text given to `what` in the sources."""
    values = set()
    for tokens in all_tokens:
        for i in range(len(tokens) - 1):
            if tokens[i] == ("name", KEPT) and tokens[i + 1][1] == "=":
                for kind, text in itertools.takewhile(
                        lambda t: t[1] != ";", tokens[i + 2:]):
                    if kind == "string" and text:
                        values.add(text)
    return values


def arguments(tokens, start):
    """The arguments of the call whose "(" is tokens[start], each a list of
    tokens."""
    args, current, depth = [], [], 0
    for token in tokens[start:]:
        if token[1] in "([{":
            depth += 1
            if depth == 1:
                continue
        elif token[1] in ")]}":
            depth -= 1
            if depth == 0:
                args.append(current)
                return [a for a in args if a]
        elif token[1] == "," and depth == 1:
            args.append(current)
            current = []
            continue
        current.append(token)
    return []


def join(parts):
    """A message as a tuple of fixed texts and holes, adjacent ones merged."""
    out = []
    for part in parts:
        if part == "":
            continue
        if isinstance(part, str) and out and isinstance(out[-1], str):
            out[-1] += part
        elif part is WILD and out and out[-1] is WILD:
            continue
        else:
            out.append(part)
    return tuple(out)


def value(tokens, names, kept):
    """The texts an argument may have, each a tuple of fixed texts and
    holes: string literals and constants are fixed, the branches of a ?:
    are each a value, and anything else is a hole.  A name before "::"
    and the conversion std::string(...) add nothing."""
    branches, current = [], []
    for token in tokens:
        if token[1] in "?:":
            branches.append(current)
            current = []
        else:
            current.append(token)
    branches.append(current)
    values = []
    for branch in branches:
        choices = [[]]
        for i, (kind, text) in enumerate(branch):
            after = branch[i + 1][1] if i + 1 < len(branch) else ""
            if kind == "string":
                options = [text]
            elif kind == "name" and (after == "::" or text == "string"):
                continue
            elif kind == "name" and text == KEPT and kept:
                options = sorted(kept)
            elif kind == "name" and text in names:
                options = [names[text]]
            elif text in ("+", "(", ")", "::"):
                continue
            else:
                options = [WILD]
            choices = [c + [o] for c in choices for o in options]
        values += [join(c) for c in choices]
    return values


def fill_format(form, args):
    """The printf format `form` (a tuple) with its %s conversions filled by
    `args` in turn, and its other conversions holes."""
    parts, pending = [], list(args)
    for part in form:
        if part is WILD:
            parts.append(WILD)
            continue
        for piece in re.split(r"(%%|%[-+ #0-9.]*l*[a-z])", part):
            if piece == "%%":
                parts.append("%")
            elif piece.startswith("%") and len(piece) > 1:
                filling = pending.pop(0) if pending else (WILD,)
                parts += list(filling) if piece.endswith("s") else [WILD]
            else:
                parts.append(piece)
    return join(parts)


def lines_of(message):
    """The lines of a message, each with fixed text; carriage returns and
    empty lines go."""
    lines, current = [], []
    for part in message:
        if part is WILD or part is ANY:
            current.append(part)
            continue
        for i, piece in enumerate(part.replace("\r", "").split("\n")):
            if i > 0:
                lines.append(join(current))
                current = []
            current.append(piece)
    lines.append(join(current))
    return [l for l in lines if any(isinstance(p, str) and p.strip() for p in l)]


def messages_of_calls(tokens, names, kept, found):
    messages = set()
    for i, (kind, name) in enumerate(tokens):
        if kind != "name" or name not in MAKERS:
            continue
        if i + 1 >= len(tokens) or tokens[i + 1][1] != "(":
            continue
        if i > 0 and tokens[i - 1][1] in (".", "->"):
            continue
        args = [value(a, names, kept if name in ACTION_MAKERS else ())
                for a in arguments(tokens, i + 1)]
        action = ACTION_MAKERS.get(name)
        if action is not None and (len(args) <= action or
                                   all(v == (WILD,) for v in args[action])):
            continue
        found[name] = found.get(name, 0) + 1
        if name in ("print", "printf"):
            if not args:
                continue
            for form in args[0]:
                if "".join(p for p in form if isinstance(p, str)).strip() == FAIL_LINE:
                    continue
                messages.update(lines_of(fill_format(form, [v[0] for v in args[1:]])))
            continue
        template = re.split(r"\{(\w+)\}", MAKERS[name])
        choices = [[]]
        for j, piece in enumerate(template):
            if j % 2 == 0:
                options = [(piece,)]
            elif piece.isdigit():
                options = args[int(piece)] if int(piece) < len(args) else [(WILD,)]
            else:
                options = [(names[piece],)]
            choices = [c + list(o) for c in choices for o in options]
        for c in choices:
            messages.update(lines_of(join(c)))
    return messages


def messages_of_dos_texts(tokens, found):
    """What the start-up code writes through DOS function 09h, which ends a
    text at "$"."""
    messages = set()
    for kind, text in tokens:
        if kind == "raw":
            for m in re.finditer(r'\.ascii\s+"((?:[^"\\]|\\.)*)\$"', text):
                found[".ascii"] = found.get(".ascii", 0) + 1
                messages.update(lines_of((unquote('"%s"' % m.group(1)),)))
    return messages


def messages_of_left_words(tokens, found):
    """The words a DOS replacement left half done adds to its reason, around
    the names of the files it left: the table LEFT, each entry's texts."""
    messages = set()
    for i in range(len(tokens) - 3):
        if tokens[i] == ("name", "LEFT") and tokens[i + 1][1] == "[":
            start = next(j for j in range(i, len(tokens)) if tokens[j][1] == "{")
            for entry in arguments(tokens, start):
                words = [t for k, t in entry if k == "string"]
                if words:
                    found["LEFT"] = found.get("LEFT", 0) + 1
                    parts = [ANY]
                    for n, w in enumerate(words):
                        parts += [w] if n == 0 else [WILD, w]
                    messages.add(join(parts))
    return messages


def source_messages(source_dir):
    all_tokens = []
    for name in source_files(source_dir):
        with open(name, encoding="utf-8") as f:
            all_tokens.append(tokens_of(f.read()))
    names, kept = constants(all_tokens), kept_names(all_tokens)
    found, messages = {}, set()
    for tokens in all_tokens:
        messages |= messages_of_calls(tokens, names, kept, found)
        messages |= messages_of_dos_texts(tokens, found)
        messages |= messages_of_left_words(tokens, found)
    # A way of making messages that finds nothing has changed in the
    # sources, and this test must learn the new way.
    for maker in list(MAKERS) + [".ascii", "LEFT"]:
        if maker not in found:
            sys.exit("no message made by %s was found in the sources: "
                     "tell this test how messages are made now" % maker)
    if not kept:
        sys.exit("no value of %r was found in the sources" % KEPT)
    return messages


# The page.

FONTS = {"B": "B", "I": "I", "R": "R", "BI": "BI", "IB": "IB", "BR": "BR",
         "RB": "RB", "IR": "IR", "RI": "RI"}


def roff_words(arguments):
    return [w[1:-1] if w.startswith('"') else w
            for w in re.findall(r'"[^"]*"|\S+', arguments)]


def plain(text):
    """Roff text without its escapes; italics become holes."""
    text = re.sub(r"\\f[IB]|\\fR|\\fP", lambda m: {"\\fI": "\0I"}.get(m.group(0), "\0R"), text)
    out, italic = [], False
    for piece in re.split(r"(\0[IR])", text):
        if piece == "\0I":
            italic = True
        elif piece == "\0R":
            italic = False
        elif piece:
            out.append(HOLE if italic else piece)
    text = "".join(out)
    for escape, char in (("\\-", "-"), ("\\&", ""), ("\\e", "\\"), ("\\c", ""),
                         ("\\(aq", "'"), ("\\ ", " ")):
        text = text.replace(escape, char)
    return text


def tag_text(line):
    """The text of one tag line, its italic parts holes."""
    m = re.match(r"\.(\w+)\s*(.*)", line)
    if not m:
        return plain(line)
    macro, rest = m.group(1), m.group(2)
    if macro not in FONTS:
        return None
    words = roff_words(rest)
    if len(FONTS[macro]) == 1:
        return (HOLE if macro == "I" else plain(" ".join(words)))
    fonts = FONTS[macro]
    return "".join(HOLE if fonts[n % 2] == "I" else plain(w)
                   for n, w in enumerate(words))


def page_tags(page):
    with open(page, encoding="utf-8") as f:
        lines = f.read().splitlines()
    tags, inside, take = [], False, False
    for line in lines:
        if line.startswith(".SH"):
            inside = line.split(None, 1)[1:] == ["DIAGNOSTICS"]
            continue
        if not inside:
            continue
        if take:
            text = tag_text(line)
            if text is None:
                sys.exit("%s: a tag this test cannot read: %s" % (page, line))
            tags.append(re.sub(HOLE + "+", HOLE, text))
        take = line in (".TP", ".TQ")
    return tags


# Matching.

def pattern_of(message):
    """A message as a regular expression over a tag."""
    parts = []
    for part in message:
        if part is WILD:
            parts.append("[^:;%s]*%s[^:;]*" % (HOLE, HOLE))
        elif part is ANY:
            parts.append(".*")
        else:
            parts.append(re.escape(part.strip() if part is message[0] or
                                   part is message[-1] else part))
    return re.compile("".join(parts), re.S)


def shown(message):
    return "".join("%s" if p is WILD else "..." if p is ANY else p
                   for p in message).strip()


def main():
    if len(sys.argv) != 3:
        sys.exit(__doc__)
    page, source_dir = sys.argv[1:]
    messages = source_messages(source_dir)
    tags = [t.strip() for t in page_tags(page)]
    patterns = {m: pattern_of(m) for m in messages}
    missing = sorted(shown(m) for m, p in patterns.items()
                     if not any(p.fullmatch(t) for t in tags))
    stale = [t.replace(HOLE, "<...>") for t in tags
             if not any(p.fullmatch(t) for p in patterns.values())]
    for m in missing:
        print("not under DIAGNOSTICS, but printed by the sources: " + m)
    for t in stale:
        print("under DIAGNOSTICS, but printed by no source: " + t)
    if missing or stale:
        sys.exit(1)
    print("%d messages of the sources, %d tags under DIAGNOSTICS: all agree"
          % (len(messages), len(tags)))


if __name__ == "__main__":
    main()
