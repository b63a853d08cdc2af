#!/usr/bin/python3
"""scripts/soak's finding of the soaks, on small trees made in a temporary
folder: each soak by the name its test gives the soak helper, the test that
runs it, the tree it runs in; and the marks and command lines it refuses."""
import os
import shutil
import subprocess
import tempfile
import unittest

SCRIPT = os.path.normpath(os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "soak"))

TREE = {
    "Device/A/tests/SessionTests.cpp": (
        '#include "Soak.h"\n'
        "TEST(Helpers, Something) { }\n"
        "TEST_P(SessionTest, RunsLong) {\n"
        '  const SoakPlan plan = SoakPlan::Of("session", {1, 2}, 3);\n'
        "}\n"),
    "Device/A/tests/CycleTests.cpp": (
        "TEST_F(CycleTest, Cycles) {\n"
        '  const SoakPlan plan =\n      SoakPlan::Of("cycles", {0}, 2.0);\n'
        "}\n"),
    "Platform/B/tests/ServiceSoakThreadTests.cpp": (
        "TEST(ServiceSoak, Seeds) {\n"
        '  auto plan = SoakPlan::Of( "service-soak", {1}, 1);\n'
        "}\n"),
    "Platform/B/tests/NoSoakTests.cpp": "TEST(Plain, Test) { }\n",
    # A test whose header runs over two lines.
    "Platform/B/tests/WrappedTests.cpp": (
        "TEST_F(Other, First) { }\n"
        "TEST_F(WrappedFixture,\n       AVeryLongTestName) {\n"
        '  const SoakPlan plan = SoakPlan::Of(\n      "wrapped", {1}, 1);\n'
        "}\n"),
}


def run(files, *args):
    """(exit code, output) of `scripts/soak --list` (or args) on TREE with
    `files` added or replaced (None removes one)."""
    with tempfile.TemporaryDirectory() as root:
        os.makedirs(os.path.join(root, "scripts"))
        shutil.copy(SCRIPT, os.path.join(root, "scripts", "soak"))
        for path, text in {**TREE, **files}.items():
            if text is None:
                continue
            full = os.path.join(root, path)
            os.makedirs(os.path.dirname(full), exist_ok=True)
            with open(full, "w") as f:
                f.write(text)
        done = subprocess.run([os.path.join(root, "scripts", "soak"), *(args or ("--list",))],
                              capture_output=True, text=True, timeout=60)
        return done.returncode, done.stdout + done.stderr


class FindsTheSoaks(unittest.TestCase):
    def test_each_soak_by_its_name_with_its_test_and_tree(self):
        code, out = run({})
        self.assertEqual(code, 0, out)
        rows = {line.split()[0]: line.split()[1:] for line in out.splitlines()}
        self.assertEqual(set(rows), {"session", "cycles", "service-soak", "wrapped"})
        self.assertEqual(rows["wrapped"][1], "WrappedFixture.AVeryLongTestName")
        # A parameterised test is matched whatever its instantiation.
        self.assertEqual(rows["session"], ["Device/A/tests/SessionTests.cpp", "*/SessionTest.RunsLong/*",
                                           "(build/soak)"])
        self.assertEqual(rows["cycles"], ["Device/A/tests/CycleTests.cpp", "CycleTest.Cycles", "(build/soak)"])
        # A suite that starts threads runs under ThreadSanitizer.
        self.assertEqual(rows["service-soak"], ["Platform/B/tests/ServiceSoakThreadTests.cpp",
                                                "ServiceSoak.Seeds", "(build/tsan)"])

    def test_only_the_soaks_asked_for(self):
        code, out = run({}, "--list", "--only", "cycles,session")
        self.assertEqual(code, 0, out)
        self.assertEqual(sorted(line.split()[0] for line in out.splitlines()), ["cycles", "session"])


class Refuses(unittest.TestCase):
    def test_marks_it_cannot_place(self):
        cases = [
            ("a mark outside any test",
             {"Device/C/tests/HelperTests.cpp": 'auto p = SoakPlan::Of("loose", {1}, 1);\n'},
             "not inside a test"),
            ("one name twice",
             {"Device/C/tests/OtherTests.cpp": 'TEST(O, T) { SoakPlan::Of("cycles", {1}, 1); }\n'},
             "named twice"),
            ("a name that is not a plain string",
             {"Device/C/tests/NamedTests.cpp": 'TEST(N, T) { SoakPlan::Of(kName, {1}, 1); }\n'},
             "not a plain string"),
            ("two soaks in one test",
             {"Device/C/tests/TwoTests.cpp": 'TEST(T, T) {\n SoakPlan::Of("a", {1}, 1);\n SoakPlan::Of("b", {1}, 1);\n}\n'},
             "are in one test"),
        ]
        for what, files, message in cases:
            with self.subTest(what):
                code, out = run(files)
                self.assertNotEqual(code, 0, out)
                self.assertIn(message, out)

    def test_command_lines(self):
        cases = [
            ("an unknown soak", ("--only", "nothing")),
            ("no time", ("--minutes", "0")),
            ("a length that is not a number", ("--minutes", "ten")),
            ("no cores", ("--jobs", "0")),
        ]
        for what, args in cases:
            with self.subTest(what):
                code, out = run({}, *args)
                self.assertEqual(code, 2, out)


if __name__ == "__main__":
    unittest.main()
