"""Write protection around every write of a factory copy, as the eMMC command model
sees it: when the controller reports the boot code region protected, the protection
over sectors 0 to 16383 is cleared before dd writes the copy and set again after it."""

import os
import re

import pytest

from factory_scenario import (BOARD_DATA, NEW_CONTENT, device_writes, factory_board,
                              factory_package, flushes, merged)
from faults import fault_tools
from simboard import factory as fd

pytestmark = pytest.mark.emmc_model

MODEL = os.environ.get("EMMC_MODEL_LIB", "build/simboard/libemmc_model.so")
JOURNAL = "/tmp/emmc_model/journal"
WP_NODE = "devices/platform/98012000.emmc/protect_region_%s"
IMAGE_COPY = fd.copy_image(NEW_CONTENT, 1)
# Write-protect groups of 1024 sectors: sixteen commands over the 16384 sectors.
GROUPS = [f"arg=0x{sector:08x}" for sector in range(0, 16384, 1024)]


def ext_csd(user_wp=0x00):
    """The card's EXT_CSD bytes over the board's: write-protect groups of 1024 sectors."""
    return {192: 8, 175: 1, 221: 1, 224: 1, 171: user_wp}


# The boot code region, sectors 0 to 16383: write-protect groups 0 to 15.
REGION = range(16)


def run_guarded(tmp_path, make_package, run_board, *, unit="0x2000\n", setting="0x3\n",
                model_fail=None, fault=None, user_wp=0x00, protected=None):
    package = factory_package(make_package, IMAGE_COPY)
    board = factory_board(tmp_path, {0: (40, BOARD_DATA)}, ext_csd=ext_csd(user_wp),
                          write_protect={g: protected for g in REGION} if protected else {})
    board.sysfs.update({WP_NODE % "unit": unit, WP_NODE % "setting": setting})
    board.tmp_files["emmc_model/journal"] = b""
    files, env = fault_tools(tmp_path / "faults", *(fault or ()), trace=JOURNAL)
    env.update({"EMMC_MODEL_JOURNAL": JOURNAL})
    if model_fail:
        env["EMMC_MODEL_FAIL"] = model_fail
    result = run_board(package.args, board=board, files={**package.files, **files}, env=env,
                       preload=[MODEL])
    timeline = (result.tmp / "emmc_model" / "journal").read_text().splitlines()
    return result, timeline


def events(timeline):
    """The timeline in short: "clear ARG", "set ARG", "switch VALUE", "read", and
    "write SEEK" for the dd that writes a copy's archive onto the eMMC, "trailer" for the one
    that writes its trailer after it; other tool calls left out."""
    short = []
    for line in timeline:
        if line.startswith("opcode="):
            fields = dict(f.split("=", 1) for f in line.split())
            name = {"8": "read", "6": "switch", "28": "set", "29": "clear"}[fields["opcode"]]
            value = fields.get("value") if name == "switch" else fields["arg"]
            short.append(f"{name}" + ("" if name == "read" else f" {value}") +
                         ("" if fields["result"] == "ok" else f" {fields['result']}"))
        elif line.startswith("dd ") and " of=/dev/mmcblk0 " in line + " ":
            short.append("trailer" if " skip=" in line else
                         "write " + re.search(r"seek=(\d+)", line).group(1))
    return short


def guarded_write(seek, user_wp="0x00"):
    return (["read"] + [f"clear {g.split('=')[1]}" for g in GROUPS] + [f"write {seek}", "trailer"] +
            ["read"] + [f"set {g.split('=')[1]}" for g in GROUPS] + [f"switch {user_wp}"])


def test_every_copy_write_is_bracketed_by_clearing_and_setting(tmp_path, make_package,
                                                              run_board):
    result, timeline = run_guarded(tmp_path, make_package, run_board)
    assert result.restarted, result.console[-3000:]
    # Copy 1, 0, 1, 0: seek 10240, 8192, 10240, 8192.
    assert flushes(result.log) == [(1, 2), (0, 3), (1, 4), (0, 5)]
    expected = []
    for seek in (10240, 8192, 10240, 8192):
        expected += guarded_write(seek)
    assert events(timeline) == expected
    copies = fd.read_copies(result.emmc)
    assert fd.newest(copies) == 0
    assert fd.contents(copies[0]) == merged(BOARD_DATA, NEW_CONTENT)
    # The card's state: the region protected again, temporarily.
    assert result.write_protect == {g: "temporary" for g in REGION}
    assert result.refused == []


def test_flush_lifts_a_protected_region_around_each_copy_write(tmp_path, make_package,
                                                              run_board):
    result, timeline = run_guarded(tmp_path, make_package, run_board, protected="temporary")
    # The image write covers the region and is refused: the failure path, but the
    # factory data is stored all the same.
    assert result.failed
    assert result.refused and {r["prog"] for r in result.refused} == {"bmaptool"}
    assert result.refused[0]["errno"] == 5 and result.refused[0]["dev"] == "mmcblk0"
    seeks = [int(e.split()[1]) for e in events(timeline) if e.startswith("write ")]
    assert seeks
    expected = []
    for seek in seeks:
        expected += guarded_write(seek)
    assert events(timeline) == expected
    # Each copy write inside the region went through: the protection was lifted then.
    assert all(r["prog"] == "bmaptool" for r in result.refused)
    assert result.write_protect == {g: "temporary" for g in REGION}
    # The image never wrote its factory content: the board's own data is stored.
    copies = fd.read_copies(result.emmc)
    assert fd.contents(copies[fd.newest(copies)]) == merged(BOARD_DATA, None)


@pytest.mark.parametrize("kind", ["power-on", "permanent"])
def test_a_protection_that_cannot_be_lifted_ends_the_flush(kind, tmp_path, make_package,
                                                           run_board):
    result, timeline = run_guarded(tmp_path, make_package, run_board, protected=kind)
    assert result.failed
    assert "fail to disable write protect" in result.console
    assert not device_writes(result.log)
    assert events(timeline) == ["read", "clear 0x00000000 EIO"]
    assert result.write_protect == {g: kind for g in REGION}


def test_user_wp_bits_are_masked_while_setting_and_restored(tmp_path, make_package, run_board):
    result, timeline = run_guarded(tmp_path, make_package, run_board, user_wp=0x05)
    assert result.restarted, result.console[-3000:]
    first = events(timeline)[:38]
    assert first == (["read"] + [f"clear {g.split('=')[1]}" for g in GROUPS] + ["write 10240", "trailer"] +
                     ["read", "switch 0x00"] + [f"set {g.split('=')[1]}" for g in GROUPS] +
                     ["switch 0x05"])


@pytest.mark.parametrize("unit,setting", [("0x1000\n", "0x3\n"), ("0x2000\n", "0x0\n")])
def test_unprotected_region_is_written_without_commands(unit, setting, tmp_path, make_package,
                                                        run_board):
    result, timeline = run_guarded(tmp_path, make_package, run_board, unit=unit, setting=setting)
    assert result.restarted, result.console[-3000:]
    assert events(timeline) == ["write 10240", "trailer", "write 8192", "trailer"] * 2


def test_failing_to_clear_writes_nothing(tmp_path, make_package, run_board):
    result, timeline = run_guarded(tmp_path, make_package, run_board, model_fail="29")
    assert result.failed
    assert "fail to disable write protect" in result.console
    assert not device_writes(result.log)
    # The merged copy, then the board's own data in its place: refused the same way.
    assert events(timeline) == ["read", "clear 0x00000000 EIO"] * 2
    assert "the board's own factory data could not be written back" in result.log


def test_protection_comes_back_after_a_failed_write(tmp_path, make_package, run_board):
    result, timeline = run_guarded(tmp_path, make_package, run_board,
                                   fault=("dd", "*of=/dev/mmcblk0 *", 3))
    assert result.failed
    assert flushes(result.log) == [(1, 2), (0, 3)]
    # The second copy's archive write fails: its trailer is never written.
    second = guarded_write(8192)
    second.remove("trailer")
    assert events(timeline) == guarded_write(10240) + second
    copies = fd.read_copies(result.emmc)
    assert fd.newest(copies) == 1  # the first copy is whole, the cut one never counted
    assert fd.contents(copies[1]) == merged(BOARD_DATA, NEW_CONTENT)


def test_failing_to_restore_fails_with_the_copy_written(tmp_path, make_package, run_board):
    result, timeline = run_guarded(tmp_path, make_package, run_board, model_fail="28:1")
    assert result.failed
    assert flushes(result.log) == [(1, 2)]
    short = events(timeline)
    assert short[:20] == guarded_write(10240)[:20]
    assert short[20] == "set 0x00000000 EIO"
    copies = fd.read_copies(result.emmc)
    assert fd.newest(copies) == 1 and copies[1].seq == 2
