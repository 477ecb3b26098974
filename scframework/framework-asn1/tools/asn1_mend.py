#!/usr/bin/env python3
"""Mends the known defects of the C++ code that esnacc 1.8.1 generates, in place.

Run by the build after esnacc over the generated .cpp and .h files of one library. Every mend is a
function from text to text that changes only what it recognises, so running the step twice changes
nothing more. A mend that expects a generated pattern and does not find it where the pattern must be
fails the build instead of leaving a defect in place silently.
"""

import argparse
import os
import re
import sys


class MendError(Exception):
    pass


# ---------------------------------------------------------------------------------------------------
# Headers


def mark_system_header(text):
    """The generated code is not ours: its headers are system headers wherever they are included."""
    if "#pragma GCC system_header" in text:
        return text
    return "#pragma GCC system_header\n" + text


IMPORT_PREFIX = "imported_"


def rewrite_includes(text, headers):
    """Takes the build's prefix off the headers of imported modules, then replaces #include "stub.h"
    by the rooted header of the hand-written type the stub declares."""
    text = re.sub(r'#include "%s([^"]+)"' % IMPORT_PREFIX, r'#include "\1"', text)
    for stub, rooted in headers.items():
        text = text.replace('#include "%s"' % stub, '#include "%s"' % rooted)
    return text


def add_support_include(text):
    """The mended code calls our helpers; the generated header brings them in after the runtime."""
    inc = '#include "scframework/framework-asn1/support/AsnMendSupport.h"\n'
    if inc in text:
        return text
    m = re.search(r'#include "asn-listset.h"\n', text)
    if not m:
        raise MendError("generated header without asn-listset.h include")
    return text[: m.end()] + inc + text[m.end():]


def use_imported_namespaces(text, namespaces):
    """Imported types may be named unqualified inside the module namespace: make them visible."""
    own = re.search(r"^namespace ([\w:]+) \{$", text, re.M)
    if not own or not namespaces:
        return text
    wanted = [ns for ns in namespaces if ns != own.group(1)]
    if not wanted:
        return text
    marker = "// imported namespaces\n"
    if marker in text:
        return text
    decl = "".join("namespace %s {}\n" % ns for ns in wanted)
    uses = "".join("using namespace %s;\n" % ns for ns in wanted)
    return text[: own.start()] + marker + decl + own.group(0) + "\n" + uses + text[own.end() + 1:]


def namespace_of(asn1_path):
    with open(asn1_path, encoding="utf-8") as f:
        m = re.search(r'--snacc namespace:\s*"([\w:]+)"', f.read())
    return m.group(1) if m else None


# Names esnacc does not know as C++ keywords (it renames the older ones itself, class -> class1).
CXX_NAMES = {
    "and", "and_eq", "bitand", "bitor", "compl", "not", "not_eq", "or", "or_eq", "xor", "xor_eq",
    "alignas", "alignof", "char8_t", "char16_t", "char32_t", "concept", "consteval", "constexpr",
    "constinit", "co_await", "co_return", "co_yield", "decltype", "noexcept", "nullptr", "requires",
    "static_assert", "thread_local",
}
TOKENS = re.compile(r'"(?:\\.|[^"\\\n])*"|\'(?:\\.|[^\'\\\n])*\'|//[^\n]*|/\*.*?\*/|\b[A-Za-z_]\w*\b', re.S)


def rename_keywords(text):
    """Component names that are C++ keywords (and, or, not) become and_, or_, not_ as identifiers;
    the texts of error messages and Print keep the ASN.1 names."""

    def tok(m):
        t = m.group(0)
        return t + "_" if t in CXX_NAMES else t

    return TOKENS.sub(tok, text)


BITS_CLASS = re.compile(r"^class  (\w+): public AsnBits\n\{\npublic:\n", re.M)


def mend_named_bits(text):
    """The runtime re-encodes a named-bit BIT STRING without bits (decoded from 03 01 00) from
    memory it does not own. The named-bit classes encode through our helper instead; it also drops
    trailing zero bits, as DER wants for a named-bit list. Their BDec (used by lists of them) checks
    the content as the mended component decoders do."""
    if "mendNamedBits" in text:
        return text
    return BITS_CLASS.sub(
        lambda m: m.group(0)
        + "\t// mendNamedBits: encode through the support helper\n"
        "\tAsnLen BEncContent (AsnBuf &b) const { return scframework::asn1::mend::encodeNamedBitsContent (*this, b); }\n"
        "\tAsnLen BEnc (AsnBuf &b) const { AsnLen l = BEncContent (b); l += BEncDefLen (b, l);"
        " l += BEncTag1 (b, UNIV, PRIM, BITSTRING_TAG_CODE); return l; }\n"
        "\tvoid BDec (const AsnBuf &b, AsnLen &bytesDecoded) { scframework::asn1::mend::decodeNamedBits (*this, b, bytesDecoded); }\n",
        text,
    )


LIST_CLASS = re.compile(r"^class (\w+) : public (AsnSeqOf|AsnSetOf)<([\w:]+)>\n\{\npublic:\n", re.M)


def mend_list_decoding(text):
    """The runtime's SEQUENCE OF and SET OF decoder appends to what the list already holds, lets
    the runtime's element decoders allocate any length an element claims, and accepts elements
    that run past the list's own length. The generated list classes decode through our helper."""
    if "mendListDecoding" in text:
        return text
    return LIST_CLASS.sub(
        lambda m: m.group(0)
        + "\t// mendListDecoding: decode through the support helper\n"
        "\tvoid BDecContent (const AsnBuf &b, AsnTag, AsnLen elmtLen, AsnLen &bytesDecoded)"
        " { scframework::asn1::mend::decodeList (*this, b, elmtLen, bytesDecoded); }\n",
        text,
    )


# ---------------------------------------------------------------------------------------------------
# Sources


def drop_untagged_any_problem(text):
    """An untagged ANY OPTIONAL makes esnacc write a line of prose into the code. After another
    component, the code around it already takes the next element as the ANY value unless the
    content has ended, which is the rule we want: the line goes. As the first component, the line
    stands where the first tag would be looked at: an end-of-contents there ends the SEQUENCE, and
    any other element is the ANY value."""
    text = re.sub(r"^.*<problems with untagged ANY[^\n]*\n", "", text, flags=re.M)
    return re.sub(
        r"^<untagged optional ANY - you must fix this>\n",
        "    if ((elmtLen0 == INDEFINITE_LEN) && (_b.PeekByte() == 0))\n    {\n"
        "      BDecEoc (_b, seqBytesDecoded);\n      bytesDecoded += seqBytesDecoded;\n      return;\n    }\n"
        "    tag1 = ~AsnTag (0); // the ANY takes the next element, whatever its tag\n",
        text,
        flags=re.M,
    )


def _functions(text, kind):
    """Yields (start, end, class name) of every generated X::<kind> definition."""
    head = re.compile(r"^(?:void|AsnLen|int) *\n?(\w+)::%s *\([^)]*\)[^{]*\{" % kind, re.M)
    for m in head.finditer(text):
        name = m.group(1)
        end = _matching_brace(text, m.end() - 1)
        yield m.start(), end, name


def _matching_brace(text, open_pos):
    depth = 0
    i = open_pos
    n = len(text)
    while i < n:
        c = text[i]
        if c == '"':
            i += 1
            while i < n and text[i] != '"':
                i += 2 if text[i] == "\\" else 1
        elif c == "'":
            i += 1
            while i < n and text[i] != "'":
                i += 2 if text[i] == "\\" else 1
        elif text.startswith("//", i):
            i = text.find("\n", i)
            if i < 0:
                return n
            continue
        elif c == "{":
            depth += 1
        elif c == "}":
            depth -= 1
            if depth == 0:
                return i + 1
        i += 1
    raise MendError("unbalanced braces in generated code")


def _replace_functions(text, kind, fn):
    out = []
    last = 0
    for start, end, name in list(_functions(text, kind)):
        out.append(text[last:start])
        out.append(fn(name, text[start:end]))
        last = end
    out.append(text[last:])
    return "".join(out)


EXT_TAIL = re.compile(
    r"\n  bytesDecoded \+= seqBytesDecoded;\n  if \(elmtLen0 == INDEFINITE_LEN\)\n  \{\n"
    r"    // keep grabbing any's into the extension list.*\Z",
    re.S,
)


def mend_extension_decoding(text):
    """Extensible SEQUENCEs: the generated tail reads an unknown element from after its tag when the
    tag was already taken (the element is lost or the length breaks), and leaves the octets of the
    unknown elements out of the running count. The mended decoder remembers where each tag it looks
    at starts, goes back there when no root component takes it, and reads every unknown element
    whole through our helper, counting each octet once. Decoding also empties the extension list
    first, so a reused object never re-encodes elements of an earlier decoding."""

    def mend(name, body):
        if "// keep grabbing any's into the extension list" not in body or "extLoc_" in body:
            return body
        body, n = EXT_TAIL.subn(
            "\n  _b.SetReadLoc (extLoc_);\n  seqBytesDecoded = extCount_;\n"
            "  scframework::asn1::mend::decodeExtensionTail (_b, elmtLen0, seqBytesDecoded, extension);\n"
            "  bytesDecoded += seqBytesDecoded;\n}",
            body,
        )
        if n != 1:
            raise MendError("%s::BDecContent: extension tail not recognised" % name)
        body, n = re.subn(
            r"(\n  Clear\(\);\n)",
            r"\1  extension.extList.clear();\n",
            body,
            count=1,
        )
        if n != 1:
            raise MendError("%s::BDecContent: Clear() not found" % name)
        body, n = re.subn(
            r"(\n  AsnLen seqBytesDecoded = 0;\n)",
            r"\1  AsnBufLoc extLoc_ = _b.GetReadLoc();\n  AsnLen extCount_ = 0;\n",
            body,
            count=1,
        )
        if n != 1:
            raise MendError("%s::BDecContent: seqBytesDecoded not found" % name)
        body = re.sub(
            r"\n( *)(tag1 = (?:\(elmtLen0 != INDEFINITE_LEN && seqBytesDecoded >= elmtLen0\) \? scframework::asn1::mend::kNoTagPastLength : )?"
            r"(?:BDecTag \(_b, seqBytesDecoded\)|_b\.PeekByte\(\));)",
            r"\n\1extLoc_ = _b.GetReadLoc(); extCount_ = seqBytesDecoded;\n\1\2",
            body,
        )
        return body

    return _replace_functions(text, "BDecContent", mend)


EXT_CHOICE_DEFAULT = re.compile(
    r"default:\n\s*\{\s*AsnAny extAny;\n\s*extension = new AsnExtension;\n\s*choiceId = extensionCid;\n"
    r"\s*extAny\.BDecContent\(_b, tag, elmtLen0, bytesDecoded\);\n"
    r"\s*extension->extList\.insert\( extension->extList\.end\(\), extAny \);\n\s*break;\n\s*\}"
)


def mend_extensible_choice(text):
    """Extensible CHOICEs: an element of no known alternative is read again from its content with
    its tag and length counted a second time. Our helper keeps it whole and counts it once."""
    return EXT_CHOICE_DEFAULT.sub(
        "default:\n      choiceId = extensionCid;\n      extension = new AsnExtension;\n"
        "      scframework::asn1::mend::keepUnknownElement (_b, tag, elmtLen0, bytesDecoded, *extension);\n"
        "      break;",
        text,
    )


def _choice_alternatives(text):
    """Maps each CHOICE class to its (choice id, member) pairs, read from its generated Clear()."""
    found = {}
    for m in re.finditer(r"^void (\w+)::Clear\(\)\n\{\n  switch \(choiceId\)\n  \{\n(.*?)\n  \} // end of switch", text,
                         re.M | re.S):
        found[m.group(1)] = re.findall(r"case (\w+):\n\s+delete (\w+);", m.group(2))
    return found


def mend_empty_choice_encoding(text):
    """Encoding a CHOICE whose alternative object is absent dereferenced a null pointer. It throws
    the runtime's "Choice is empty" encode error now; a NULL alternative has no content and needs no
    object, so it still encodes as 05 00."""

    def mend(name, body):
        if "Choice is empty" not in body or "choice alternative checked" in body:
            return body

        def case(m):
            indent, member, rest = m.group(1), m.group(2), m.group(3)
            block_end = body.find("break;", m.end())
            if "NULLTYPE_TAG_CODE" in body[m.end():block_end]:
                return "%sl = 0; // choice alternative checked: NULL has no content%s" % (indent, rest)
            return ('%sif (%s == NULL) // choice alternative checked\n%s  throw EXCEPT("Choice is empty", ENCODE_ERROR);\n'
                    "%sl = %s->%s" % (indent, member, indent, indent, member, rest))

        return re.sub(r"(?<=:\n)( +)l = (\w+)->(BEncContent \(_b\);|BEnc \(_b\);)", case, body)

    return _replace_functions(text, "BEncContent", mend)


def mend_choice_constraints(text):
    """checkConstraints of a CHOICE called through every alternative's pointer, although they share
    one storage place; it checks only the chosen alternative now."""
    alternatives = _choice_alternatives(text)

    def mend(name, body):
        if name not in alternatives or "switch (choiceId)" in body:
            return body
        cases = "".join(
            "\tcase %s:\n\t\tif (%s != NULL)\n\t\t\t%s->checkConstraints(pConstraintFails);\n\t\tbreak;\n" % (cid, member, member)
            for cid, member in alternatives[name])
        head = body[: body.index("{") + 1]
        return "%s\n\tswitch (choiceId)\n\t{\n%s\tdefault:\n\t\tbreak;\n\t}\n\treturn 0;\n}" % (head, cases)

    return _replace_functions(text, "checkConstraints", mend)


def mend_read_within_length(text):
    """A SEQUENCE decoder read the tag of a mandatory component even when its definite length was
    used up, so a missing last component took octets after the SEQUENCE (the next element, or past
    the data). Such a tag is no longer read: the component is reported missing by name."""

    def mend(name, body):
        if "AsnLen elmtLen0" not in body or "seqBytesDecoded" not in body or "kNoTagPastLength" in body:
            return body
        return body.replace(
            "tag1 = BDecTag (_b, seqBytesDecoded);",
            "tag1 = (elmtLen0 != INDEFINITE_LEN && seqBytesDecoded >= elmtLen0) ? scframework::asn1::mend::kNoTagPastLength"
            " : BDecTag (_b, seqBytesDecoded);",
        )

    return _replace_functions(text, "BDecContent", mend)


CONTENT_CALL = re.compile(r"^( *)(\w+(?:->|\.))BDecContent \(_b, (tag\d*), (elmtLen\d*), (\w+)\);$", re.M)


def mend_content_counts(text):
    """The runtime counts the segments of a constructed string twice (a constructed UTCTime 37 0F
    04 0D ... counts 30 octets), which breaks the length check of the enclosing SEQUENCE. Every
    component's content is counted by how far the buffer moved instead. Its length is first checked
    against the octets left: the runtime allocates a content's length before reading it."""

    def call(m):
        indent, obj, tag, length, count = m.groups()
        pointer = obj[:-2] if obj.endswith("->") else "&" + obj[:-1]
        return ("%sscframework::asn1::mend::decodeCounted (_b, %s, %s, %s, %s, [&] (AsnLen &n_) "
                "{ %sBDecContent (_b, %s, %s, n_); });" % (indent, pointer, tag, length, count, obj, tag, length))

    return CONTENT_CALL.sub(call, text)


def mend_any_nesting(text):
    """An ANY DEFINED BY value can select a type that holds the same ANY again (a certificate as
    algorithm parameters, whose algorithm has a certificate as parameters, ...). Decoded data is
    untrusted: such decoders count their nesting and refuse it beyond a fixed depth."""

    def mend(name, body):
        if "SetTypeByOid" not in body or "AnyNestingGuard" in body:
            return body
        return re.sub(r"(\n  FUNC\([^\n]*\);\n)", r"\1  scframework::asn1::mend::AnyNestingGuard nesting_;\n", body, count=1)

    return _replace_functions(text, "BDecContent", mend)


def mend_set_presence(text):
    """SET decoders counted every mandatory element they met, so one mandatory component sent twice
    passed for another that was missing; and a repeated OPTIONAL component leaked the value it
    replaced. Each mandatory component now counts once, and a repeated one replaces the earlier."""

    def mend(name, body):
        if "setBytesDecoded" not in body or "mandatorySeen_" in body:
            return body
        if "unsigned int mandatoryElmtsDecoded = 0;" in body:
            body = body.replace("unsigned int mandatoryElmtsDecoded = 0;",
                                "unsigned int mandatoryElmtsDecoded = 0;\n  unsigned long long mandatorySeen_ = 0;", 1)
            count = [0]

            def once(m):
                bit = count[0]
                count[0] += 1
                if bit >= 64:
                    raise MendError("%s::BDecContent: too many mandatory components" % name)
                return ("%sif (!(mandatorySeen_ & (1ull << %d))) { mandatorySeen_ |= 1ull << %d; mandatoryElmtsDecoded++; }"
                        % (m.group(1), bit, bit))

            body = re.sub(r"^( *)mandatoryElmtsDecoded\+\+;", once, body, flags=re.M)
        return re.sub(r"^(\s*)(\w+) = new (\w+(?:::\w+)*);$", r"\1delete \2;\n\1\2 = new \3;", body, flags=re.M)

    return _replace_functions(text, "BDecContent", mend)


def mend_any_member_reuse(text):
    """Decoding into an object that already holds a decoded ANY component leaked the earlier value
    (the runtime's AsnAny does not free its raw octets when it decodes again). The member is reset
    to an empty value first, before an ANY DEFINED BY selects its type (a reset after the
    selection would drop it)."""
    if "// fresh ANY value" in text:
        return text
    text = re.sub(
        r"^( *)(\w+)(\.SetTypeBy(?:Oid|Int) \([^)\n]*\);\n *)\2\.BDec \(_b, seqBytesDecoded\);$",
        r"\1\2 = SNACC::AsnAny(); // fresh ANY value\n\1\2\3\2.BDec (_b, seqBytesDecoded);",
        text,
        flags=re.M,
    )
    return re.sub(
        r"^( *)(?!.*fresh ANY value)(\w+)\.BDec \(_b, seqBytesDecoded\);$",
        lambda m: m.group(0) if re.search(r"\b%s\.SetTypeBy" % m.group(2), text[max(0, m.start() - 200):m.start()])
        else "%s%s = SNACC::AsnAny(); // fresh ANY value\n%s%s.BDec (_b, seqBytesDecoded);" % (m.group(1), m.group(2), m.group(1), m.group(2)),
        text,
        flags=re.M,
    )


SET_TYPE = re.compile(r"^( *)\w+(?:\.|->)SetTypeBy(?:Oid|Int) \(", re.M)
ENSURE_TABLES = "scframework::asn1::mend::ensureAnyTables ();"


def mend_any_tables_first(text):
    """The modules fill the runtime's tables of ANY DEFINED BY types on first use, not while the
    library loads: every look-up in them (SetTypeByOid, SetTypeByInt, when encoding and decoding)
    has the tables filled first, in a statement of its own before the look-up."""
    out = []
    last = 0
    for m in SET_TYPE.finditer(text):
        before = text[last:m.start()]
        previous = text[:m.start()].rstrip().rsplit("\n", 1)[-1].strip()
        out.append(before)
        last = m.start()
        if previous == ENSURE_TABLES:
            continue
        if previous.endswith(")") or previous == "else":
            # A statement in front would leave the look-up outside the condition.
            raise MendError("SetTypeBy call as the body of an unbraced statement: %r" % previous)
        out.append("%s%s\n" % (m.group(1), ENSURE_TABLES))
    out.append(text[last:])
    return "".join(out)


ANY_DECODE = re.compile(r"^( *)(\w+)(\.|->)BDec \(_b, (\w+)\);$", re.M)


def mend_any_bounds(text):
    """The runtime reads an ANY value that no registered type takes by allocating each length it
    meets inside an indefinite length before it checks what is left (a few octets asked for
    gigabytes), and stops at the first end-of-contents of a nested indefinite value. The generated
    code decodes whole elements at the read position only for ANY components: each such call goes
    through our helper, which bounds every length by what holds it and takes the value whole."""

    def call(m):
        indent, name, access, count = m.groups()
        target = name if access == "." else "*" + name
        return "%sscframework::asn1::mend::decodeAny (%s, _b, %s);" % (indent, target, count)

    return ANY_DECODE.sub(call, text)


SOURCE_MENDS = [
    drop_untagged_any_problem,
    mend_any_member_reuse,
    mend_any_nesting,
    mend_any_bounds,
    mend_any_tables_first,
    mend_content_counts,
    mend_read_within_length,
    mend_extension_decoding,
    mend_extensible_choice,
    mend_empty_choice_encoding,
    mend_choice_constraints,
    mend_set_presence,
]


def mend_source(text):
    for mend in SOURCE_MENDS:
        text = mend(text)
    return rename_keywords(text)


def mend_header(text, headers, namespaces):
    text = rename_keywords(text)
    text = mend_named_bits(text)
    text = mend_list_decoding(text)
    text = rewrite_includes(text, headers)
    text = add_support_include(text)
    text = use_imported_namespaces(text, namespaces)
    return mark_system_header(text)


def main(argv):
    ap = argparse.ArgumentParser(description=__doc__)
    ap.add_argument("--header", action="append", default=[], help="stub.h=rooted/path.h")
    ap.add_argument("--import-file", action="append", default=[], help="an imported .asn1 module")
    ap.add_argument("--extra", action="append", default=[], help="a further mend script")
    ap.add_argument("files", nargs="+")
    args = ap.parse_args(argv)

    headers = dict(h.split("=", 1) for h in args.header)
    namespaces = [ns for ns in (namespace_of(f) for f in args.import_file) if ns]
    extras = []
    for path in args.extra:
        scope = {"__file__": path, "__name__": "asn1_extra_mend"}
        with open(path, encoding="utf-8") as f:
            exec(compile(f.read(), path, "exec"), scope)  # our own script, named by our CMake code
        extras.append(scope["mend"])

    for path in args.files:
        with open(path, encoding="utf-8") as f:
            text = f.read()
        if path.endswith(".h"):
            text = mend_header(text, headers, namespaces)
        else:
            text = mend_source(text)
        for extra in extras:
            text = extra(os.path.basename(path), text)
        with open(path, "w", encoding="utf-8") as f:
            f.write(text)
    return 0


if __name__ == "__main__":
    try:
        sys.exit(main(sys.argv[1:]))
    except MendError as e:
        print("asn1_mend: %s" % e, file=sys.stderr)
        sys.exit(1)
