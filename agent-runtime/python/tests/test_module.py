"""The module's surface: attributes, signature, argument binding and the
faults run_turn raises before a turn starts."""
import importlib
import inspect
import json
import os
import sys
import unittest

import tavrix_agent_runtime_native as native
from harness import PARAMS, Turn, run_python


class ModuleSurfaceTest(unittest.TestCase):
    def test_attributes(self):
        self.assertEqual(native.__all__, ["run_turn", "__version__", "CORELOOP_API_VERSION"])
        self.assertEqual(native.__version__, "1.0.7")
        self.assertIs(type(native.CORELOOP_API_VERSION), int)
        self.assertEqual(native.CORELOOP_API_VERSION, 1)
        self.assertEqual(native.__doc__, "")
        # No classes and no exception types of its own.
        public = [n for n in vars(native) if not n.startswith("__") or n == "__version__"]
        self.assertEqual(public, ["run_turn", "__version__", "CORELOOP_API_VERSION"])

    def test_signature_and_no_docstring(self):
        sig = inspect.signature(native.run_turn)
        self.assertEqual(tuple(sig.parameters), PARAMS)
        for p in sig.parameters.values():
            self.assertEqual(p.kind, inspect.Parameter.POSITIONAL_OR_KEYWORD)
            self.assertIs(p.default, inspect.Parameter.empty)
        self.assertIsNone(native.run_turn.__doc__)
        self.assertEqual(native.run_turn.__text_signature__, "(" + ", ".join(PARAMS) + ")")

    def test_reimport_returns_the_same_module(self):
        del sys.modules["tavrix_agent_runtime_native"]
        try:
            again = importlib.import_module("tavrix_agent_runtime_native")
            self.assertIs(again, native)
        finally:
            sys.modules["tavrix_agent_runtime_native"] = native

    def test_second_interpreter_cannot_import(self):
        try:
            import _testcapi
        except ImportError:
            self.skipTest("no _testcapi in this interpreter")
        if not hasattr(_testcapi, "run_in_subinterp"):
            self.skipTest("no sub-interpreter runner")
        import os
        import tempfile
        with tempfile.TemporaryDirectory() as tmp:
            out = os.path.join(tmp, "out")
            code = (
                "try:\n"
                "    import tavrix_agent_runtime_native\n"
                "    r = 'imported'\n"
                "except ImportError as e:\n"
                "    r = 'ImportError'\n"
                "open(%r, 'w').write(r)\n" % out)
            _testcapi.run_in_subinterp(code)
            with open(out) as f:
                self.assertEqual(f.read(), "ImportError")


    def test_destroyed_owner_interpreter_passes_nothing_on(self):
        # The first sub-interpreter to import the module owns it; once it is
        # destroyed, later interpreters (which may be given its address) and the
        # main one are refused like any other.
        try:
            import _xxsubinterpreters  # noqa: F401
        except ImportError:
            self.skipTest("no _xxsubinterpreters in this Python")
        probe = ("try:\n"
                 "    import tavrix_agent_runtime_native as m\n"
                 "    print('module', m.__version__, m.run_turn is not None)\n"
                 "except ImportError:\n"
                 "    print('ImportError')\n")
        code = ("import _xxsubinterpreters as si\n"
                "probe = %r\n"
                "for _ in range(4):\n"
                "    iid = si.create()\n"
                "    si.run_string(iid, probe)\n"
                "    si.destroy(iid)\n"
                "exec(probe)\n" % probe)
        out = run_python(self, code, 60)
        self.assertEqual(out.stdout.splitlines(), ["module 1.0.7 True"] + ["ImportError"] * 4, out.stderr)

    def test_sub_interpreter_owner_runs_its_callbacks_in_itself(self):
        # Every callback, also exec_tool on the workers of a concurrent batch, runs in
        # the interpreter that called run_turn; the sub-interpreter keeps no thread
        # state of the bridge between turns, so it runs code again and is destroyed,
        # and the program ends cleanly.
        try:
            import _xxsubinterpreters  # noqa: F401
        except ImportError:
            self.skipTest("no _xxsubinterpreters in this Python")
        turn = ("import sys, threading\n"
                "sys.path[:0] = %r\n"
                "import _xxsubinterpreters as si\n"
                "from harness import PARAMS, Turn, content, tool_call\n"
                "barrier = threading.Barrier(3, timeout=30)\n"
                "t = Turn([[tool_call(c, 't', {'c': c}) for c in 'abc'], [content('end')]],\n"
                "         tools={'t': lambda a: barrier.wait() and None or {'success': True}}, safe={'t'})\n"
                "seen = {}\n"
                "def recording(name, call):\n"
                "    def record(*args):\n"
                "        seen.setdefault(name, set()).add(int(si.get_current()))\n"
                "        return call(*args)\n"
                "    return record\n"
                "t.run(**{n: recording(n, getattr(t, n)) for n in PARAMS[5:]})\n"
                "print(t.event('completion')['status'], sorted(seen), sorted(set().union(*seen.values())))\n"
                % (sys.path,))
        code = ("import _xxsubinterpreters as si\n"
                "turn = %r\n"
                "iid = si.create()\n"
                "print('owner', int(iid))\n"
                "si.run_string(iid, turn)\n"
                "si.run_string(iid, turn)\n"
                "si.destroy(iid)\n"
                "print('destroyed')\n" % turn)
        out = run_python(self, code, 60)
        names = ["emit", "exec_tool", "next_stream_chunk", "post_tool_result", "stream_llm", "sync_context",
                 "sync_history", "tool_concurrency_safe", "tool_dedup_exempt", "before_completion",
                 "poll_control", "pre_step"]
        line = "completed %s [1]" % sorted(names)
        self.assertEqual((out.returncode, out.stdout.splitlines()), (0, ["owner 1", line, line, "destroyed"]),
                         out.stderr)
        self.assertNotIn("Fatal Python error", out.stderr)


class ReadmeExampleTest(unittest.TestCase):
    def test_the_documented_turn_runs(self):
        import contextlib
        import io
        import os
        import re
        readme = os.path.join(os.path.dirname(__file__), "..", "README.md")
        with open(readme, encoding="utf-8") as f:
            code = re.search(r"## A minimal turn\n\n```python\n(.*?)```", f.read(), re.S).group(1)
        out = io.StringIO()
        with contextlib.redirect_stdout(out):
            exec(code, {})
        self.assertTrue(out.getvalue().endswith("Hello!\n"), out.getvalue())


class ArgumentBindingTest(unittest.TestCase):
    def setUp(self):
        self.args = Turn().arguments()

    def test_wrong_arity_and_names(self):
        positional = [self.args[n] for n in PARAMS]
        with self.assertRaisesRegex(TypeError, "run_turn"):
            native.run_turn(*positional[:-1])
        with self.assertRaises(TypeError):
            native.run_turn(*positional, None)
        with self.assertRaises(TypeError):
            native.run_turn(*positional, config_json="{}")
        with self.assertRaises(TypeError):
            native.run_turn(**self.args, surplus=1)

    def test_text_parameters_must_be_str(self):
        for name in PARAMS[:5]:
            for bad in (b"{}", None, 1):
                with self.subTest(name=name, value=bad):
                    args = dict(self.args, **{name: bad})
                    with self.assertRaisesRegex(TypeError, "'%s' must be str" % name):
                        native.run_turn(**args)

    def test_lone_surrogate_raises_unicode_encode_error(self):
        with self.assertRaises(UnicodeEncodeError):
            native.run_turn(**dict(self.args, provider_name="\ud800"))

    def test_invalid_json_raises_runtime_error_in_order(self):
        cases = [
            ({"config_json": ""}, "EOF while parsing a value at line 1 column 0"),
            ({"messages_json": ""}, "EOF while parsing a value at line 1 column 0"),
            ({"config_json": "{", "messages_json": "x"}, "EOF while parsing an object at line 1 column 1"),
            ({"messages_json": "x", "tools_json": ""}, "expected value at line 1 column 1"),
            ({"tools_json": "[1,]"}, "trailing comma at line 1 column 4"),
            ({"messages_json": "{}"}, "messages must be an array"),
            ({"messages_json": "[{}]"}, "message.role required"),
            ({"messages_json": '[{"role":"u"},"x"]'}, "message must be an object"),
            ({"messages_json": '[{"role":"u","content":[1]}]'}, "content part must be an object"),
        ]
        for overrides, message in cases:
            with self.subTest(overrides=overrides):
                with self.assertRaises(RuntimeError) as caught:
                    native.run_turn(**dict(self.args, **overrides))
                self.assertEqual(str(caught.exception), message)

    @unittest.skipIf("libasan" in os.environ.get("LD_PRELOAD", ""),
                     "the sanitizer's run time needs descriptors of its own")
    def test_run_time_that_cannot_be_created_raises_runtime_error(self):
        # With every file descriptor in use the turn's event loop cannot be made.
        import subprocess
        code = (
            "import resource, json, sys\n"
            "sys.path[:0] = %r\n"
            "from harness import Turn, content, tool_call\n"
            "import tavrix_agent_runtime_native as native\n"
            "args = Turn([[tool_call('a', 't')], [content('x')]],\n"
            "            tools={'t': lambda a: {'success': True}}).arguments()\n"
            "resource.setrlimit(resource.RLIMIT_NOFILE, (64, resource.getrlimit(resource.RLIMIT_NOFILE)[1]))\n"
            "held = []\n"
            "try:\n"
            "    while True: held.append(open('/dev/null'))\n"
            "except OSError: pass\n"
            "try:\n"
            "    native.run_turn(**args)\n"
            "    print('returned')\n"
            "except RuntimeError as e:\n"
            "    print('RuntimeError:', e)\n" % (sys.path,))
        out = subprocess.run([sys.executable, "-c", code], capture_output=True, text=True, timeout=60)
        self.assertRegex(out.stdout.strip(), "^RuntimeError: .*Too many open files$", out.stderr)

    def test_callables_are_not_checked_at_call_time(self):
        # Only the faults of the texts are reported before the turn; a None
        # callable is accepted and fails only when called.
        turn = Turn()
        args = dict(turn.arguments(), **{n: None for n in PARAMS[5:]})
        result = json.loads(native.run_turn(**args))
        self.assertIn("history", result)


class CommaLocaleTest(unittest.TestCase):
    # A GUI program sets the user's locale for the whole process; where its decimal mark is a
    # comma, the C library's number reading stops at the point. A message's reasoning details
    # come back in the result as they were read.
    def test_numbers_read_as_in_the_c_locale(self):
        import subprocess
        import tempfile
        code = (
            "import locale, sys\n"
            "sys.path[:0] = %r\n"
            "from harness import Turn\n"
            "locale.setlocale(locale.LC_ALL, 'de_DE.UTF-8')\n"
            "print(locale.localeconv()['decimal_point'])\n"
            "for details in ('[1.5e400]', '[2.5e-400, 1.25]'):\n"
            "    messages = '[{\"role\": \"user\", \"reasoning_details\": %%s}]' %% details\n"
            "    try:\n"
            "        print(Turn().run(messages_json=messages)['history'][0]['reasoning_details'])\n"
            "    except RuntimeError as e:\n"
            "        print('RuntimeError:', e)\n" % (sys.path,))
        with tempfile.TemporaryDirectory() as locales:
            try:
                subprocess.run(["localedef", "-i", "de_DE", "-f", "UTF-8", os.path.join(locales, "de_DE.UTF-8")],
                               check=True, capture_output=True)
            except (OSError, subprocess.CalledProcessError) as e:
                self.fail("building de_DE.UTF-8 needs localedef and the locale sources (package locales): %s" % e)
            out = run_python(self, code, 60, env=dict(os.environ, LOCPATH=locales))
        self.assertEqual(out.stdout.splitlines(),
                         [",", "RuntimeError: number out of range at line 1 column 47", "[0.0, 1.25]"], out.stderr)


if __name__ == "__main__":
    unittest.main()
