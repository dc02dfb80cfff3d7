"""A Python interpreter that has imported torch once and forks a child for
each script the tests run in a fresh process (conftest.run_python).

Importing torch takes seconds, and the suite runs dozens of scripts that
need a per-process setting (the emulated SM count, the backend) or a fresh
import, or drive a launcher through ctypes (which cannot catch the C++
exception of a failed launch, so the child ends in std::terminate). A forked child
starts with torch loaded and nothing else: velmar is imported by the script
itself, under the script's environment, exactly as in `python -c`.

Protocol, one JSON object per line: the parent sends {"code", "env",
"stdout", "stderr"} (the last two are file paths for the child's output);
the server answers {"pid"} once the child runs and {"returncode"} when it
has ended (negative: killed by that signal, as subprocess reports it).
"""

from __future__ import annotations

import builtins
import gc
import json
import os
import sys
import traceback
import types

import torch  # noqa: F401  the import every child shares


def run_child(request: dict) -> None:
    """In the forked child: becomes `python -c code` and raises SystemExit
    with its exit status, so the interpreter ends as a script's would
    (atexit handlers, buffered output flushed, static destructors)."""
    null = os.open(os.devnull, os.O_RDONLY)
    out = os.open(request["stdout"], os.O_WRONLY | os.O_CREAT | os.O_TRUNC, 0o644)
    err = os.open(request["stderr"], os.O_WRONLY | os.O_CREAT | os.O_TRUNC, 0o644)
    for fd, target in ((null, 0), (out, 1), (err, 2)):
        os.dup2(fd, target)
        os.close(fd)
    os.environ.clear()
    os.environ.update(request["env"])
    sys.argv = ["-c"]
    sys.path[0] = ""
    main = types.ModuleType("__main__")
    main.__builtins__ = builtins
    sys.modules["__main__"] = main
    try:
        exec(compile(request["code"], "<string>", "exec"), main.__dict__)
    except SystemExit:
        raise
    except BaseException as e:  # the interpreter's own report, without this frame
        traceback.print_exception(type(e), e, e.__traceback__.tb_next)
        raise SystemExit(1) from None
    raise SystemExit(0)


def serve() -> None:
    replies = sys.stdout
    for line in sys.stdin:
        request = json.loads(line)
        replies.flush()
        sys.stderr.flush()
        pid = os.fork()
        if pid == 0:
            run_child(request)
        replies.write(json.dumps({"pid": pid}) + "\n")
        replies.flush()
        _, status = os.waitpid(pid, 0)
        replies.write(json.dumps({"returncode": os.waitstatus_to_exitcode(status)}) + "\n")
        replies.flush()


if __name__ == "__main__":
    # Children's collections then skip torch's objects: no pages of the
    # shared heap are copied just to be traversed.
    gc.freeze()
    serve()
