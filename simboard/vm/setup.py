"""The virtual board's set-up: QEMU 10 from this machine's Debian backports suite, and
Debian's armhf packages (kernel, busybox, the installer environment's tools) fetched into
a cache folder of the build, without a second dpkg architecture.

    python3 -m simboard.vm.setup host       QEMU, dtc, the FAT tools (root, or sudo)
    python3 -m simboard.vm.setup artefacts  the armhf packages, unpacked in the cache
    python3 -m simboard.vm.setup check      status 77 when QEMU cannot be installed here

Everything comes through apt from the machine's own signed Debian source, and is found
again by package name.
"""

import os
import re
import shutil
import subprocess
import sys
from dataclasses import dataclass
from pathlib import Path

from ..sandbox import SandboxError

REPO = Path(__file__).resolve().parents[2]
# The armhf test build whose installer the virtual board runs; the cache lies in it.
ARMHF_BUILD = REPO / "build-armhf-test"
CACHE = Path(os.environ.get("SIMBOARD_VM_CACHE") or ARMHF_BUILD / "vm-cache")
QEMU = "/usr/bin/qemu-system-arm"
QEMU_MAJOR = 10
MACHINE = "ast2600-evb"
BACKPORTS_FILE = Path("/etc/apt/sources.list.d/simboard-backports.sources")
HOST_PACKAGES = ("device-tree-compiler", "dosfstools", "mtools")
HOST_TOOLS = ("dtc", "fdtput", "fdtget", "mkfs.vfat", "mdir", "mcopy")
BACKPORTS_PACKAGES = ("qemu-system-arm",)
APT_LOCK = ["-o", "DPkg::Lock::Timeout=600"]

# The kernel (its metapackage names the versioned package) and the installer environment.
KERNEL_META = "linux-image-armmp"
USERLAND = ("busybox-static", "bmap-tools", "tar", "coreutils")


SKIP_STATUS = 77             # `check`: the machine cannot have the virtual board


class VmError(SandboxError):
    """The virtual board cannot run here; fwinst was not started."""


class SetupError(VmError):
    """The virtual board cannot be set up here."""


@dataclass
class Source:
    uris: list
    suites: list
    components: list
    signed_by: str | None


def codename():
    for line in Path("/etc/os-release").read_text().splitlines():
        key, _, value = line.partition("=")
        if key == "VERSION_CODENAME":
            return value.strip().strip('"')
    raise SetupError("/etc/os-release names no VERSION_CODENAME")


def _deb822_sources(text):
    for stanza in re.split(r"\n\s*\n", text):
        fields = {}
        key = None
        for line in stanza.splitlines():
            if line.startswith("#") or not line.strip():
                continue
            if line[0].isspace() and key:
                fields[key] += " " + line.strip()
                continue
            key, _, value = line.partition(":")
            key = key.strip().lower()
            fields[key] = value.strip()
        if "deb" in fields.get("types", "").split() and fields.get("enabled", "yes") != "no":
            yield Source(fields.get("uris", "").split(), fields.get("suites", "").split(),
                         fields.get("components", "").split(), fields.get("signed-by"))


def _one_line_sources(text):
    for line in text.splitlines():
        words = line.split("#", 1)[0].split()
        if len(words) < 3 or words[0] != "deb":
            continue
        options, signed = {}, None
        if words[1].startswith("["):
            end = next(i for i, w in enumerate(words) if w.endswith("]"))
            for option in " ".join(words[1:end + 1]).strip("[]").split():
                name, _, value = option.partition("=")
                options[name] = value
            words = [words[0], *words[end + 1:]]
            signed = options.get("signed-by")
        yield Source([words[1]], [words[2]], words[3:], signed)


def machine_sources():
    """The machine's own apt sources (deb lines)."""
    found = []
    lists = Path("/etc/apt/sources.list")
    if lists.is_file():
        found += _one_line_sources(lists.read_text())
    parts = Path("/etc/apt/sources.list.d")
    for path in sorted(parts.glob("*.list")):
        found += _one_line_sources(path.read_text())
    for path in sorted(parts.glob("*.sources")):
        found += _deb822_sources(path.read_text())
    return found


def debian_source(release=None):
    """The machine's own source entry of its Debian release: (uri, signed_by)."""
    release = release or codename()
    for source in machine_sources():
        if release in source.suites and "main" in source.components and source.uris:
            return source.uris[0], source.signed_by
    raise SetupError(f"no apt source entry for the suite {release} (main) on this machine")


def _run(cmd, **kwargs):
    done = subprocess.run(cmd, **kwargs)
    if done.returncode != 0:
        raise SetupError(f"{' '.join(cmd)}: status {done.returncode}")
    return done


def _sudo():
    return [] if os.geteuid() == 0 else ["sudo"]


def qemu_version():
    """(major, minor) of the installed qemu-system-arm, or None."""
    if not os.access(QEMU, os.X_OK):
        return None
    done = subprocess.run([QEMU, "--version"], capture_output=True, text=True)
    found = re.search(r"version (\d+)\.(\d+)", done.stdout)
    return (int(found[1]), int(found[2])) if found else None


def host_ready():
    version = qemu_version()
    return bool(version and version[0] >= QEMU_MAJOR
                and all(shutil.which(tool) for tool in HOST_TOOLS))


def cannot_set_up():
    """Why QEMU cannot be installed here (None when it is there or can be): the one reason
    the virtual board's scenarios skip."""
    if host_ready() or os.geteuid() == 0:
        return None
    if shutil.which("sudo") and subprocess.run(["sudo", "-n", "true"],
                                               capture_output=True).returncode == 0:
        return None
    return (f"QEMU {QEMU_MAJOR} is not installed and this user may not install it "
            "(scripts/vm-setup as root installs it)")


def set_up_host():
    """QEMU from the backports suite (a source entry made from the machine's own Debian
    entry, once), dtc and the FAT tools of the stick."""
    if host_ready():
        return
    release = codename()
    backports = f"{release}-backports"
    if not any(backports in s.suites for s in machine_sources()):
        uri, signed_by = debian_source(release)
        text = f"Types: deb\nURIs: {uri}\nSuites: {backports}\nComponents: main\n"
        if signed_by:
            text += f"Signed-By: {signed_by}\n"
        print(f"simboard vm: adding {BACKPORTS_FILE} ({uri} {backports})", flush=True)
        _run([*_sudo(), "tee", str(BACKPORTS_FILE)], input=text.encode(),
             stdout=subprocess.DEVNULL)
    env = dict(os.environ, DEBIAN_FRONTEND="noninteractive")
    _run([*_sudo(), "apt-get", *APT_LOCK, "update", "-q"], env=env)
    _run([*_sudo(), "apt-get", *APT_LOCK, "install", "-y", "-q", "--no-install-recommends",
          *HOST_PACKAGES], env=env)
    _run([*_sudo(), "apt-get", *APT_LOCK, "install", "-y", "-q", "--no-install-recommends",
          "-t", backports, *BACKPORTS_PACKAGES], env=env)
    if not host_ready():
        raise SetupError(f"{QEMU} is not QEMU {QEMU_MAJOR} or later, or one of "
                         f"{', '.join(HOST_TOOLS)} is missing after the set-up")


# ------------------------------------------------------------------ armhf packages

def apt_config(cache=CACHE):
    """An apt configuration of our own for armhf: its own lists, cache and (empty) status,
    the machine's Debian source; the machine's dpkg is not touched."""
    apt = cache / "apt"
    for sub in ("lists/partial", "archives/partial", "etc/sources.list.d", "etc/preferences.d"):
        (apt / sub).mkdir(parents=True, exist_ok=True)
    status = apt / "status"
    if not status.exists():
        status.write_text("")
    uri, signed_by = debian_source()
    option = f" [signed-by={signed_by}]" if signed_by else ""
    (apt / "etc" / "sources.list").write_text(f"deb{option} {uri} {codename()} main\n")
    config = apt / "apt.conf"
    config.write_text(
        'APT::Architecture "armhf";\n'
        'APT::Architectures { "armhf"; };\n'
        f'Dir::State "{apt}";\n'
        f'Dir::State::Lists "{apt}/lists";\n'
        f'Dir::State::status "{status}";\n'
        f'Dir::Cache "{apt}";\n'
        f'Dir::Cache::archives "{apt}/archives";\n'
        f'Dir::Etc::SourceList "{apt}/etc/sources.list";\n'
        f'Dir::Etc::SourceParts "{apt}/etc/sources.list.d";\n'
        f'Dir::Etc::Preferences "{apt}/etc/preferences";\n'
        f'Dir::Etc::PreferencesParts "{apt}/etc/preferences.d";\n'
        'Acquire::Languages "none";\n')
    return config


def _apt(config, *args, **kwargs):
    env = dict(os.environ, APT_CONFIG=str(config), DEBIAN_FRONTEND="noninteractive")
    return _run(list(args), env=env, capture_output=True, text=True, **kwargs)


def closure(config, names):
    """The packages `names` need (Depends and Pre-Depends, recursively)."""
    done = _apt(config, "apt-cache", "depends", "--recurse", "--no-recommends", "--no-suggests",
                "--no-conflicts", "--no-breaks", "--no-replaces", "--no-enhances", *names)
    return sorted({line.strip() for line in done.stdout.splitlines()
                   if line and not line[0].isspace() and not line.startswith("<")})


def kernel_package(config):
    """The versioned kernel package the metapackage depends on."""
    done = _apt(config, "apt-cache", "depends", "--no-recommends", "--no-suggests", KERNEL_META)
    for line in done.stdout.splitlines():
        found = re.match(r"\s*Depends: (linux-image-\S+-armmp)$", line)
        if found:
            return found[1]
    raise SetupError(f"{KERNEL_META} depends on no versioned kernel")


def _download(config, names, into):
    into.mkdir(parents=True, exist_ok=True)
    _apt(config, "apt-get", "download", *names, cwd=into)


def _unpack(debs, root):
    shutil.rmtree(root, ignore_errors=True)
    root.mkdir(parents=True)
    for deb in sorted(debs):
        _run(["dpkg-deb", "-x", str(deb), str(root)])


def set_up_artefacts(cache=CACHE):
    """Fetches and unpacks the armhf packages (again when the lists name other versions):
    cache/kernel (the kernel package), cache/userland (the installer environment)."""
    config = apt_config(cache)
    _apt(config, "apt-get", *APT_LOCK, "update", "-q")
    kernel = kernel_package(config)
    users = closure(config, USERLAND)
    wanted = {"kernel": [kernel], "userland": users}
    for part, names in wanted.items():
        debs = cache / "debs" / part
        stamp = cache / part / ".packages"
        versions = _apt(config, "apt-cache", "show", "--no-all-versions", *names).stdout
        key = "\n".join(re.findall(r"^(?:Package|Version): .*$", versions, re.M))
        if stamp.is_file() and stamp.read_text() == key:
            continue
        shutil.rmtree(debs, ignore_errors=True)
        print(f"simboard vm: fetching {len(names)} armhf packages for the {part}", flush=True)
        _download(config, names, debs)
        _unpack(debs.glob("*.deb"), cache / part)
        stamp.write_text(key)
        shutil.rmtree(debs, ignore_errors=True)
    return cache


def main(argv=None):
    argv = sys.argv[1:] if argv is None else argv
    try:
        reason = cannot_set_up()
        if reason and argv[:1] in ([], ["host"], ["check"]):
            print(f"simboard vm set-up: {reason}", file=sys.stderr)
            return SKIP_STATUS
        if argv[:1] == ["check"]:
            return 0
        if not argv or argv[0] == "host":
            set_up_host()
        if not argv or argv[0] == "artefacts":
            set_up_artefacts()
    except (SetupError, OSError) as err:
        print(f"simboard vm set-up: {err}", file=sys.stderr)
        return 1
    return 0


if __name__ == "__main__":
    sys.exit(main())
