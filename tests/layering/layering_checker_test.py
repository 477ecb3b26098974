#!/usr/bin/env python3
"""The layering check against small trees of its own: every upward include is reported (rooted in quotes
or angle brackets, relative, from a header or a resource script), and so is an include that breaks the inner
order of scframework/ or minidriver/; includes of the own folder and those below are not. Usage: layering_checker_test.py CHECK-LAYERING.PY"""
import os
import subprocess
import sys
import tempfile

CASES = [
    # (file, include line, reported)
    ("platform/posix/File.cpp", '#include "scframework/core/IntBuffer.h"', True),
    ("platform/Text.h", "#include <minidriver/api/Globals.h>", True),
    ("scframework/core/IntBuffer.h", '#include "minidriver/api/Globals.h"', True),
    ("scframework/card/Card.cpp", '  #  include "tools/cardsim/SimCard.h"', True),
    ("scframework/card/Card.cpp", '#include "../../minidriver/ui/Localization.h"', True),
    ("minidriver/api/Globals.cpp", '#include "tools/host/Host.h"', True),
    ("minidriver/api/Globals.cpp", '#include "tests/api/ScriptedSmartcard.h"', True),
    ("minidriver/dll/Version.rc", '#include "shim/ShimVersion.h"', True),
    ("tools/host/main.cpp", '#include "tests/pcsc/SimulatorProcess.h"', True),
    ("platform/pcsc/Pcsc.cpp", '#include "platform/Text.h"', False),
    ("scframework/core/IntBuffer.cpp", '#include "platform/Text.h"', False),
    ("scframework/card/Card.cpp", '#include "../core/IntBuffer.h"', False),
    ("minidriver/api/Globals.cpp", '#include "scframework/core/IntBuffer.h"', False),
    ("shim/LoaderShim.rc", '#include "minidriver/dll/MinidriverVersion.h"', False),
    ("tools/host/main.cpp", '#include "minidriver/api/Globals.h"', False),
    ("tests/api/Test.cpp", '#include "tools/cardsim/SimCard.h"', False),
    ("scframework/core/IntBuffer.cpp", "#include <vector>", False),
    ("scframework/core/IntBuffer.cpp", '// #include "minidriver/api/Globals.h" (a comment)', False),
    # the inner order of scframework/ and minidriver/
    ("scframework/iso7816/Apdu.cpp", '#include "scframework/card/CardService.h"', True),
    ("scframework/card/Card.cpp", '#include "scframework/cache/Segment.h"', True),
    ("scframework/card/Card.cpp", '#include "../pkcs15/Pkcs15Service.h"', True),
    ("scframework/card/Card.h", "#include <scframework/ias/IasCard.h>", True),
    ("scframework/newfolder/New.cpp", '#include "scframework/core/IntBuffer.h"', True),
    ("minidriver/settings/Settings.cpp", '#include "minidriver/card/Smartcard.h"', True),
    ("minidriver/ui/Localization.cpp", '#include "minidriver/credui/PinDialog.h"', True),
    ("scframework/ias/IasCard.cpp", '#include "scframework/pkcs15/Pkcs15Service.h"', False),
    ("scframework/card/Card.cpp", '#include "scframework/card/CardService.h"', False),
    ("minidriver/api/Globals.cpp", '#include "minidriver/card/Smartcard.h"', False),
    ("minidriver/dll/Version.rc", '#include "minidriver/api/Globals.h"', False),
]


def run(checker, root):
    p = subprocess.run([sys.executable, checker, root], capture_output=True, text=True)
    return p.returncode, p.stdout


def main():
    checker = sys.argv[1]
    failures = 0
    for path, line, reported in CASES:
        with tempfile.TemporaryDirectory() as root:
            full = os.path.join(root, path)
            os.makedirs(os.path.dirname(full))
            with open(full, "w") as f:
                f.write("// a file\n" + line + "\n")
            rc, out = run(checker, root)
            if reported and (rc != 1 or f"{path}:2:" not in out):
                print(f"not reported: {path}: {line} (exit {rc}, {out!r})")
                failures += 1
            if not reported and rc != 0:
                print(f"reported wrongly: {path}: {line}: {out}")
                failures += 1
    print(f"{len(CASES)} cases, {failures} failed")
    return 1 if failures else 0


if __name__ == "__main__":
    sys.exit(main())
