"""The secure-boot image check on the simulated board: the boot code value against OTP field
TEEOS_SG_ID, read from the simulated TEE that the text of /dev/tee0 configures."""

import re

import pytest

import simboard
from conftest import assert_emmc_untouched, assert_image_written, default_board

# A boot code with distinct values at the two offsets and filler elsewhere.
VALUE_752 = bytes.fromhex("c3d4e5f6")
VALUE_624 = bytes.fromhex("1a2b3c4d")
BOOT_PATTERN = b"\xb0"
CHECK = "[src/main/sanity_check.cpp:ksv_sanity_check():"
EXTRACT = "tar xvf /pkg/tools.tar -C /tmp boot_emmc.bind.bin"
COMPARE_FAIL = "]\033[1;31mCompare fail!!\n\033[m\n"


def boot_code(size=1024, values=None):
    """`size` bytes of filler with `values` ({offset: bytes}) written over it."""
    data = bytearray((i * 37 + 11) & 0xFF for i in range(size))
    for offset, value in (values if values is not None else
                          {752: VALUE_752, 624: VALUE_624}).items():
        data[offset:offset + len(value)] = value
    return bytes(data[:size])


def tee(otp=None, **settings):
    """Text of /dev/tee0: OTP field 1 (TEEOS_SG_ID in the application's numbering) holds
    `otp`; settings are further key=value lines (fail_open -> fail.open)."""
    lines = ["# simulated OTP application", "secure_boot=0x1"]
    if otp is not None:
        lines.append("field.1=" + otp.hex())
    for key, value in settings.items():
        lines.append(f"{key.replace('_', '.')}={value}")
    return "\n".join(lines) + "\n"


def board_for(family="KSV Cedar\n", **fields):
    fields.setdefault("boot_pattern", BOOT_PATTERN)
    return default_board(family=family, **fields)


def check_records(log):
    """Messages that the check logged itself, in order."""
    return re.findall(r"\[\w+\]" + re.escape(CHECK) + r"\d+\](.*?)\n(?=\[|\Z)", log, re.S)


def commands(text):
    return re.findall(r"\]Command:(.*?)\r\n", text)


def assert_boot_partitions_untouched(result, board):
    for part in (result.boot0, result.boot1):
        assert part.read_bytes() == board.boot_pattern * board.boot_size, part


def assert_refused_before_anything(result, board):
    """The install failed at the check: nothing after it ran and nothing was written."""
    assert result.status == 255
    assert not (result.tmp / "progress").exists()
    assert commands(result.log) == ["umount /vendor/av_fw", EXTRACT]
    assert commands(result.console) == ["umount /vendor/av_fw", EXTRACT,
                                        "cp -f /tmp/install.log /mnt/usb/install_fail.log",
                                        "sync", "sync"]
    assert "=== INSTALL SUCCESS ===" not in result.log
    assert_emmc_untouched(result, board)
    assert_boot_partitions_untouched(result, board)
    assert result.usb_fail_log == result.log
    assert result.usb_log is None


def test_without_tee_the_check_is_one_line_and_nothing_else(install, make_package):
    board = board_for(tee=None)
    result = install(make_package(bootcode=boot_code()), board=board)
    assert result.restarted, result.console
    assert check_records(result.log) == ["TEE not enable, bypass sanity check.\n"]
    assert "TEEC_" not in result.console
    assert "secure_boot:" not in result.console
    assert EXTRACT not in commands(result.log)
    assert not (result.tmp / "boot_emmc.bind.bin").exists()


def test_secure_boot_state_is_logged_and_tee_lines_stay_off_the_log(install, make_package):
    board = board_for(tee="secure_boot=0x1234\nfield.1=" + VALUE_752.hex() + "\n")
    result = install(make_package(bootcode=boot_code()), board=board)
    assert result.restarted, result.console
    assert "after, op.params[0].value.a: 0x34 \n" in result.console
    assert "after, op.params" not in result.log
    records = check_records(result.log)
    assert records[0] == "secure_boot: 0x34"
    assert records[-1] == "Compare Pass!!\n"


@pytest.mark.parametrize("otp", [
    pytest.param(VALUE_752[::-1], id="reverse_order", marks=pytest.mark.board_arch),
    pytest.param(bytes.fromhex("c3d4e5f7"), id="last_byte_differs"),
    pytest.param(bytes(4), id="otp_zero"),
])
def test_a_mismatch_fails_before_the_pipe_the_ui_or_any_write(install, make_package, otp):
    board = board_for(tee=tee(otp), display="fb")
    package = make_package(bootcode=boot_code(), factory=True,
                           customer=b"not reached")
    result = install(package, board=board)
    assert COMPARE_FAIL in result.log
    assert result.log.count("[FAIL]" + CHECK) == 1
    assert_refused_before_anything(result, board)
    assert "insatll factory" not in result.log


@pytest.mark.parametrize("settings", [
    {"fail_invoke_4096": "0xFFFF0000"},
    {"fail_open": "0xFFFF0001"},
    {"fail_initialize": "0xFFFF000C"},
], ids=["invoke_fails", "open_fails", "initialize_fails"])
def test_an_otp_read_that_fails_bypasses_the_check(install, make_package, settings):
    board = board_for(tee=tee(VALUE_752[::-1], **settings))
    package = make_package(bootcode=boot_code())
    result = install(package, board=board)
    assert result.restarted, result.console
    assert check_records(result.log)[-1] == "Command not support, bypass sanity check.\n"
    assert "Compare" not in result.log
    assert re.search(r"TEEC_\w+ failed with code 0x[0-9a-f]+( origin 0x[0-9a-f]+)?"
                     r"\[DEBUG\]\[src/ksv_common/otp\.cpp:ksv_otp_read\(\):\d+\]"
                     r"otp operate fail!!\n", result.console)
    assert_image_written(result, package)


def test_an_unreadable_tee_device_bypasses_the_check(install, make_package):
    board = board_for(tee="secure_boot=1\nfield.1 c3d4e5f6\n")
    result = install(make_package(bootcode=boot_code()), board=board)
    assert result.restarted, result.console
    assert check_records(result.log) == ["secure_boot: 0xffff0005",
                                         "found boot_emmc.bind.bin\r\n",
                                         "Command not support, bypass sanity check.\n"]


def test_a_package_without_boot_code_bypasses_the_check(install, make_package):
    board = board_for(tee=tee(VALUE_752[::-1]))
    package = make_package()
    result = install(package, board=board)
    assert result.restarted, result.console
    assert re.search(r"Can't exec command:" + re.escape(EXTRACT), result.log)
    assert check_records(result.log)[-1] == \
        "Can't find boot_emmc.bind.bin, bypass sanity check.\n"
    assert "Compare" not in result.log
    assert_image_written(result, package)


@pytest.mark.parametrize("size,otp,passes", [
    (700, bytes(4), True),
    (700, bytes.fromhex("00000001"), False),
    (752, bytes(4), True),
    (754, VALUE_752[:2] + bytes(2), True),
    (754, VALUE_752, False),
], ids=["700_zero", "700_nonzero", "752_zero", "754_two_bytes", "754_all_four"])
def test_a_short_boot_code_compares_zero_bytes(install, make_package, size, otp, passes):
    board = board_for(tee=tee(otp))
    result = install(make_package(bootcode=boot_code(size)), board=board)
    if passes:
        assert result.restarted, result.console
        assert check_records(result.log)[-1] == "Compare Pass!!\n"
    else:
        assert COMPARE_FAIL in result.log
        assert_refused_before_anything(result, board)


def test_a_boot_code_left_in_tmp_is_compared(install, make_package):
    board = board_for(tee=tee(VALUE_752[::-1]),
                      tmp_files={"boot_emmc.bind.bin": boot_code()})
    result = install(make_package(), board=board)
    assert re.search(r"Can't exec command:" + re.escape(EXTRACT), result.log)
    assert COMPARE_FAIL in result.log
    assert result.status == 255


@pytest.mark.parametrize("otp_fails", [False, True], ids=["otp_read", "otp_fails"])
def test_a_boot_code_that_cannot_be_read(install, make_package, otp_fails):
    # A directory in its place: it exists, but holds no bytes to read.
    settings = {"fail_invoke_4096": "0xFFFF0000"} if otp_fails else {}
    board = board_for(tee=tee(bytes(4), **settings),
                      tmp_files={"boot_emmc.bind.bin/stale": b""})
    result = install(make_package(bootcode=boot_code()), board=board)
    if otp_fails:
        assert result.restarted, result.console
        assert check_records(result.log)[-1] == "Command not support, bypass sanity check.\n"
    else:
        assert check_records(result.log)[-1] == \
            "\033[1;31mCan't read /tmp/boot_emmc.bind.bin, sanity check fail!!\n\033[m"
        assert_refused_before_anything(result, board)


FAMILY_OFFSETS = [("Cedar", 752), ("Willow", 752), ("Spruce", 752), ("Larch", 752),
                  ("Aspen", 624)]
VALUE_AT = {752: VALUE_752, 624: VALUE_624}


@pytest.mark.parametrize("family,offset", [
    pytest.param(f, o, id=f, marks=[pytest.mark.board_arch] if f == "Aspen" else [])
    for f, o in FAMILY_OFFSETS])
def test_the_value_at_the_familys_offset_passes(install, make_package, family, offset):
    board = board_for(family=f"KSV {family}\n", tee=tee(VALUE_AT[offset]))
    package = make_package(bootcode=boot_code())
    result = install(package, board=board)
    assert result.restarted, result.console
    assert f"]CHIP: {family}\n" in result.log
    assert check_records(result.log) == ["secure_boot: 0x1", "found boot_emmc.bind.bin\r\n",
                                         "Compare Pass!!\n"]
    assert_image_written(result, package)


@pytest.mark.parametrize("family,offset", FAMILY_OFFSETS, ids=[f for f, _ in FAMILY_OFFSETS])
def test_the_value_at_the_other_offset_fails(install, make_package, family, offset):
    other = VALUE_AT[624 if offset == 752 else 752]
    board = board_for(family=f"KSV {family}\n", tee=tee(other))
    result = install(make_package(bootcode=boot_code()), board=board)
    assert COMPARE_FAIL in result.log
    assert_refused_before_anything(result, board)


@pytest.mark.parametrize("family", ["KSV Rowan\n", "KSV Birch\n", "KSV Maple\n", "KSV Oak\n",
                                    "Cedar\n"],
                         ids=["rowan", "birch", "maple", "unrecognised", "one_word"])
def test_rowan_and_unsupported_families_only_log_the_state(install, make_package, family):
    board = board_for(family=family, tee=tee(VALUE_752[::-1]))
    result = install(make_package(bootcode=boot_code()), board=board)
    assert result.restarted, result.console
    assert check_records(result.log) == ["secure_boot: 0x1"]
    assert EXTRACT not in commands(result.log)
    assert not (result.tmp / "boot_emmc.bind.bin").exists()


def test_a_tool_archive_path_with_metacharacters_stays_one_word(install, make_package):
    package = make_package(bootcode=boot_code())
    package.tools_arg = "/pkg/my tools;touch /tmp/pwned;'q\".tar"
    board = board_for(tee=tee(VALUE_752[::-1]))
    result = install(package, board=board)
    quoted = "'" + package.tools_arg.replace("'", "'\\''") + "'"
    assert f"Command:tar xvf {quoted} -C /tmp boot_emmc.bind.bin\r\n" in result.log
    assert COMPARE_FAIL in result.log  # the boot code came out of the archive and was read
    assert not (result.tmp / "pwned").exists()
    assert result.status == 255


@pytest.mark.parametrize("family", ["KSV Cedar\n", "KSV Rowan\n"], ids=["cedar", "rowan"])
def test_a_test_build_refuses_a_board_with_a_tee(install, make_package, family):
    """A board's TEE node is a character device, which the simulated TEE client cannot read:
    the secure-boot check could never be made there, so the install is refused."""
    board = board_for(family=family, tee=simboard.CHAR_DEVICE)
    result = install(make_package(bootcode=boot_code(), factory=True), board=board)
    assert check_records(result.log) == [
        "\033[1;31mtest build (simulated TEE client) on a board with a TEE: /dev/tee0 is a "
        "character device, install refused\n\033[m"]
    assert "bypass" not in result.log and "TEEC_" not in result.console
    assert result.status == 255
    assert not (result.tmp / "progress").exists()
    assert commands(result.log) == ["umount /vendor/av_fw"]
    assert_emmc_untouched(result, board)
    assert_boot_partitions_untouched(result, board)
    assert result.usb_fail_log == result.log
