"""The processes below one process, read from /proc: the engine's helper processes of
the program (web content, network, the sandbox's) are found among its descendants."""

import os


def _children_by_parent():
    """{parent pid: [(pid, program name)]}; the name is the last part of argv[0]."""
    by_parent = {}
    for entry in os.listdir("/proc"):
        if not entry.isdigit():
            continue
        try:
            with open("/proc/%s/stat" % entry) as f:
                stat = f.read()
            with open("/proc/%s/cmdline" % entry, "rb") as f:
                argv0 = f.read().split(b"\0")[0].decode(errors="replace")
        except OSError:
            continue  # ended while we looked
        # "pid (name) state ppid ...": the name may hold spaces and parentheses.
        parent = int(stat[stat.rfind(")") + 2:].split()[1])
        by_parent.setdefault(parent, []).append((int(entry), os.path.basename(argv0)))
    return by_parent


def descendants(root, name=None):
    """The pids below `root` (not `root` itself); with `name`, only the processes whose
    program is `name`."""
    by_parent = _children_by_parent()
    found, todo = [], [root]
    while todo:
        for pid, program in by_parent.get(todo.pop(), []):
            todo.append(pid)
            if name is None or program == name:
                found.append(pid)
    return found
