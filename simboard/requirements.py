"""Optional Python modules from Debian's packages: whether this Python has them, and the
one line a user meets when it has not."""

import importlib.util
import sys

SYSTEM_PYTHON = "/usr/bin/python3"


def system_python():
    """True when this is the system's Python, which sees Debian's packages (no virtual
    environment, no Python of its own prefix)."""
    return sys.prefix == sys.base_prefix == "/usr"


def missing_module(module, package, what):
    """None when `module` can be imported, else why `what` cannot run and what to do."""
    if importlib.util.find_spec(module) is not None:
        return None
    if system_python():
        return f"{what} needs {module}: install the Debian package {package}"
    return (f"{what} needs {module} from the Debian package {package}, which this Python "
            f"({sys.executable}) does not see: run simboard with {SYSTEM_PYTHON}")
