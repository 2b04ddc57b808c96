"""The card's state as the eMMC model keeps it in WORK/card: its EXT_CSD and the
protection of each write-protect group (a byte per group: 0 none, 1 temporary,
2 power-on, 3 permanent)."""

import json
from pathlib import Path

from . import factory

SECTOR = 512
EXT_CSD_SIZE = 512
BOOT_SIZE_UNIT = 128 * 1024          # BOOT_SIZE_MULT counts these

# EXT_CSD bytes the board sets.
ERASE_GROUP_DEF = 175
EXT_CSD_REV = 192
CSD_STRUCTURE = 194
SEC_COUNT = 212                      # 4 bytes, little endian
HC_WP_GRP_SIZE = 221
HC_ERASE_GRP_SIZE = 224
BOOT_SIZE_MULT = 226
PRE_EOL_INFO = 267
DEVICE_LIFE_TIME_EST_TYP_A = 268
DEVICE_LIFE_TIME_EST_TYP_B = 269

# A common eMMC 5.1 card: high-capacity erase groups of 512 KiB, write-protect groups of
# 16 of them (8 MiB).
DEFAULT_EXT_CSD = {EXT_CSD_REV: 8, CSD_STRUCTURE: 2, ERASE_GROUP_DEF: 1, HC_ERASE_GRP_SIZE: 1,
                   HC_WP_GRP_SIZE: 16, PRE_EOL_INFO: 1}

WP_KINDS = {"none": 0, "temporary": 1, "power-on": 2, "permanent": 3}
WP_NAMES = {value: name for name, value in WP_KINDS.items()}

# The card's devices, and the file of each in a board's work directory.
DEVICE_FILES = {"mmcblk0": "emmc.img", "mmcblk0boot0": "boot0", "mmcblk0boot1": "boot1"}
DEVICES = tuple(DEVICE_FILES)


def device_files(directory):
    """{device: its file in `directory`}, a board's work directory or a copy of its devices."""
    return {dev: Path(directory) / name for dev, name in DEVICE_FILES.items()}
GPT_PRIMARY = 34 * SECTOR


def _life_times(text):
    """Type A and B of a life_time node's text ("0x01 0x02"), or None."""
    if not isinstance(text, str):
        return None
    try:
        a, b = (int(word, 16) for word in text.split())
    except ValueError:
        return None
    return (a, b) if 0 <= a <= 255 and 0 <= b <= 255 else None


def board_ext_csd(emmc_size, boot_size, life_time=None, overrides=None):
    """The card's 512 bytes: the defaults, its sizes (SEC_COUNT, BOOT_SIZE_MULT), the
    life-time estimates of the sysfs node when it reads as two numbers, then `overrides`
    ({index: value})."""
    data = bytearray(EXT_CSD_SIZE)
    for index, value in DEFAULT_EXT_CSD.items():
        data[index] = value
    data[SEC_COUNT:SEC_COUNT + 4] = min(emmc_size // SECTOR, 0xFFFFFFFF).to_bytes(4, "little")
    data[BOOT_SIZE_MULT] = boot_size // BOOT_SIZE_UNIT
    estimates = _life_times(life_time)
    if estimates:
        data[DEVICE_LIFE_TIME_EST_TYP_A], data[DEVICE_LIFE_TIME_EST_TYP_B] = estimates
    for index, value in (overrides or {}).items():
        data[index] = value
    return bytes(data)


def write_protection(path, groups):
    """Writes the protection state: {group: kind name}."""
    size = max(groups, default=-1) + 1
    state = bytearray(size)
    for group, kind in groups.items():
        if kind not in WP_KINDS:
            raise ValueError(f"write_protect: group {group}: kind {kind!r} is none of "
                             f"{', '.join(WP_KINDS)}")
        state[group] = WP_KINDS[kind]
    Path(path).write_bytes(bytes(state))


def read_protection(path):
    """{group: kind name} of every protected group."""
    try:
        state = Path(path).read_bytes()
    except FileNotFoundError:
        return {}
    return {group: WP_NAMES.get(value, str(value)) for group, value in enumerate(state) if value}


def clear_power_on(path):
    """A new start of the board: power-on protection is gone."""
    try:
        state = bytearray(Path(path).read_bytes())
    except FileNotFoundError:
        return
    Path(path).write_bytes(bytes(0 if v == WP_KINDS["power-on"] else v for v in state))


def journal_ranges(emmc, *tables):
    """The default ranges whose written bytes the journal keeps: both boot partitions
    whole, the primary GPT and the "factory" partition of the eMMC's starting table and of
    each of `tables` (images whose partition table the run may write)."""
    ranges = [("mmcblk0boot0", 0, None), ("mmcblk0boot1", 0, None), ("mmcblk0", 0, GPT_PRIMARY)]
    for table in (emmc, *tables):
        try:
            where = factory.find_partition(table)
        except OSError:
            where = None
        if where and ("mmcblk0", *where) not in ranges:
            ranges.append(("mmcblk0", where[0], where[1]))
    return ranges


def ranges_env(ranges):
    """EMMC_MODEL_JOURNAL_DATA for `ranges`."""
    items = []
    for dev, offset, length in ranges:
        if dev not in DEVICES:
            raise ValueError(f"journal_data: {dev!r} is none of {', '.join(DEVICES)}")
        items.append(f"{dev}:{offset}:{'-' if length is None else length}")
    return ",".join(items)


def read_jsonl(path):
    try:
        text = Path(path).read_text()
    except FileNotFoundError:
        return []
    return [json.loads(line) for line in text.splitlines() if line.strip()]
