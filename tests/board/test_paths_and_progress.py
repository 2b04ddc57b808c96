"""Paths from the command line as file names, their length limit, and the progress pipe."""

import re

import pytest

from simboard import FIFO, sparse, tar_bytes

from conftest import assert_emmc_untouched, assert_image_written, default_board, is_fifo

SUCCESS = "=== INSTALL SUCCESS ==="


def quoted(word):
    return "'" + word.replace("'", "'\\''") + "'"


BOOTCODE = bytes(range(256)) * 64
UI_ARCHIVE = tar_bytes({"install_UI.exe": "#!/bin/sh\nexit 0\n"}, modes={"install_UI.exe": 0o755})


def full_package(make_package):
    """A package whose paths reach every command: block map, boot code, UI archive."""
    return make_package(bootcode=BOOTCODE, customer=UI_ARCHIVE)


def commands(log):
    return re.findall(r"\]Command:([^\r\n]*)\r\n", log)


def test_blanks_and_shell_metacharacters_stay_part_of_the_file_names(install, make_package):
    package = full_package(make_package)
    package.image_arg = "/pkg/a b;touch /tmp/pwned;'q\".img"
    package.tools_arg = "/pkg/$(touch /tmp/pwned2)`touch /tmp/pwned3` & |x>y.tar"
    result = install(package, board=default_board(display="fb"))
    assert result.restarted, result.console
    assert_image_written(result, package)
    assert result.boot0.read_bytes()[:len(BOOTCODE)] == BOOTCODE
    assert not list(result.tmp.glob("pwned*"))
    with_tools = [c for c in commands(result.log) if "/pkg/$(touch" in c]
    assert len(with_tools) >= 4  # marker, block map, boot code, UI archive
    assert all(quoted(package.tools_arg) in c for c in with_tools)
    assert f"Command:bmaptool copy {quoted(package.image_arg)} --bmap" in result.log


def test_paths_of_255_characters_work_in_every_command(install, make_package):
    package = full_package(make_package)
    package.image_arg = "/pkg/" + "i" * 246 + ".img"
    package.tools_arg = "/pkg/" + "t" * 246 + ".tar"
    assert len(package.image_arg) == len(package.tools_arg) == 255
    result = install(package, board=default_board(display="fb"))
    assert result.restarted, result.console
    assert_image_written(result, package)
    assert result.boot0.read_bytes()[:len(BOOTCODE)] == BOOTCODE
    assert f"ksvimgdesc.tarfile_path:{package.image_arg}\n" in result.log
    assert f"ksvimgdesc.tool_path:{package.tools_arg}\n" in result.log
    used = [word for c in commands(result.log) for word in re.findall(r"/pkg/\S*", c)]
    assert used.count(package.tools_arg) >= 4  # marker, block map, boot code, UI archive
    assert set(used) == {package.image_arg, package.tools_arg}
    assert (f"bmaptool copy {package.image_arg} --bmap /tmp/install.bmap /dev/mmcblk0 "
            "--psplash-pipe /tmp/progress") in commands(result.log)


@pytest.mark.parametrize("argument,length", [(1, 256), (2, 256), (1, 300), (2, 4000)])
def test_longer_paths_are_refused_before_anything_is_written(run_board, make_package,
                                                             argument, length):
    # Cut at 255 characters, the long path would name this valid package instead.
    decoy = make_package()
    cut = "/pkg/" + "x" * 250
    long_path = (cut + "z" * (length - 255)) if length < 500 else \
        (cut + "/" + "/".join(["y" * 200] * 20))[:length]
    args = [decoy.image_arg, decoy.tools_arg]
    args[argument - 1] = long_path
    files = dict(decoy.files)
    files[cut] = decoy.image if argument == 1 else decoy.tools
    result = run_board(args, files=files)
    assert result.failed
    assert f"argument {argument} is longer than 255 characters, refused" in result.log
    assert "Command:tar" not in result.log and "bmaptool" not in result.log
    assert SUCCESS not in result.log
    assert_emmc_untouched(result)
    assert sparse.all_zeros(result.boot0)
    assert result.usb_fail_log == result.log


def test_burn_fail_reaches_a_listening_reader(run_board, make_package):
    package = make_package()
    board = default_board(tmp_files={"progress": FIFO})
    result = run_board([package.image_arg], board=board, files=package.files,
                       progress_reader=True)
    assert result.failed
    assert result.progress == ["BURN_FAIL"]


def test_progress_then_burn_fail_after_a_failed_image_write(install, make_package):
    package = make_package()
    with open(package.image, "r+b") as image:
        image.seek(9 * 1024 * 1024 + 700 * 1024)
        image.write(b"changed after the block map was made")
    result = install(package, board=default_board(tmp_files={"progress": FIFO}),
                     progress_reader=True)
    assert result.failed
    assert result.progress[-1] == "BURN_FAIL"
    assert all(re.fullmatch(r"PROGRESS \d+", line) for line in result.progress[:-1])
    assert len(result.progress) > 1


def test_a_successful_write_sends_progress_up_to_100(install):
    result = install(board=default_board(tmp_files={"progress": FIFO}), progress_reader=True)
    assert result.restarted
    assert result.progress and result.progress[-1] == "PROGRESS 100"
    assert all(re.fullmatch(r"PROGRESS \d+", line) for line in result.progress)
    percents = [int(line.split()[1]) for line in result.progress]
    assert percents == sorted(percents)


@pytest.mark.parametrize("pipe_before", [False, True], ids=["pipe_made_by_run", "pipe_existed"])
def test_failure_without_a_reader_does_not_block(run_board, make_package, pipe_before):
    package = make_package(bmap=False)
    board = default_board(tmp_files={"progress": FIFO} if pipe_before else {})
    result = run_board(package.args, board=board, files=package.files, timeout=60)
    assert not result.timed_out
    assert result.failed
    assert is_fifo(result.tmp / "progress")
    assert result.seconds < 30
