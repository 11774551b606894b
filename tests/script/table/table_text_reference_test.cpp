// The line and block forms of table text against a reader written in
// Python from the table text rules alone: random texts (every kind of
// token, words that are numbers, binaries or texts, comments over lines,
// lone CR and LF, bytes past ASCII, broken strings, vectors, formulas and
// brackets) are read by both, and the trees (names, types, values, decimals,
// source offsets), the first message with its line (the line its fault is
// on), and for a block its end, line and identifier must agree.
#include <gtest/gtest.h>

#include <cstdio>
#include <string>
#include <vector>

#include "runtime/base/message_sink.h"
#include "script/table/table_node.h"
#include "script/table/table_parser.h"
#include "support/python_reference.h"
#include "support/temp_folder.h"

using namespace runtime;
using namespace script;

namespace {

constexpr int kTexts = 500;

const char* kReference = R"PY(
import os, random, struct, sys

folder, count, mode = sys.argv[1], int(sys.argv[2]), sys.argv[3]

def f32(x):
    return struct.unpack('<f', struct.pack('<f', x))[0]

def digit(c):
    return 48 <= c <= 57

def ident_start(c):
    return 65 <= c <= 90 or 97 <= c <= 122 or c == 95

def ident_char(c):
    return ident_start(c) or digit(c)

# Sign, digits, "." and digits: the value as (fraction / 10^k + whole) * sign
# with the first `limit` fraction digits.
def scan_decimal(t, i, limit):
    n, sign = len(t), 1.0
    if i < n and t[i] in b'+-':
        sign = -1.0 if t[i] == 45 else 1.0
        i += 1
    whole = 0
    while i < n and digit(t[i]):
        whole = whole * 10 + t[i] - 48
        i += 1
    frac, div = 0, 1
    if i < n and t[i] == 46:
        i += 1
        d = 0
        while i < n and digit(t[i]):
            if d < limit:
                frac, div = frac * 10 + t[i] - 48, div * 10
            d += 1
            i += 1
    return i, (float(frac) / float(div) + float(whole)) * sign

def hexval(c):
    return c - 48 if 48 <= c <= 57 else c - 87 if 97 <= c <= 102 else c - 55 if 65 <= c <= 70 else 0

def value_of(tok, typ):
    if typ == 0x4000:
        return 0x4000, tok[1:-1].strip(b' '), 0
    if typ == 4:
        return 4, tok[1:-1], 0
    if typ == 0x40:
        inner, i, out = tok[1:-1], 0, []
        while True:
            while i < len(inner) and inner[i] in b' \t': i += 1
            j, v = scan_decimal(inner, i, 19)
            if j == i: break
            out.append(f32(v))
            i = j
            while i < len(inner) and inner[i] in b' \t': i += 1
            if i < len(inner) and inner[i] == 44: i += 1
            else: break
        return 0x40, b''.join(struct.pack('<f', x) for x in out), 0
    if tok and ident_start(tok[0]) and all(ident_char(c) for c in tok):
        return 4, tok, 0
    if len(tok) > 3 and tok[:2] == b'0x':
        d = tok[2:]
        return 8, bytes(hexval(d[2 * k]) << 4 | hexval(d[2 * k + 1]) for k in range(len(d) // 2)), 0
    if tok:
        i, v = scan_decimal(tok, 0, 9)
        if i == len(tok):
            p = tok.find(b'.')
            return 2, f32(v), 0 if p < 0 else len(tok) - p - 1
    return 4, tok, 0

class Node:
    def __init__(self):
        self.type, self.payload, self.dec, self.off = 0, b'', 0, -1
        self.names, self.children = [], []
    def append(self, name):
        child = Node()
        self.names.append(name)
        self.children.append(child)
        return child
    def set_value(self, tok, typ, off):
        self.type, self.payload, self.dec = value_of(tok, typ)
        self.off = off

# Token entries: [cursor, line, token start, token length, token type].
# The tokenizer's faults are on the current line; a statement's fault is on
# the line its token begins on (entry `at`), though reading it may have
# passed a line break.
class Reader:
    def __init__(self, text, at):
        self.t, self.pos, self.line, self.stack, self.error = text, at, 0, [], None
    def report(self, message, at=None):
        if self.error is None: self.error = (message, self.line if at is None else at[1])
    def push(self): self.stack.append([self.pos, self.line, self.pos, 0, 0])
    def rewind(self, n):
        self.pos, self.line = self.stack[-n][0], self.stack[-n][1]
        del self.stack[-n:]
    def pop(self): self.stack.pop()
    def top(self, n=1): return self.stack[-n]
    def tok(self, e): return self.t[e[2]:e[2] + e[3]]
    def name(self, e): return self.tok(e)[1:-1] if e[4] == 4 else self.tok(e)
    def token(self, stop_at_blank=False, block=False):
        self.push()
        if self.error is not None: return 0
        t, n = self.t, len(self.t)
        while True:
            if self.pos >= n: return 0
            s = self.pos
            c, nx = t[s], t[s + 1] if s + 1 < n else 0
            if c == 13 and nx == 10:
                self.top()[2:4] = [s, 2]
                self.pos, self.line = s + 2, self.line + 1
                return 1
            if c <= 0x20 or c >= 0x80:
                if stop_at_blank: return 0
                self.pos += 1
                continue
            if c == 47 and nx == 47:
                cr = t.find(b'\r', s)
                self.pos = n if cr < 0 else cr
                continue
            if c == 47 and nx == 42:
                close = t.find(b'*/', s + 2)
                if close < 0:
                    self.report('Unterminated comment')
                    return 0
                feeds = t.count(b'\n', s, close)
                self.line, self.pos = self.line + feeds, close + 2
                if feeds:
                    self.top()[2:4] = [s, self.pos - s]
                    return 1
                continue
            kinds = {91: 5, 93: 7, 61: 3, 58: 4}
            if block: kinds.update({123: 11, 125: 12})
            if c in kinds:
                self.top()[2:4] = [s, 1]
                self.pos += 1
                return kinds[c]
            if c == 123:
                depth, i = 1, s + 1
                while i < n and t[i] != 13:
                    if t[i] == 123: depth += 1
                    if t[i] == 125:
                        depth -= 1
                        if depth == 0: break
                    i += 1
                if depth != 0:
                    self.report('Unterminated expression')
                    return 0
                self.pos = i + 1
                self.top()[2:5] = [s, self.pos - s, 0x4000]
                return 8
            if c == 34 or (c == 40 and not block):
                close, i = (34, s + 1) if c == 34 else (41, s + 1)
                while i < n and t[i] != close and t[i] != 13: i += 1
                if i >= n or t[i] != close:
                    self.report('Unterminated string' if c == 34 else 'Unterminated vector')
                    return 0
                self.pos = i + 1
                self.top()[2:5] = [s, self.pos - s, 4 if c == 34 else 0x40]
                return 8
            p = s
            while p < n:
                w = t[p]
                if w == 47 and p + 1 < n and t[p + 1] in b'/*': break
                if 0x20 < w < 0x80 and w not in b'[]=:{"(':
                    p += 1
                    continue
                if w in b'{"(':
                    self.pos = p
                    self.token(True)
                    self.rewind(1)
                break
            self.pos = p
            self.top()[2:5] = [s, p - s, 0]
            if p == s:
                self.report('')
                return 0
            return 8

def section_head(r, root):
    a, b = r.token(), r.token()
    if r.error is not None: return None
    if a != 8 or b != 7:
        r.report('Misssing ]', r.top(2) if a != 8 else r.top())
        return None
    heads = []
    while True:
        h = r.token()
        if h != 8 or r.error is not None:
            r.rewind(1)
            break
        heads.append(r.name(r.top()))
        r.pop()
    if r.error is not None: return None
    e = r.top(2)
    section = root.append(r.name(e))
    section.off = e[0]
    r.pop(); r.pop(); r.pop()
    return section, heads

def row(r, current, heads):
    a, b, c = r.token(), r.token(), r.token()
    if r.error is not None: return False
    v = r.top(4)
    if a == 3 and b == 8 and c in (0, 1):
        value = r.top(2)
        current.append(r.name(v)).set_value(r.tok(value), value[4], value[2])
        for _ in range(4): r.pop()
        return True
    node = current.append(r.name(v) if a == 4 else b'')
    node.off = v[0]
    if a == 4:
        r.rewind(2); r.pop(); r.pop()
    else:
        r.rewind(4)
    node.names, node.children = list(heads), [Node() for _ in heads]
    column = 0
    while True:
        f, g, h = r.token(), r.token(), r.token()
        if r.error is not None: return False
        cell = r.top(3)
        if f == 8 and g == 3 and h == 8:
            name, value = r.name(cell), r.top(1)
            tok, typ, off = r.tok(value), value[4], value[2]
            r.pop(); r.pop(); r.pop()
        elif f == 8:
            name, tok, typ, off = b'', r.tok(cell), cell[4], cell[2]
            r.rewind(2); r.pop()
        elif f in (0, 1):
            r.rewind(2); r.pop()
            return True
        else:
            r.report('', cell)
            return False
        while len(node.children) <= column:
            node.names.append(b'')
            node.children.append(Node())
        if name: node.names[column] = name
        node.children[column].set_value(tok, typ, off)
        column += 1

def parse_lines(text):
    root, r = Node(), Reader(text, 0)
    while True:
        current, heads, count, result = root, [], 0, None
        while result is None:
            k = r.token()
            if r.error is not None:
                result = False
            elif k == 0:
                r.pop()
                result = count > 0
            elif k == 5:
                if count > 0:
                    r.rewind(1)
                    result = True
                else:
                    head = section_head(r, root)
                    if head is None: result = False
                    else:
                        current, heads = head
                        count += 1
            elif k == 8:
                if not row(r, current, heads): result = False
                else: count += 1
            else:
                r.pop()
        if not result: return root, r, result

def parse_block(text, at):
    root, r = Node(), Reader(text, at)
    current, heads, count = root, [], 0
    r.ident = b''
    while True:
        k = r.token(block=True)
        if r.error is not None: return root, r, False
        if k == 0:
            r.pop()
            r.report('Misssing }')
            return root, r, False
        if k == 5:
            if count > 0:
                r.report('Misssing }', r.top())
                return root, r, False
            head = section_head(r, root)
            if head is None: return root, r, False
            current, heads = head
            count += 1
            if r.token() != 3 or r.error is not None:
                r.report('Misssing = {', r.top())
                return root, r, False
            r.pop()
            t = r.t
            while r.pos < len(t) and t[r.pos] in b' \t': r.pos += 1
            if r.pos < len(t) and ident_start(t[r.pos]):
                end = r.pos + 1
                while end < len(t) and ident_char(t[end]): end += 1
                r.ident, r.pos = t[r.pos:end], end
            if r.token(block=True) != 11 or r.error is not None:
                r.report('Misssing {', r.top())
                return root, r, False
            r.pop()
        elif k == 8:
            if not row(r, current, heads): return root, r, False
            count += 1
        elif k == 12:
            r.pop()
            return root, r, True
        else:
            r.pop()

def dump(node, name, depth, out):
    payload = struct.pack('<f', node.payload).hex() if node.type == 2 else node.payload.hex()
    out.append('%d %x %s %d %d %s %d' % (depth, node.type, name.hex(), node.dec if node.type == 2 else 0,
                                          node.off, payload, len(node.children)))
    for name, child in zip(node.names, node.children):
        dump(child, name, depth + 1, out)

def generate(rng, block):
    values = [b'abc', b'_x1', b'12', b'1.250', b'-3', b'-', b'.', b'+', b'1.5.3', b'0x1', b'0x0A0B', b'0xABC',
              b'1e3', b'a-b', b'3,4', b'x.y', b'"s t"', b'""', b'(1, 2.5)', b'(1 2)', b'()', b'(,1)', b'(-, 3)',
              b'( 4 ,5 ,)', b'{ a + 1 }', b'{ {b} }', b'{}', b'x{y}', b'k"v"']
    pieces = values + [b'[', b']', b'=', b':', b' ', b' ', b'  ', b'\t', b'\r\n', b'\r\n', b'\n', b'\r', b'// c',
                       b'/* c */', b'/* a\r\nb */', b'/* a\nb */', b'\x80', b'\xc3\xa9']
    broken = [b'"open', b'(1', b'{x', b'/*', b'(']
    parts = []
    if block:
        parts.append(rng.choice([b'', b'  ', b'x = 1\r\n']))
        parts.append(b'[' + rng.choice([b'sec', b'"a b"', b'1', b'']) + b']' +
                     rng.choice([b'', b' h1', b' h1 h2']) + rng.choice([b' = ', b'=', b' = id ', b' =\t_k9 ', b' ']) +
                     rng.choice([b'{', b'{', b'{ // c', b'']) + rng.choice([b'\r\n', b' x\r\n', b'']))
    for _ in range(rng.randint(0, 30)):
        r = rng.random()
        if r < 0.1 and not block:
            parts.append(b'\r\n[' + rng.choice([b'sec', b'a', b'"s b"', b'1']) + b']' +
                         rng.choice([b'', b' h1', b' h1 h2', b' "h 3"']) + b'\r\n')
        elif r < 0.25:
            parts.append(rng.choice([b'x', b'"n m"', b'k']) + b' = ' + rng.choice(values) + b'\r\n')
        elif r < 0.35:
            parts.append(b'  ' + rng.choice([b'r:', b'', b'"n m":']) + b' ' + rng.choice(values) + b' ' +
                         rng.choice([b'c=', b'']) + rng.choice(values) + b'\r\n')
        elif r < 0.36:
            parts.append(rng.choice(broken))
        elif block and r < 0.4:
            parts.append(rng.choice([b'{', b'}', b'\r\n}']))
        else:
            parts.append(rng.choice(pieces))
    if block and rng.random() < 0.7: parts.append(b'\r\n}\r\nafter')
    return b''.join(parts)

if mode == 'generate':
    rng = random.Random(17)
    for i in range(count):
        for kind, block in (('line', False), ('block', True)):
            with open(os.path.join(folder, '%s%d.txt' % (kind, i)), 'wb') as f:
                f.write(generate(rng, block))
else:
    bad = 0
    for i in range(count):
        for kind in ('line', 'block'):
            text = open(os.path.join(folder, '%s%d.txt' % (kind, i)), 'rb').read()
            if kind == 'line':
                root, r, ok = parse_lines(text)
                tail = []
            else:
                root, r, ok = parse_block(text, text.find(b'['))
                tail = ['result %d %d %d %s' % (ok, r.pos, r.line, r.ident.hex())] if ok else ['result 0']
            expected = []
            dump(root, b'', 0, expected)
            error = r.error
            expected.append('error %s %d' % (error[0].encode().hex() or '-', error[1]) if error else 'error none')
            expected += tail
            got = open(os.path.join(folder, '%s%d.tree' % (kind, i))).read().splitlines()
            if got != expected:
                bad += 1
                if bad <= 3:
                    print('%s%d: %r' % (kind, i, text))
                    for k in range(max(len(got), len(expected))):
                        g = got[k] if k < len(got) else None
                        e = expected[k] if k < len(expected) else None
                        print(('   ' if g == e else '!! ') + 'read %s, expected %s' % (g, e))
    print('compared %d bad %d' % (2 * count, bad))
)PY";

void Dump(const TableNode& node, const String& name, int depth, std::string* out) {
    char head[32];
    std::snprintf(head, sizeof(head), "%d %x ", depth, unsigned(node.Type()));
    const bool number = node.Type() == kScriptNumber;
    *out += head + HexBytes(name.Data(), name.Length()) + " " +
            std::to_string(number ? node.decimals : 0) + " " + std::to_string(node.sourceOffset) +
            " ";
    *out += number ? HexBytes(reinterpret_cast<const char*>(&node.value.number), 4)
                   : HexBytes(node.value.text.Data(), node.value.text.Length());
    *out += " " + std::to_string(node.Count()) + "\n";
    for (int i = 0; i < node.Count(); ++i) Dump(node.ChildAt(i), node.NameAt(i), depth + 1, out);
}

struct FirstMessage : MessageSink {
    std::vector<std::string> messages;
    int32_t line = -1;
    int32_t firstLine = -1;
    void Report(const ReportInfo&, TextRef text) override {
        if (messages.empty()) firstLine = line;
        messages.emplace_back(text.data, size_t(text.length));
    }
    std::string Text() const {
        if (messages.empty()) return "error none\n";
        const std::string hex = HexBytes(messages[0].data(), int32_t(messages[0].size()));
        return "error " + (hex.empty() ? std::string("-") : hex) + " " + std::to_string(firstLine) +
               "\n" + (messages.size() > 1 ? "more\n" : "");
    }
};

TEST(TableTextReference, LineAndBlockFormsAgreeWithTheRules) {
    if (!PythonAvailable()) GTEST_SKIP() << "no /usr/bin/python3";
    TempFolder temp;
    bool ok = false;
    RunPython(kReference, {temp.path(), std::to_string(kTexts), "generate"}, &ok);
    ASSERT_TRUE(ok);
    for (int i = 0; i < kTexts; ++i) {
        const std::string lineName = "line" + std::to_string(i);
        const std::string lineText = temp.Read(lineName + ".txt");
        DataTable lines;
        FirstMessage lineSink;
        lines.ParseText(String(lineText.data(), int32_t(lineText.size())), &lineSink,
                        &lineSink.line);
        std::string dump;
        Dump(lines.root, String(), 0, &dump);
        ASSERT_TRUE(temp.Write(lineName + ".tree", dump + lineSink.Text()));

        const std::string blockName = "block" + std::to_string(i);
        const std::string blockText = temp.Read(blockName + ".txt");
        const String source(blockText.data(), int32_t(blockText.size()));
        DataTable block;
        FirstMessage blockSink;
        HeadTable::Parser reader(source);
        reader.position = int32_t(blockText.find('['));
        reader.root = &block.root;
        reader.sink = &blockSink;
        reader.sinkLine = &blockSink.line;
        const bool read = reader.ParseBlock();
        dump.clear();
        Dump(block.root, String(), 0, &dump);
        dump += blockSink.Text();
        dump += read ? "result 1 " + std::to_string(reader.position) + " " +
                           std::to_string(reader.line) + " " +
                           HexBytes(reader.blockIdentifier.Data(), reader.blockIdentifier.Length())
                     : std::string("result 0");
        ASSERT_TRUE(temp.Write(blockName + ".tree", dump + "\n"));
    }
    const std::string result =
        RunPython(kReference, {temp.path(), std::to_string(kTexts), "compare"}, &ok);
    ASSERT_TRUE(ok) << result;
    EXPECT_EQ(result, "compared " + std::to_string(2 * kTexts) + " bad 0\n");
}

}  // namespace
