"""The case runner of the Python test scripts: each case gets a temporary folder of its
own, every failure is printed with its traceback and the next case still runs; the exit
status says whether all passed."""

import shutil
import sys
import tempfile
import time
import traceback


def run_cases(cases, prefix, keep_until_end=False):
    """Runs `cases` (callables taking a folder) and exits. With `keep_until_end`, the
    folders are removed only after the last case (all under one folder)."""
    passed = failed = 0
    shared = tempfile.mkdtemp(prefix=prefix) if keep_until_end else None
    try:
        for case in cases:
            tmp = tempfile.mkdtemp(dir=shared) if shared else tempfile.mkdtemp(prefix=prefix)
            started = time.monotonic()
            try:
                case(tmp)
                passed += 1
                print("ok   %s (%.1f s)" % (case.__name__, time.monotonic() - started))
            except Exception:  # noqa: BLE001 - every failure is reported, then the next case runs
                failed += 1
                print("FAIL %s\n%s" % (case.__name__, traceback.format_exc()))
            finally:
                if not shared:
                    shutil.rmtree(tmp, ignore_errors=True)
    finally:
        if shared:
            shutil.rmtree(shared, ignore_errors=True)
    print("%d passed, %d failed" % (passed, failed))
    sys.exit(1 if failed else 0)
