#!/usr/bin/python3
"""scripts/soak's finding of the soaks, on small trees made in a temporary
folder: each soak by the name its test gives the soak helper, the test that
runs it, the tree it runs in; and the marks and command lines it refuses.
Then its runs, on such trees whose suites are stub programs: what counts as
a run that passed, how long a first run may take, and the replay of a soak
whose own length is a budget."""
import os
import re
import shutil
import subprocess
import tempfile
import time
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


def make_tree(root, files):
    os.makedirs(os.path.join(root, "scripts"), exist_ok=True)
    shutil.copy(SCRIPT, os.path.join(root, "scripts", "soak"))
    for path, text in {**TREE, **files}.items():
        if text is None:
            continue
        full = os.path.join(root, path)
        os.makedirs(os.path.dirname(full), exist_ok=True)
        with open(full, "w") as f:
            f.write(text)
        if path.startswith(("stub/", "scripts/")):
            os.chmod(full, 0o755)


def run(files, *args, timeout=60):
    """(exit code, output) of `scripts/soak --list` (or args) on TREE with
    `files` added or replaced (None removes one)."""
    with tempfile.TemporaryDirectory() as root:
        make_tree(root, files)
        done = subprocess.run([os.path.join(root, "scripts", "soak"), *(args or ("--list",))],
                              capture_output=True, text=True, timeout=timeout)
        return done.returncode, done.stdout + done.stderr


def line_of(text, what):
    return text[:text.index(what)].count("\n") + 1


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

    def test_each_mark_by_the_test_that_runs_it(self):
        # (what, files, soak, its file, its test filter)
        cases = [
            ("in a helper of the suite's file, defined after another test",
             {"Device/C/tests/LoopTests.cpp": (
                 "TEST(First, Other) { }\n"
                 "void Loop(int n) {\n"
                 '  const SoakPlan plan = SoakPlan::Of("helper", {1}, 1);\n'
                 "}\n"
                 "TEST(Second, RunsTheLoop) { Loop(3); }\n")},
             "helper", "Device/C/tests/LoopTests.cpp", "Second.RunsTheLoop"),
            ("in a header of the folder's support",
             {"Device/C/tests/support/LoopTest.h": (
                 "inline void RunLoop(std::function<void()> f) {\n"
                 '  auto plan = SoakPlan::Of("support", {1}, 1);\n'
                 "  if (true) { f(); }\n"
                 "}\n"),
              "Device/C/tests/LoopTests.cpp": "TEST_F(LoopTest, Runs) {\n  RunLoop([] {});\n}\n"},
             "support", "Device/C/tests/LoopTests.cpp", "LoopTest.Runs"),
            ("in a member of the support's fixture, called by another member",
             {"Device/C/tests/support/FixtureTest.cpp": (
                 "void FixtureTest::Seeds(const std::string& s) const {\n"
                 '  RunAll(SoakPlan::Of("deep", {1}, 1));\n'
                 "}\n"
                 "void FixtureTest::Outer() { for (int i = 0; i < 2; ++i) { Seeds(\"x\"); } }\n"),
              "Device/C/tests/DeepTests.cpp": "TEST_F(FixtureTest, Deep) { Outer(); }\n"},
             "deep", "Device/C/tests/DeepTests.cpp", "FixtureTest.Deep"),
            ("in a suite in a folder below tests/",
             {"Device/C/tests/screen/ScreenTests.cpp": 'TEST(Screen, Soaks) { SoakPlan::Of("screen", {1}, 1); }\n'},
             "screen", "Device/C/tests/screen/ScreenTests.cpp", "Screen.Soaks"),
            ("in a typed test",
             {"Device/C/tests/TypedTests.cpp": (
                 "TYPED_TEST(TypedSoak, Runs) {\n"
                 '  SoakPlan::Of("typed", {1}, 1);\n'
                 "}\n")},
             "typed", "Device/C/tests/TypedTests.cpp", "TypedSoak/*.Runs"),
            ("in a typed test of a pattern",
             {"Device/C/tests/PatternTests.cpp": 'TYPED_TEST_P(Pattern, Runs) { SoakPlan::Of("pattern", {1}, 1); }\n'},
             "pattern", "Device/C/tests/PatternTests.cpp", "*/Pattern/*.Runs"),
        ]
        for what, files, soak, source, filt in cases:
            with self.subTest(what):
                code, out = run(files)
                self.assertEqual(code, 0, out)
                rows = {line.split()[0]: line.split()[1:] for line in out.splitlines()}
                self.assertIn(soak, rows, out)
                self.assertEqual(rows[soak][:2], [source, filt])
                # The soaks beside it are all still found.
                self.assertLessEqual({"session", "cycles", "service-soak", "wrapped"}, set(rows))

    def test_comments_and_strings_hold_no_marks(self):
        code, out = run({"Device/C/tests/OldTests.cpp": (
            "// SoakPlan::Of(\"old\", {1}, 1);\n"
            "/* const SoakPlan plan = SoakPlan::Of(kName, {1}, 1);\n"
            "   TEST(Old, Gone) { } */\n"
            'TEST(Old, Text) { const char* s = "SoakPlan::Of(\\"quoted\\""; char c = \'{\'; }\n'
            'TEST(Old, Raw) { auto r = R"x(SoakPlan::Of("raw", {1}, 1) })x"; }\n'
            "TEST(Old, Live) {\n"
            "  int n = 1'000;  // a digit separator\n"
            '  SoakPlan::Of("live", {1}, 1);\n'
            "}\n")})
        self.assertEqual(code, 0, out)
        rows = {line.split()[0]: line.split()[1:] for line in out.splitlines()}
        self.assertEqual(set(rows), {"session", "cycles", "service-soak", "wrapped", "live"}, out)
        self.assertEqual(rows["live"][1], "Old.Live")

    def test_only_the_soaks_asked_for(self):
        code, out = run({}, "--list", "--only", "cycles,session")
        self.assertEqual(code, 0, out)
        self.assertEqual(sorted(line.split()[0] for line in out.splitlines()), ["cycles", "session"])


class TheTree(unittest.TestCase):
    def test_every_soak_the_readme_names_is_found_and_no_other(self):
        top = os.path.dirname(os.path.dirname(SCRIPT))
        with open(os.path.join(top, "README.md")) as f:
            readme = f.read()
        listed = readme[readme.index("The soaks, by name, and their length:"):]
        listed = listed[:listed.index("\n## ")]
        named = set(re.findall(r"^- `([A-Za-z0-9_.-]+)`:", listed, re.M))
        done = subprocess.run([SCRIPT, "--list"], capture_output=True, text=True, timeout=120)
        self.assertEqual(done.returncode, 0, done.stdout + done.stderr)
        found = {line.split()[0] for line in done.stdout.splitlines()}
        self.assertEqual(found, named)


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
            ("a call cut off at the end of its file",
             {"Device/C/tests/CutTests.cpp": 'TEST(C, T) {\n  SoakPlan::Of('},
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

    def test_marks_no_test_program_runs(self):
        # (what, files, the file and text of the mark, message)
        cases = [
            ("a test in a file that is no suite",
             {"Device/C/tests/LoopTest.cpp": 'TEST(Loop, T) {\n  SoakPlan::Of("single", {1}, 1);\n}\n'},
             "Device/C/tests/LoopTest.cpp", '"single"', "which no test program runs"),
            ("a suite's name outside any tests/ folder",
             {"Device/C/LoopTests.cpp": 'TEST(Loop, T) {\n  SoakPlan::Of("outside", {1}, 1);\n}\n'},
             "Device/C/LoopTests.cpp", '"outside"', "which no test program runs"),
            ("a benchmark",
             {"Benchmarks/Loop/LoopBenchmarks.cpp": (
                 "static void Loop(benchmark::State& state) {\n"
                 '  const SoakPlan plan = SoakPlan::Of("bench", {1}, 1);\n'
                 "}\n"
                 "BENCHMARK(Loop);\n")},
             "Benchmarks/Loop/LoopBenchmarks.cpp", '"bench"', "no test calls Loop"),
            ("a support helper no test calls",
             {"Device/C/tests/support/Unused.h": 'inline void NeverCalled() {\n  SoakPlan::Of("unused", {1}, 1);\n}\n'},
             "Device/C/tests/support/Unused.h", '"unused"', "no test calls NeverCalled"),
            ("a support helper two tests call",
             {"Device/C/tests/support/Twice.h": 'inline void Twice() {\n  SoakPlan::Of("twice", {1}, 1);\n}\n',
              "Device/C/tests/TwiceTests.cpp": "TEST(A, One) { Twice(); }\nTEST(A, Two) { Twice(); }\n"},
             "Device/C/tests/support/Twice.h", '"twice"', "run by more than one test: A.One"),
            ("a template body's file, which is not searched for soaks",
             {"Device/C/tests/support/Loop.ipp": 'template <typename T>\nvoid Loop() {\n  SoakPlan::Of("ipp", {1}, 1);\n}\n',
              "Device/C/tests/LoopTests.cpp": '#include "Loop.ipp"\nTEST(L, T) { Loop<int>(); }\n'},
             "Device/C/tests/support/Loop.ipp", '"ipp"', "not searched for soaks"),
            ("a .tpp file",
             {"Platform/D/Run.tpp": '\n\n  SoakPlan::Of("tpp", {1}, 1);\n'},
             "Platform/D/Run.tpp", '"tpp"', "not searched for soaks"),
            ("a mark at a header's top level",
             {"Platform/D/tests/support/Loose.h": 'const auto kPlan =\n    SoakPlan::Of("loose-header", {1}, 1);\n'},
             "Platform/D/tests/support/Loose.h", '"loose-header"', "not inside a test"),
        ]
        for what, files, path, mark, message in cases:
            with self.subTest(what):
                code, out = run(files)
                self.assertNotEqual(code, 0, out)
                self.assertIn(f"{path}:{line_of(files[path], mark)}:", out)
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


# A tree whose one soak, "cycles" (CycleTests, CycleTest.Cycles), is a stub
# program: `body` is the shell that prints what the test prints, with $seed
# and $seconds (TESSARO_SOAK_SECONDS, or empty) set. The build is a stub too.
def stub_tree(body):
    ok = '[==========] Running 1 test from 1 test suite.\n'
    return {
        "Device/A/tests/SessionTests.cpp": None,
        "Platform/B/tests/ServiceSoakThreadTests.cpp": None,
        "Platform/B/tests/WrappedTests.cpp": None,
        "scripts/install-deps": "#!/bin/sh\nexit 0\n",
        "scripts/lib/trees": (
            "configure_soak() {\n"
            "  mkdir -p build/soak\n"
            '  echo "CycleTests Device_A_tests $PWD/stub/CycleTests" >build/soak/suite-programs.txt\n'
            "}\n"),
        "stub/cmake": "#!/bin/sh\nexit 0\n",
        "stub/CycleTests": (
            "#!/bin/bash\n"
            "seed=$TESSARO_SOAK_SEEDS\n"
            "seconds=${TESSARO_SOAK_SECONDS:-}\n"
            f"printf '{ok}'\n"
            "echo '[ RUN      ] CycleTest.Cycles'\n"
            'echo "[soak] cycles: seeds $seed, ${seconds:-2} s each"\n'
            + body),
    }


def soak_run(body, *args, timeout=120):
    """(exit code, output, seconds taken) of scripts/soak run on stub_tree(body)."""
    with tempfile.TemporaryDirectory() as root:
        make_tree(root, stub_tree(body))
        env = dict(os.environ, PATH=os.path.join(root, "stub") + os.pathsep + os.environ["PATH"])
        began = time.monotonic()
        done = subprocess.run([os.path.join(root, "scripts", "soak"), "--jobs", "2", *args], cwd=root, env=env,
                              capture_output=True, text=True, timeout=timeout)
        return done.returncode, done.stdout + done.stderr, time.monotonic() - began


PASSES = "echo '[       OK ] CycleTest.Cycles (1 ms)'\n"


class Runs(unittest.TestCase):
    def test_a_run_counts_only_with_its_tests_own_ok_line(self):
        # (what, the stub's end, a passing run, what the failure says)
        cases = [
            ("passed", PASSES, True, None),
            ("skipped", "echo '[  SKIPPED ] CycleTest.Cycles (0 ms)'\n", False, "CycleTest.Cycles was skipped"),
            ("ended without its end line", "exit 0\n", False, "CycleTest.Cycles never ended"),
            ("another test's OK line", "echo '[       OK ] CycleTest.Other (1 ms)'\n", False,
             "CycleTest.Cycles never ended"),
            ("its OK line after output without a newline", "printf 'tail'; " + PASSES, True, None),
            ("failed", "echo '[  FAILED  ] CycleTest.Cycles (1 ms)'; exit 1\n", False, "exit code 1"),
            ("an OK line in its output, then skipped",
             "echo 'log: [       OK ] CycleTest.Cycles'; echo '[  SKIPPED ] CycleTest.Cycles (0 ms)'\n", False,
             "CycleTest.Cycles was skipped"),
        ]
        for what, body, passes, message in cases:
            with self.subTest(what):
                # Long enough for a stub's run on a busy machine.
                code, out, _ = soak_run(body, "--minutes", "0.1")
                if passes:
                    self.assertEqual(code, 0, out)
                    self.assertRegex(out, r"cycles: [1-9][0-9]* seeds, .*, 0 failed")
                else:
                    self.assertEqual(code, 1, out)
                    self.assertIn(message, out)

    def test_a_first_run_that_hangs_ends_with_the_time_given(self):
        code, out, took = soak_run("exec sleep 300\n", "--minutes", "0.05", timeout=100)
        self.assertEqual(code, 1, out)
        self.assertIn("outlived its time limit", out)
        self.assertLess(took, 45, out)

    def test_a_later_run_that_hangs_ends_soon_after_the_time_given(self):
        code, out, took = soak_run('[ -z "$seconds" ] || exec sleep 300\n' + PASSES, "--minutes", "0.1",
                                   timeout=100)
        self.assertEqual(code, 1, out)
        self.assertIn("outlived its time limit", out)
        self.assertLess(took, 45, out)

    def test_a_budget_soak_is_replayed_at_the_length_its_seed_reached(self):
        # Own length: a budget, of which the seed reached 0.35 s; given a
        # length, it runs that. It fails at its own length, and on a seed
        # divisible by three.
        body = (
            'echo "[soak] cycles: seed $seed reached ${seconds:-0.35} s"\n'
            'if [ -z "$seconds" ] || [ $((seed % 3)) -eq 0 ]; then\n'
            "  echo '[  FAILED  ] CycleTest.Cycles (1 ms)'; exit 1\n"
            "fi\n"
            + PASSES)
        code, out, _ = soak_run(body, "--minutes", "0.1")
        self.assertEqual(code, 1, out)
        replays = re.findall(r"^ +TESSARO_SOAK_SEEDS=(\d+) TESSARO_SOAK_SECONDS=(\S+) ", out, re.M)
        self.assertIn("0.35", {seconds for _, seconds in replays}, out)
        for seed, seconds in replays:
            self.assertTrue(seconds == "0.35" or int(seed) % 3 == 0, out)
        self.assertNotRegex(out, r"replay:\n +TESSARO_SOAK_SEEDS=\d+ \S*CycleTests", "a replay without its length")

    def test_a_run_stopped_in_a_cycle_is_replayed_at_the_length_it_said(self):
        # The seed says the length it reached as each cycle begins, then the
        # cycle crashes or hangs: the replay runs that length.
        said = 'echo "[soak] cycles: seed $seed reached ${seconds:-0.35} s"\n'
        cases = [
            ("crashed", said + "kill -SEGV $$\n", "exit code -11"),
            ("ended as a hang", said + "exec sleep 300\n", "outlived its time limit"),
        ]
        for what, body, why in cases:
            with self.subTest(what):
                code, out, _ = soak_run(body, "--minutes", "0.05", timeout=100)
                self.assertEqual(code, 1, out)
                self.assertIn(why, out)
                replays = re.findall(r"^ +TESSARO_SOAK_SEEDS=\d+ TESSARO_SOAK_SECONDS=(\S+) ", out, re.M)
                self.assertIn("0.35", replays, out)
                self.assertNotRegex(out, r"replay:\n +TESSARO_SOAK_SEEDS=\d+ \S*CycleTests", "a replay without its length")


if __name__ == "__main__":
    unittest.main()
