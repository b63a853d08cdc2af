#!/usr/bin/python3
"""scripts/check-includes on small trees made in a temporary folder: what it
refuses (its exit code, and the file:line of each arrow it names) and what it
lets through."""
import os
import subprocess
import sys
import tempfile
import unittest

SCRIPT = os.path.normpath(os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "check-includes"))

# A tree the check passes: a platform library that includes the interface
# (which includes the basic types), the foundation's Variant.h (which
# includes a header beside it) and the device model's ParamValues.h, and
# links their libraries.
SOUND_TREE = {
    "Device/Interface/DeviceParameters.h": '#include <cstdint>\n#include "WinTypes.h"\n#include "DriverRecords.h"\n',
    "Device/Interface/DriverRecords.h": '#include "WinTypes.h"\n',
    "Device/PXFramework/Utilities/Storage/Variant.h": '#include <cstdint>\n#include "Allocator.h"\n',
    "Device/PXFramework/Utilities/Storage/Allocator.h": "",
    "Device/PXFramework/Utilities/Storage/StringT.h": "",
    "Device/DeviceControl/GeneratedCode/Engine/Inc/ParamValues.h": '#include "Utilities/Storage/Variant.h"\n',
    "Device/DeviceControl/GeneratedCode/Engine/Inc/RootModule.h": '#include "ParamValues.h"\n',
    "Device/DeviceControl/CMakeLists.txt": "add_library(ParamValues STATIC a.cpp)\nadd_library(DeviceControl STATIC b.cpp)\n",
    "Platform/WinTypes/WinTypes.h": "",
    "Platform/Win32/Windows.h": '#include "WinTypes.h"\n',
    "Platform/Service/Service.cpp": ('#include "DeviceParameters.h"\n#include "Utilities/Storage/Variant.h"\n'
                                     '#include "ParamValues.h"\n#include <vector>\n'),
    "Platform/Service/CMakeLists.txt": ("add_library(Service STATIC Service.cpp)\n"
                                        "target_link_libraries(Service PUBLIC TessaroInterface PXFoundation ParamValues)\n"),
    "Sim/SimModel.h": '#include "WinTypes.h"\n',
}


def run_check(files):
    """(exit code, [file:line of each arrow]) of the check on SOUND_TREE with
    `files` added or replaced."""
    with tempfile.TemporaryDirectory() as root:
        for path, text in {**SOUND_TREE, **files}.items():
            full = os.path.join(root, path)
            os.makedirs(os.path.dirname(full), exist_ok=True)
            with open(full, "w", encoding="utf-8") as out:
                out.write(text)
        done = subprocess.run([sys.executable, SCRIPT, "--root", root], capture_output=True, text=True, check=False)
    named = [":".join(line.split(":")[:2]) for line in done.stdout.splitlines() if line]
    return done.returncode, named, done.stdout


class CheckIncludesTest(unittest.TestCase):
    def test_the_interface_the_packed_format_and_their_libraries_are_allowed(self):
        code, named, out = run_check({})
        self.assertEqual((code, named), (0, []), out)

    def test_refuses_and_names_each_arrow(self):
        cases = [
            ("a Device/ header included directly",
             {"Platform/Service/Service.cpp": '#include <vector>\n#include "RootModule.h"\n'},
             ["Platform/Service/Service.cpp:2"]),
            ("Platform through the interface into the framework",
             {"Device/Interface/DriverRecords.h": '#include "WinTypes.h"\n#include "Utilities/Storage/StringT.h"\n'},
             ["Platform/Service/Service.cpp:1", "Device/Interface/DriverRecords.h:2"]),
            ("Platform through Sim into the device model",
             {"Sim/SimModel.h": '#include "RootModule.h"\n',
              "Platform/Service/Stage.h": '#pragma once\n#include "SimModel.h"\n'},
             ["Platform/Service/Stage.h:2"]),
            ("the interface on a stand-in other than the basic types",
             {"Device/Interface/DriverRecords.h": '#include <cstddef>\n#include "Windows.h"\n'},
             ["Device/Interface/DriverRecords.h:2"]),
            ("a Device/ path in a platform CMakeLists",
             {"Platform/Service/CMakeLists.txt": ("add_library(Service STATIC Service.cpp)\n"
                                                  "target_include_directories(Service PRIVATE Device/Panel/UI)\n")},
             ["Platform/Service/CMakeLists.txt:2"]),
            ("a Device/ target linked by a platform library",
             {"Platform/Service/CMakeLists.txt": ("# DeviceControl in a comment is no link\n"
                                                  "target_link_libraries(Service PUBLIC DeviceControl)\n")},
             ["Platform/Service/CMakeLists.txt:2"]),
        ]
        for name, files, expected in cases:
            with self.subTest(name):
                code, named, out = run_check(files)
                self.assertEqual(code, 1, out)
                self.assertEqual(sorted(named), sorted(expected), out)


if __name__ == "__main__":
    unittest.main()
