#!/usr/bin/env python3
"""The manual page's DIAGNOSTICS list every message the tool can print, and
no message that it no longer prints.

The messages are read from the program's sources, the test programs left
out, through the few ways the tool makes them (MAKERS below): fail() and the
helpers that pass it an action, print() and printf(), runtime_failure(), the
texts DOS function 09h writes, and the words that an error_text() adds to a
reason (those of a DOS replacement left half done).  A message is a line of
fixed text and holes, where the sources put in a file name, a reason or a
number.

DIAGNOSTICS holds one tag (.TP or .TQ) per message, in bold, its holes in
italics (file, reason, name).  A hole of the sources stands for a number,
or for text that holds at least one of the page's holes and no colon or
semicolon: so "Unable to replace %s: %s" stands for "Unable to replace
file: reason", but not for "Unable to replace file: it was changed during
the run", which the sources must print as such.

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

# Each way of making messages: the line it prints, its arguments as {0},
# {1}, ... and the sources' constants by name; and which of its arguments
# is an action.  A call that passes on an action it was given, rather than
# a text of its own, makes no message itself (its callers do).
MAKERS = {
    "fail": ("Unable to {0} {1}: {2}", 0),
    "fail_with_work_file": ("Unable to {0} {WORK_FILE_NAME}: {1}", 0),
    "refuse_unless_private": ("Unable to {1} {2}: {3}", 1),
    "print": ("{0}", None),
    "printf": ("{0}", None),
    "runtime_failure": ("VANTREL cannot go on: {0}", None),
}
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
    """(kind, text) of each token, comments left out: a string's text is
    its value, a raw string's its body."""
    found = []
    for m in TOKEN.finditer(text):
        if m.group("comment"):
            continue
        if m.group("raw") is not None:
            found.append(("raw", m.group("body")))
        elif m.group("string") is not None:
            found.append(("string", unquote(m.group("string"))))
        else:
            kind = next(k for k in ("char", "name", "scope", "other")
                        if m.group(k) is not None)
            found.append((kind, m.group(0)))
    return found


def is_sign(token, signs):
    """Whether `token` is one of the punctuation `signs`."""
    return token[0] == "other" and token[1] in signs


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
    NAME = "text";` (or another such constant) in the sources, and NAME ->
    [texts] for each constant table of texts, `const ... NAME[...] = {"a",
    "b", ...};`, however many its dimensions."""
    found, aliases = {}, {}
    for tokens in all_tokens:
        for i in range(len(tokens) - 3):
            kind, name = tokens[i]
            if kind != "name":
                continue
            # A pointer to const text is no constant, unless constexpr.
            before = [t for _, t in tokens[max(0, i - 6):i]]
            if "constexpr" not in before and (
                    "const" not in before or before[-1] == "*"):
                continue
            end = i + 1
            while is_sign(tokens[end], "["):
                end = next(j for j in range(end, len(tokens))
                           if is_sign(tokens[j], "]")) + 1
            if tokens[end] != ("other", "="):
                continue
            if end > i + 1 and is_sign(tokens[end + 1], "{"):
                table = table_of_texts(tokens, end + 1)
                if table:
                    found[name] = table
            elif end == i + 1 and tokens[i + 3] == ("other", ";"):
                value_kind, value = tokens[i + 2]
                if value_kind == "string":
                    found[name] = value
                elif value_kind == "name":
                    aliases[name] = value
    for name, other in aliases.items():
        if other in found:
            found[name] = found[other]
    return found


def table_of_texts(tokens, start):
    """The texts of the braces at tokens[start], where they hold nothing
    but texts (in braces of their own, for a table of more dimensions)."""
    texts, depth, joined = [], 0, False
    for kind, text in tokens[start:]:
        if is_sign((kind, text), "{"):
            depth += 1
        elif is_sign((kind, text), "}"):
            depth -= 1
            if depth == 0:
                return texts
        elif kind == "string" and joined:
            texts[-1] += text  # "a" "b" is one text
        elif kind == "string":
            texts.append(text)
        elif not is_sign((kind, text), ","):
            return None
        joined = kind == "string"
    return None


def kept_names(all_tokens):
    """Every text given to `what` in the sources."""
    values = set()
    for tokens in all_tokens:
        for i in range(len(tokens) - 1):
            if (tokens[i] == ("name", KEPT) and tokens[i + 1] == ("other", "=")
                    and tokens[i + 2] != ("other", "=")):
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
        if is_sign(token, "([{"):
            depth += 1
            if depth == 1:
                continue
        elif is_sign(token, ")]}"):
            depth -= 1
            if depth == 0:
                args.append(current)
                return [a for a in args if a]
        elif is_sign(token, ",") and depth == 1:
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
    holes: string literals and constants are fixed, an entry of a table of
    texts is each of them, the branches of a ?: are each a value, and
    anything else is a hole.  A name before "::" and the conversion
    std::string(...) add nothing."""
    branches, current = [], []
    for token in tokens:
        if is_sign(token, "?:"):
            branches.append(current)
            current = []
        else:
            current.append(token)
    branches.append(current)
    values = []
    for branch in branches:
        choices, depth = [[]], 0
        for i, (kind, text) in enumerate(branch):
            after = branch[i + 1][1] if i + 1 < len(branch) else ""
            # An index adds nothing: an entry of a table of texts is any
            # of its texts.
            depth += is_sign((kind, text), "[")
            if depth:
                depth -= is_sign((kind, text), "]")
                continue
            if kind == "string":
                options = [text]
            elif kind == "name" and (after == "::" or text == "string"):
                continue
            elif kind == "name" and text == KEPT and kept:
                options = sorted(kept)
            elif kind == "name" and isinstance(names.get(text), list):
                options = names[text]
            elif kind == "name" and text in names:
                options = [names[text]]
            elif is_sign((kind, text), "+()") or kind == "scope":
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
    """The lines of a message that hold fixed text, each without its line
    end and the blanks at its ends."""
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
    return [trimmed(l) for l in lines
            if any(isinstance(p, str) and p.strip() for p in l)]


def trimmed(line):
    line = list(line)
    if isinstance(line[0], str):
        line[0] = line[0].lstrip()
    if isinstance(line[-1], str):
        line[-1] = line[-1].rstrip()
    return join(line)


def messages_of_calls(tokens, names, kept, found):
    """The lines that the calls of MAKERS in `tokens` print; `found` counts
    the calls of each."""
    messages = set()
    for i, (kind, name) in enumerate(tokens):
        if kind != "name" or name not in MAKERS:
            continue
        # A call, not a member of that name or a declaration's type.
        if i + 1 >= len(tokens) or tokens[i + 1] != ("other", "("):
            continue
        if i > 0 and tokens[i - 1] in (("other", "."), ("other", ">")):
            continue
        line, action = MAKERS[name]
        args = [value(a, names, kept if action is not None else ())
                for a in arguments(tokens, i + 1)]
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
        template = re.split(r"\{(\w+)\}", line)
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


def closing(tokens, start):
    """The index of the sign that closes the one at tokens[start]."""
    depth = 0
    for i in range(start, len(tokens)):
        depth += is_sign(tokens[i], "([{") - is_sign(tokens[i], ")]}")
        if depth == 0:
            return i
    return len(tokens) - 1


def messages_of_error_texts(tokens, names, found):
    """The words that a definition of error_text() gives a reason: each
    value it puts in, or adds to, `text`, after whatever the line began
    with."""
    messages = set()
    for i in range(len(tokens) - 1):
        if tokens[i] != ("name", "error_text") or not is_sign(tokens[i + 1], "("):
            continue
        body = closing(tokens, i + 1) + 1
        if not is_sign(tokens[body], "{"):
            continue
        end = closing(tokens, body)
        for j in range(body, end):
            if tokens[j] != ("name", "text"):
                continue
            signs = [t for _, t in tokens[j + 1:j + 3]]
            start = (j + 2 if signs[0] == "=" and signs[1] != "=" else
                     j + 3 if signs == ["+", "="] else None)
            if start is None:
                continue
            statement = list(itertools.takewhile(
                lambda t: t != ("other", ";"), tokens[start:end]))
            for v in value(statement, names, ()):
                for line in lines_of((ANY,) + v):
                    found["error_text"] = found.get("error_text", 0) + 1
                    messages.add(line)
    return messages


def source_messages(source_dir):
    """Every line the program's sources can print."""
    all_tokens = []
    for name in source_files(source_dir):
        with open(name, encoding="utf-8") as f:
            all_tokens.append(tokens_of(f.read()))
    names, kept = constants(all_tokens), kept_names(all_tokens)
    found, messages = {}, set()
    for tokens in all_tokens:
        messages |= messages_of_calls(tokens, names, kept, found)
        messages |= messages_of_dos_texts(tokens, found)
        messages |= messages_of_error_texts(tokens, names, found)
    # A way of making messages that finds nothing has changed in the
    # sources, and this test must learn the new way.
    for maker in list(MAKERS) + [".ascii", "error_text"]:
        if maker not in found:
            sys.exit("no message made by %s was found in the sources: "
                     "tell this test how messages are made now" % maker)
    if not kept:
        sys.exit("no value of %r was found in the sources" % KEPT)
    return messages


# The page.


# The macros that set a tag's words in fonts: one font for all of them, or
# two in turn.
FONT_MACROS = ("B", "I", "BI", "IB", "BR", "RB", "IR", "RI")


def roff_words(arguments):
    return [w[1:-1] if w.startswith('"') else w
            for w in re.findall(r'"[^"]*"|\S+', arguments)]


def plain(text):
    """Roff text as it reads, each italic run (\\fI...\\fP) a hole."""
    text = re.sub(r"\\fI.*?(\\f[BRP]|$)", HOLE, text)
    text = re.sub(r"\\f[BRP]", "", text)
    for escape, char in (("\\-", "-"), ("\\&", ""), ("\\e", "\\"),
                         ("\\c", ""), ("\\(aq", "'"), ("\\ ", " ")):
        text = text.replace(escape, char)
    return text


def tag_text(line):
    """The text of one tag line, its italic words holes; None for a line
    this test cannot read."""
    if not line.startswith("."):
        return plain(line)
    macro, _, rest = line.partition(" ")
    fonts, words = macro[1:], roff_words(rest)
    if fonts not in FONT_MACROS:
        return None
    if len(fonts) == 1:
        words = [" ".join(words)]
    return "".join(HOLE if fonts[n % len(fonts)] == "I" else plain(w)
                   for n, w in enumerate(words))


def page_tags(page):
    """The text of each tag under DIAGNOSTICS, its holes as HOLE."""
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
            parts.append("(?:[^:;%s]*%s[^:;]*|[0-9]+)" % (HOLE, HOLE))
        elif part is ANY:
            parts.append(".*")
        else:
            parts.append(re.escape(part))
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
