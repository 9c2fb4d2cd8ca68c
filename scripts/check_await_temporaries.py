#!/usr/bin/env python3
"""Fails on the forms of co_await that g++ 12, the compiler this project builds with, miscompiles.

Measured to break (g++ 12.2, -O2 and -O0, with asio's awaitables):

  * A lambda or a braced temporary written in a co_await expression (anywhere in the full
    expression that suspends) may be destroyed twice, and moved from a slot never constructed:
    a closure holding a shared_ptr then drops a reference it never took.
  * A ?: whose result is a temporary of class type, anywhere in a full expression with a
    co_await: `co_await f(c ? T(1) : T(2))` made 3 objects and destroyed 4, `c ? T(1) : named`,
    `c ? make() : make()`, `c ? std::move(a) : a`, `c ? named : "literal"` (converted) and
    `size(c ? T(1) : T(2)) + co_await g()` likewise; with std::string arms the process aborts
    (munmap_chunk(): invalid pointer). Two plain names do it too when their types differ and
    one converts to the other: `co_await f(c ? name : other)` with a std::string and a
    const char* is a double free under ASan.
  * A co_await in the condition of an if, while, for, switch or do-while (`if (co_await f())`,
    `if (ready && co_await f())`, `if (!ok(co_await g()))`), in a coroutine whose body declares
    no variable of its own: the frame is laid out wrongly, and the coroutine reads its
    parameters (references, pointers, a std::string by value) as garbage from its first
    statement on, so it crashes or worse.

Refused only to be safe, since the check sees tokens, not types:

  * every ?: in such a full expression, whatever its arms: two names of one type, literals and
    `c ? std::move(a) : std::move(b)` measured fine, but which arms convert, and so make a
    temporary, only the types tell;
  * a co_await in such a condition in a coroutine that does declare variables (the
    declaration happens to lay the frame out rightly).

Let through: a co_await in the init-statement of an if or a switch, in a condition that is
itself a declaration (`if (auto x = co_await f())`), in the init or the increment of a for, and
in the range of a range-for: each measured fine.

The body of every #define (continuation lines included) is read as the code it becomes where
the macro is used; other directives are skipped.

The cure is always the same: name the closure, the object, the result of the ?: or the awaited
result in a local variable before the statement and pass it moved.

    check_await_temporaries.py [DIR_OR_FILE ...]   scan C++ sources (default: the three programs)
    check_await_temporaries.py --self-test          run the table of cases below

Each finding is one line, "path:line: ...", and the exit status is 1 when there is any.
"""

import os
import re
import sys

TEMPORARY_RULE = "name the lambda/temporary before co_await: g++ 12 may destroy it twice"
CONDITION_RULE = ("name the awaited result in a local before the statement: g++ 12 may lay out the "
                  "coroutine's frame wrongly")
CONDITIONAL_RULE = ("name the result of the ?: in a local before the statement: g++ 12 may make a "
                    "temporary of it and destroy it twice")
DEFAULT_DIRS = ["agent-runtime", "egress-proxy", "window-shell", "src-wexel", "agent-shell-wexel"]
SOURCE_SUFFIXES = (".cc", ".cpp", ".cxx", ".h", ".hh", ".hpp", ".ipp", ".inl")

# Words after which a '[' opens a lambda and a '{' opens a braced initialiser rather than
# indexing something or opening a block.
EXPRESSION_KEYWORDS = {"return", "co_return", "co_await", "co_yield", "throw", "case", "and", "or", "not"}
CONTROL_KEYWORDS = {"if", "while", "for", "switch", "catch"}
BLOCK_OPENERS = {"else", "do", "try", "mutable", "noexcept", "const", "constexpr", "consteval", "override",
                 "final"}
IDENT = re.compile(r"[A-Za-z_][A-Za-z0-9_]*")
NUMBER = re.compile(r"\.?[0-9](?:[eEpP][+-]|[A-Za-z0-9_.'])*")
RAW_STRING = re.compile(r'(?:u8|u|U|L)?R"([^()\\ \t\n]{0,16})\(')
STRING_PREFIX = re.compile(r"(?:u8|u|U|L)?(?=[\"'])")


class Token:
    __slots__ = ("text", "line", "kind")

    def __init__(self, text, line, kind):
        self.text = text
        self.line = line
        self.kind = kind  # "ident", "number", "string", "punct"


# Continuation lines are blanks by then.
DEFINE = re.compile(r"#[ \t\n]*define[ \t\n]+[A-Za-z_][A-Za-z0-9_]*(\([^)]*\))?")


def macro_body(directive):
    """The replacement text of a #define and its offset in `directive`, or None for any other
    directive. A parameter list counts only when it follows the name at once."""
    match = DEFINE.match(directive.replace("\\\n", " \n"))
    return None if match is None else match.end()


def tokenize(source, line=1, at_line_start=True, macros=None):
    """C++ tokens without comments, preprocessor lines or the inside of literals. The body of
    every #define, with the line it starts on, goes to `macros` when a list is given."""
    tokens = []
    i, n = 0, len(source)
    while i < n:
        c = source[i]
        if c == "\n":
            line += 1
            i += 1
            at_line_start = True
            continue
        if c in " \t\r\f\v":
            i += 1
            continue
        if c == "\\" and source.startswith("\n", i + 1):
            i += 2
            line += 1
            continue
        if at_line_start and c == "#":
            # A directive runs to the end of the line, continuation lines included.
            start, first_line = i, line
            while i < n and source[i] != "\n":
                if source[i] == "\\" and i + 1 < n and source[i + 1] == "\n":
                    line += 1
                    i += 1
                i += 1
            body = macro_body(source[start:i])
            if body is not None and macros is not None:
                macros.append((source[start + body:i], first_line + source.count("\n", start, start + body)))
            continue
        at_line_start = False
        if source.startswith("//", i):
            while i < n and source[i] != "\n":
                i += 1
            continue
        if source.startswith("/*", i):
            end = source.find("*/", i + 2)
            end = n if end < 0 else end + 2
            line += source.count("\n", i, end)
            i = end
            continue
        raw = RAW_STRING.match(source, i)
        if raw:
            closing = ")" + raw.group(1) + '"'
            end = source.find(closing, raw.end())
            end = n if end < 0 else end + len(closing)
            tokens.append(Token('""', line, "string"))
            line += source.count("\n", i, end)
            i = end
            continue
        prefix = STRING_PREFIX.match(source, i)
        if prefix and (prefix.end() == i or IDENT.match(source, i).end() == prefix.end()):
            j = prefix.end()
            quote = source[j]
            k = j + 1
            while k < n and source[k] != quote and source[k] != "\n":
                k += 2 if source[k] == "\\" else 1
            tokens.append(Token(quote * 2, line, "string"))
            i = min(k + 1, n)
            continue
        ident = IDENT.match(source, i)
        if ident:
            tokens.append(Token(ident.group(), line, "ident"))
            i = ident.end()
            continue
        number = NUMBER.match(source, i)
        if number:
            tokens.append(Token(number.group(), line, "number"))
            i = number.end()
            continue
        for punct in ("->", "::"):
            if source.startswith(punct, i):
                tokens.append(Token(punct, line, "punct"))
                i += 2
                break
        else:
            tokens.append(Token(c, line, "punct"))
            i += 1
    return tokens


def matching(tokens):
    """Index of the partner of every bracket, parenthesis and brace that has one."""
    pairs, stack = {}, []
    for index, token in enumerate(tokens):
        if token.text in "([{" and token.kind == "punct":
            stack.append(index)
        elif token.text in ")]}" and token.kind == "punct":
            if stack and tokens[stack[-1]].text == "([{"[")]}".index(token.text)]:
                opener = stack.pop()
                pairs[opener], pairs[index] = index, opener
            # An unbalanced closer (a macro's half, say) pairs with nothing.
    return pairs


def ends_operand(token):
    """True when `token` ends a value, so that a following '[' indexes it."""
    if token.kind == "ident":
        return token.text not in EXPRESSION_KEYWORDS
    return token.kind in ("number", "string") or token.text in (")", "]", "}", ">")


def is_lambda_start(tokens, index):
    if tokens[index].text != "[":
        return False
    if index + 1 < len(tokens) and tokens[index + 1].text == "[":
        return False  # an attribute
    if index > 0 and tokens[index - 1].text == "[":
        return False
    return index == 0 or not ends_operand(tokens[index - 1])


def after_trailing_return_type(tokens, index):
    """True when the tokens before `index` are `-> type`, so a '{' there opens a body."""
    depth = 0
    i = index - 1
    while i >= 0:
        text = tokens[i].text
        if text == ">":
            depth += 1
        elif text == "<":
            depth -= 1
            if depth < 0:
                return False
        elif text == "->":
            return depth == 0
        elif text == "," and depth > 0:
            pass
        elif text == ")" or text == "(":
            if depth == 0:
                return False
        elif not (tokens[i].kind in ("ident", "number") or text in ("::", "*", "&")):
            return False
        i -= 1
    return False


def is_block_brace(tokens, index):
    """True when the '{' at `index` opens a block or a body, not a braced initialiser."""
    if index == 0:
        return True
    before = tokens[index - 1]
    if before.text in (")", "]", ";", "{", "}", ":"):
        return True
    if before.kind == "ident" and before.text in BLOCK_OPENERS:
        return True
    return after_trailing_return_type(tokens, index)


def lambda_for_body(tokens, pairs, brace):
    """The introducer of the lambda whose body opens at `brace`, or None for any other block."""
    i = brace - 1
    if after_trailing_return_type(tokens, brace):
        while i >= 0 and tokens[i].text != "->":
            i -= 1
        i -= 1
    while i >= 0 and tokens[i].text in ("mutable", "noexcept", "constexpr", "consteval", "static"):
        i -= 1
    if i >= 0 and tokens[i].text == ")":
        i = pairs.get(i, 0) - 1
    if i >= 0 and tokens[i].text == ">":  # template parameters
        depth = 0
        while i >= 0:
            depth += {">": 1, "<": -1}.get(tokens[i].text, 0)
            i -= 1
            if depth == 0:
                break
    if i >= 0 and tokens[i].text == "]" and i in pairs and is_lambda_start(tokens, pairs[i]):
        return pairs[i]
    return None


def full_expression(tokens, pairs, at):
    """The token range [start, end) of the full expression that holds the co_await at `at`."""
    start = at
    while start > 0:
        token = tokens[start - 1]
        text = token.text
        if token.kind == "punct" and text in (")", "]", "}"):
            opener = pairs.get(start - 1)
            if opener is None:
                break
            if text == ")" and opener > 0 and tokens[opener - 1].text in CONTROL_KEYWORDS:
                break  # `if (cond) co_await ...`: the condition is an expression of its own
            if text == "}" and is_block_brace(tokens, opener):
                introducer = lambda_for_body(tokens, pairs, opener)
                if introducer is None:
                    break
                opener = introducer
            start = opener
            continue
        if token.kind == "punct" and text in ("(", "[", "{"):
            if text == "(" and start - 1 > 0 and tokens[start - 2].text in CONTROL_KEYWORDS:
                break
            if text == "{" and is_block_brace(tokens, start - 1):
                break
            start -= 1  # an enclosing call or initialiser: the full expression goes on outside it
            continue
        if text == ";" or (token.kind == "ident" and text in ("else", "do")):
            break
        start -= 1
    end = start
    depth = 0
    while end < len(tokens):
        text = tokens[end].text
        if tokens[end].kind == "punct":
            if text in "([{":
                depth += 1
            elif text in ")]}":
                if depth == 0:
                    break
                depth -= 1
            elif text == ";" and depth == 0:
                break
        end += 1
    return start, end


def skip_lambda(tokens, pairs, index):
    """Index just after the lambda whose introducer is at `index` (its body included)."""
    i = pairs.get(index, index) + 1
    angles = 0
    while i < len(tokens):
        text = tokens[i].text
        if text == "{" and is_block_brace(tokens, i):
            return pairs.get(i, i) + 1
        if text in ("(", "["):
            i = pairs.get(i, i) + 1
            continue
        if text == "<":
            angles += 1
        elif text == ">":
            angles -= 1
        elif text in (";", ")", "}") or (text == "," and angles <= 0):
            return i
        i += 1
    return i


def coroutine_parameter_lists(tokens, pairs):
    """(open, close) of the parameter list of every function declared to return an awaitable."""
    for index, token in enumerate(tokens):
        if token.text != "awaitable" or index + 1 >= len(tokens) or tokens[index + 1].text != "<":
            continue
        depth, i = 0, index + 1
        while i < len(tokens):
            depth += {"<": 1, ">": -1}.get(tokens[i].text, 0)
            if tokens[i].text in ("(", "["):
                i = pairs.get(i, i)
            i += 1
            if depth == 0:
                break
        while i + 1 < len(tokens) and (tokens[i].kind == "ident" or tokens[i].text == "::"):
            i += 1
        if i > 0 and tokens[i - 1].kind == "ident" and i < len(tokens) and tokens[i].text == "(" and i in pairs:
            yield i, pairs[i]


def braced_default_arguments(tokens, pairs, found):
    """A braced or lambda default argument of a coroutine is built inside every co_await of a
    call that leaves it out, where no reader of the call can see it."""
    for open_index, close_index in coroutine_parameter_lists(tokens, pairs):
        i = open_index + 1
        while i < close_index:
            if tokens[i].text in ("(", "["):
                i = pairs.get(i, i) + 1
                continue
            if tokens[i].text != "=":
                i += 1
                continue
            angles = 0
            i += 1
            while i < close_index:
                text = tokens[i].text
                if text == "<":
                    angles += 1
                elif text == ">":
                    angles -= 1
                elif text == "," and angles <= 0:
                    break
                elif text == "{" or is_lambda_start(tokens, i):
                    found.setdefault(i, (tokens[i].line, "a braced or lambda default argument of a coroutine "
                                                          "(built in the co_await of every call that leaves it out)",
                                         TEMPORARY_RULE))
                    i = pairs.get(i, i)
                elif text in ("(", "["):
                    i = pairs.get(i, i)
                i += 1


def conditionals(tokens, pairs, start, end, found):
    """Every ?: in tokens[start:end], outside the bodies of lambdas (flagged on their own)."""
    i = start
    while i < end:
        if is_lambda_start(tokens, i):
            i = skip_lambda(tokens, pairs, i)
            continue
        if tokens[i].text == "?" and tokens[i].kind == "punct":
            found.setdefault(i, (tokens[i].line, "a ?: in a co_await expression", CONDITIONAL_RULE))
        i += 1


def enclosing_control(tokens, pairs, at):
    """(keyword, open, close) of the if/while/for/switch parentheses around the token at `at`,
    or None when a block, a lambda body or a statement comes first."""
    i = at - 1
    while i >= 0:
        token = tokens[i]
        if token.kind == "punct" and token.text in (")", "]", "}") and i in pairs:
            i = pairs[i] - 1
            continue
        if token.kind == "punct" and token.text in ("(", "[", "{"):
            if token.text == "{" and is_block_brace(tokens, i):
                return None
            if token.text == "(" and i > 0 and tokens[i - 1].text in ("if", "while", "for", "switch"):
                return (tokens[i - 1].text, i, pairs.get(i, len(tokens)))
            i -= 1
            continue
        if token.text == ";" and token.kind == "punct":
            # Inside the parentheses of a for, an if or a switch a ';' only separates their
            # parts; anywhere else it ends the statement the co_await is in.
            j = i - 1
            while j >= 0:
                if tokens[j].text in (")", "]", "}") and j in pairs:
                    j = pairs[j] - 1
                    continue
                if tokens[j].text in ("(", "[", "{"):
                    break
                j -= 1
            if j > 0 and tokens[j].text == "(" and tokens[j - 1].text in ("if", "for", "switch"):
                i = j
                continue
            return None
        i -= 1
    return None


def top_level_parts(tokens, pairs, open_index, close_index, separator):
    """The ranges between the depth-0 `separator` tokens inside a pair of parentheses."""
    parts, begin, i = [], open_index + 1, open_index + 1
    while i < close_index:
        if tokens[i].text in ("(", "[", "{") and i in pairs:
            i = pairs[i] + 1
            continue
        if tokens[i].text == separator:
            parts.append((begin, i))
            begin = i + 1
        i += 1
    parts.append((begin, close_index))
    return parts


def is_declaration(tokens, pairs, start, end):
    """True when tokens[start:end] declare a variable: `auto x = ...`, `std::optional<T> x{...}`."""
    i = start
    while i < end:
        text = tokens[i].text
        if text == "[" and i in pairs and i > start:  # a structured binding
            i = pairs[i] + 1
            continue
        if text == "{" or (text == "=" and i + 1 < end and tokens[i + 1].text != "="):
            break
        if not (tokens[i].kind == "ident" and text not in EXPRESSION_KEYWORDS) and text not in (
                "::", "<", ">", ",", "*", "&"):
            return False
        i += 1
    else:
        return False
    words = [t for t in tokens[start:i] if t.kind == "ident"]
    return len(words) >= 2 or (len(words) == 1 and tokens[i - 1].text == "]")


def await_in_condition(tokens, pairs, at):
    """True when the co_await at `at` sits in the condition of an if/while/for/switch."""
    control = enclosing_control(tokens, pairs, at)
    if control is None:
        return False
    keyword, open_index, close_index = control
    parts = top_level_parts(tokens, pairs, open_index, close_index, ";")
    part = next((p for p in parts if p[0] <= at < p[1]), None)
    if part is None:
        return False
    if keyword == "for":
        if len(parts) != 3:
            return False  # a range-for: the range is measured fine
        return part == parts[1]
    if keyword in ("if", "switch") and len(parts) == 2 and part == parts[0]:
        return False  # the init-statement
    return not is_declaration(tokens, pairs, *part)


def findings_in(tokens):
    """(line, what, rule) for every form of co_await in TOKENS that g++ 12 may miscompile."""
    pairs = matching(tokens)
    found = {}
    braced_default_arguments(tokens, pairs, found)
    for at, token in enumerate(tokens):
        if token.kind != "ident" or token.text != "co_await":
            continue
        if await_in_condition(tokens, pairs, at):
            found.setdefault(at, (token.line, "a co_await in the condition of a statement", CONDITION_RULE))
        start, end = full_expression(tokens, pairs, at)
        conditionals(tokens, pairs, start, end, found)
        i = start
        while i < end:
            current = tokens[i]
            if current.kind == "punct" and is_lambda_start(tokens, i):
                found.setdefault(i, (current.line, "a lambda in a co_await expression", TEMPORARY_RULE))
                i = skip_lambda(tokens, pairs, i)
                continue
            if current.kind == "punct" and current.text == "{" and not is_block_brace(tokens, i):
                found.setdefault(i, (current.line, "a braced initialiser in a co_await expression", TEMPORARY_RULE))
            i += 1
    return [found[key] for key in sorted(found)]


def scan_text(source):
    macros = []
    found = findings_in(tokenize(source, macros=macros))
    # A macro's body is read as the code it becomes wherever it is used.
    for body, line in macros:
        found += findings_in(tokenize(body, line, at_line_start=False))
    return sorted(found)


def source_files(paths):
    for path in paths:
        if os.path.isfile(path):
            yield path
            continue
        for folder, dirs, files in os.walk(path):
            dirs[:] = sorted(d for d in dirs if not d.startswith("."))
            for name in sorted(files):
                if name.endswith(SOURCE_SUFFIXES):
                    yield os.path.join(folder, name)


# Each case: (name, source, whether it must be flagged).
SELF_TEST_CASES = [
    ("lambda with a by-value capture", "co_await on_blocking([x] { return x; });", True),
    ("lambda with an init capture", "co_await on_blocking([fn = std::move(fn)] { fn(); });", True),
    ("lambda with reference captures only", "co_return co_await on_main([&] { return show(); });", True),
    ("lambda without captures", "co_await on_main([]() -> void { quit(); });", True),
    ("lambda on a later line of the expression",
     "auto found = co_await wexel::on_blocking(\n    [&]() -> std::expected<void, std::string> {\n"
     "      return run();\n    });", True),
    ("lambda as a later argument", "co_await accept_loop(acceptor, [&](tcp::socket s) { serve(std::move(s)); });",
     True),
    ("lambda before the await in the same expression", "int r = call([x] { return x; }) + co_await one();", True),
    ("lambda after the await in the same expression", "r += co_await one() + call([x] { return x; });", True),
    ("coroutine lambda called in place", "co_await [x]() -> asio::awaitable<void> { co_return; }();", True),
    ("lambda called in place before the await", "auto x = [y] { return y; }() + co_await one();", True),
    ("lambda with a comma in its return type",
     "co_await f([&]() -> std::expected<void, std::string> { return {}; }, Foo{1});", True),
    ("braced temporary argument", "co_await ports.ask(ConfirmDialog{title, body});", True),
    ("braced temporary over several lines",
     "const bool ok = co_await ports.ask(ConfirmDialog{kTitle, kBody,\n    kYes, kNo});", True),
    ("empty braced temporary", "co_await f(std::error_code{});", True),
    ("braced temporary of a template type", "co_await f(std::vector<int>{1, 2});", True),
    ("braced list argument", "co_await take({held, 1});", True),
    ("await inside a braced initialiser", "auto v = use(Agg{held, co_await one()});", True),
    ("declared aggregate with an await in its braces", "Agg a{held, co_await one()};", True),
    ("lambda in an if condition with an await", "if (co_await f([x] { return x; })) go();", True),
    ("lambda after an attribute-free subscript", "co_await f(items[0], [y] { return y; });", True),
    ("braced default argument of a coroutine",
     "}\nstatic asio::awaitable<int> launch(Config c, Timings t = {}, Choice choose = {});\nvoid g() {", True),
    ("typed braced default argument of a coroutine", "}\nasio::awaitable<void> f(int a, Foo b = Foo{1, 2}) {", True),
    ("lambda default argument of a coroutine", "}\nasio::awaitable<void> f(std::function<void()> g = [] {}) {",
     True),
    ("plain default arguments of a coroutine",
     "}\nasio::awaitable<std::optional<R>> call(Pool& p, std::function<R()> job,\n"
     "    time_point deadline = time_point::max(), int n = 3) {", False),
    ("braced default argument of a plain function", "}\nint f(Timings t = {}) {", False),
    ("named function moved in", "co_await on_blocking(std::move(work));", False),
    ("asynchronous operation", "co_await x.async_op(asio::use_awaitable);", False),
    ("operation with a tuple token", "auto [ec, n] = co_await socket.async_read_some(asio::buffer(b, 1), use_tuple);",
     False),
    ("awaitable operators", "auto r = co_await (out->next() || child.wait() || cancel->wait());", False),
    ("parenthesised temporary", "co_await reply(client, 403, std::string(\"Forbidden\") + host);", False),
    ("subscript in the expression", "co_await write(buffers[i], sizes[i]);", False),
    ("await inside a lambda body",
     "auto task = [&]() -> asio::awaitable<void> {\n  auto r = co_await (signal.wait() || sleep_for(1s));\n};",
     False),
    ("await in a block after a control statement", "if (ready) { co_await stop(); }", False),
    ("lambda in the condition, await in the body", "if (any_of(v, [](int x) { return x; })) co_await stop();",
     False),
    ("await in the init-statement of an if",
     "if (auto read = co_await read_more(); !read) co_return std::unexpected(read.error());", False),
    ("lambda in an earlier statement", "auto work = [x] { return x; };\nco_await on_blocking(std::move(work));",
     False),
    ("braced initialiser in an earlier statement", "Foo foo{1, 2};\nco_await use(std::move(foo));", False),
    ("await in a comment or a string", "// co_await f([x] { });\nlog(\"co_await g({1})\");", False),
    ("array delete before an await", "delete[] p;\nco_await f(q);", False),
    ("await of the executor", "asio::steady_timer t(co_await asio::this_coro::executor, d);", False),
    ("template arguments", "co_await asio::async_initiate<const asio::use_awaitable_t<>&, void(T)>(std::move(start), "
     "asio::use_awaitable);", False),
    ("?: of two constructed temporaries", "co_await f(c ? T(1) : T(2));", True),
    ("?: of a temporary and a name", "co_await f(c ? T(1) : named);", True),
    ("?: of std::string temporaries", "co_await f(c ? std::string(\"a\") : std::string(\"b\"));", True),
    ("?: of function results", "co_await f(c ? make(1) : make(2));", True),
    ("?: of a name and a string literal", "co_await f(c ? name : \"literal\");", True),
    ("?: of a moved name and a name", "co_await f(c ? std::move(a) : a);", True),
    ("?: of two moved names (refused to be safe)", "co_await f(c ? std::move(a) : std::move(b));", True),
    ("?: of a braced temporary", "co_await f(c ? T{1} : named);", True),
    ("?: nested in the other arm", "co_await f(a ? x : b ? T(1) : y);", True),
    ("?: before the await in the same expression", "int n = size(c ? T(1) : T(2)) + co_await one();", True),
    ("?: after the await in the same expression", "int n = co_await one() + size(c ? T(1) : T(2));", True),
    ("?: with an await in an arm", "co_await f(c ? T(1) : T(co_await g()));", True),
    ("?: on a later line of the expression",
     "co_await ports.ask(title,\n    confirmed ? std::string(kYes)\n              : std::string(kNo));", True),
    ("?: of a std::string name and a const char* name",
     "const std::string& name = a;\nconst char* other = b;\nco_await f(c ? name : other);", True),
    ("?: of two names", "co_await f(c ? first : second);", True),
    ("?: of member and pointer names", "co_await f(c ? a.first : p->second, c ? *q : items[i]);", True),
    ("?: of literals of different types", "co_await sleep_for(c ? 1s : 250ms);", True),
    ("?: of two string literals", "co_await f(c ? \"yes\" : \"no\");", True),
    ("?: named before the await", "const auto& chosen = c ? first : second;\nco_await f(chosen);", False),
    ("?: in an earlier statement", "auto t = c ? T(1) : T(2);\nco_await f(std::move(t));", False),
    ("?: in the condition of an if whose body awaits", "if (c ? a() : b()) co_await f();", False),
    ("await in an if condition", "if (co_await write_all(head)) co_return;", True),
    ("negated await in an if condition", "if (!co_await f()) go();", True),
    ("await after && in an if condition", "if (ports.hand_off && co_await ports.hand_off()) stop();", True),
    ("await in a call in an if condition", "if (!on_strand(co_await asio::this_coro::executor)) go();", True),
    ("await in an else-if condition", "if (a) go();\nelse if (co_await f()) stop();", True),
    ("await in the condition after an init-statement", "if (auto x = g(); co_await f(x)) go();", True),
    ("assignment in an if condition", "if ((n = co_await f())) go();", True),
    ("await in a while condition", "while (co_await more()) use();", True),
    ("await in a for condition", "for (int i = 0; co_await more(); ++i) use(i);", True),
    ("await in a switch condition", "switch (co_await kind()) { default: break; }", True),
    ("await in a do-while condition", "do { use(); } while (co_await more());", True),
    ("await in a nested if condition", "if (a) {\n  if (co_await f()) go();\n}", True),
    ("declaration as an if condition", "if (auto ended = co_await child.wait()) use(*ended);", False),
    ("declaration as a while condition", "while (auto line = co_await out->next()) use(*line);", False),
    ("typed declaration as a switch condition", "switch (std::optional<int> k = co_await kind()) { default: break; }",
     False),
    ("await in the init-statement of a switch", "switch (auto k = co_await kind(); k) { default: break; }", False),
    ("await in the init and the increment of a for",
     "for (auto n = co_await first(); n; n = co_await next(n)) use(n);", False),
    ("range-for over an awaited list", "for (auto& x : co_await list()) use(x);", False),
    ("await in the body of a for", "for (int i = 0; i < n; ++i) co_await step(i);", False),
    ("await after a loop in the same block", "for (int i = 0; i < n; ++i) { use(i); }\nco_await f();", False),
    ("await in a lambda body inside a condition",
     "if (start([&]() -> asio::awaitable<void> { co_await f(); })) go();", False),
    ("trailing-return lambda body holding an await",
     "spawn([&]() -> asio::awaitable<std::optional<int>> { co_return co_await f(); }());", False),
    ("lambda in a #define body", "#define RUN_ON_MAIN(x) co_await on_main([&] { return x; })", True),
    ("?: in a continued #define body", "#define AWAIT_PICK(c, a, b) \\\n  co_await f((c) ? (a) : (b))", True),
    ("await in a condition in an object-like #define", "#define STOP_IF_DONE if (co_await done()) co_return", True),
    ("#define without an await", "#define PICK(c, a, b) ((c) ? (a) : (b))\nauto r = PICK(x, y, z);\nco_await f(r);",
     False),
    ("function body after a trailing return type",
     "auto f() -> asio::awaitable<int> {\n  co_return co_await g();\n}", False),
]


def self_test():
    failures = 0
    for name, source, flagged in SELF_TEST_CASES:
        wrapped = "asio::awaitable<void> case_body() {\n" + source + "\n}\n"
        found = scan_text(wrapped)
        if bool(found) != flagged:
            failures += 1
            print(f"self-test: {name}: expected {'a finding' if flagged else 'none'}, got {found}")
    print(f"self-test: {len(SELF_TEST_CASES) - failures} of {len(SELF_TEST_CASES)} cases as expected")
    return 1 if failures else 0


def main(argv):
    if argv[1:] == ["--self-test"]:
        return self_test()
    root = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
    paths = argv[1:] or [os.path.join(root, d) for d in DEFAULT_DIRS]
    count = 0
    for path in source_files(paths):
        with open(path, encoding="utf-8", errors="replace") as f:
            found = scan_text(f.read())
        shown = os.path.relpath(path, root) if path.startswith(root + os.sep) else path
        for line, what, rule in found:
            print(f"{shown}:{line}: {what}: {rule}")
        count += len(found)
    return 1 if count else 0


if __name__ == "__main__":
    sys.exit(main(sys.argv))
