"""Record layout of the install log and of the console, seen on whole runs."""

import re

import pytest

from conftest import REPO

PREFIX = r"\[(?:FAIL|INFO|LOG|DEBUG|WARN)\]\[(src/[\w/]+\.(?:cpp|h)):(\w+)\(\):(\d+)\]"
RAW_RED_LINE = "\033[1;31m\r\n\033[m"


def records(text):
    """Splits log text into records; each starts with its prefix."""
    starts = [m.start() for m in re.finditer(r"(?:^|(?<=\n))" + PREFIX, text)]
    return [text[a:b] for a, b in zip(starts, starts[1:] + [len(text)])]


def source_line(path, needle):
    lines = (REPO / path).read_text().splitlines()
    return next(n for n, line in enumerate(lines, 1) if needle in line)


@pytest.fixture(scope="module")
def success_run(tmp_path_factory):
    import simboard
    from conftest import DEFAULT_DATA, DEFAULT_PARTITIONS, FWINST, FWINST_EMULATOR, default_board
    where = tmp_path_factory.mktemp("logging")
    image = simboard.build_image(where / "install.img", 16 << 20, partitions=DEFAULT_PARTITIONS,
                                 data=DEFAULT_DATA)
    tools = simboard.build_tools(where / "tools.tar", bmap=simboard.build_bmap(image))
    long_word = "w" * 2000
    result = simboard.run(default_board(), where / "board",
                          ["/pkg/install.img", "/pkg/tools.tar", "8G", long_word],
                          files={"/pkg/install.img": image, "/pkg/tools.tar": tools}, fwinst=FWINST,
                          emulator=FWINST_EMULATOR)
    assert result.restarted, result.console
    return result


def test_every_log_record_has_its_prefix_and_ends_in_a_newline(success_run):
    log = success_run.log
    found = records(log)
    assert "".join(found) == log, "text outside of records"
    for record in found:
        assert record.endswith("\n")
        file, func, line = re.match(PREFIX, record).groups()
        assert (REPO / file).is_file(), f"prefix names {file}"
        assert int(line) > 0
    assert str(REPO) not in log


def test_banner_prefix_names_main_and_its_source_line(success_run):
    line = source_line("src/main/main.cpp", '"KSV installer, date:')
    assert f"[INFO][src/main/main.cpp:main():{line}]KSV installer, date:" in success_run.log


def test_messages_ending_in_crlf_end_in_crlf_newline(success_run):
    commands = [r for r in records(success_run.log) if "]Command:" in r]
    assert commands
    for record in commands:
        assert re.match(r"\[(INFO|DEBUG)\]\[src/ksv_common/command\.cpp:ksv_command\(\):\d+\]"
                        r"Command:[^\r\n]*\r\n\n$", record), repr(record)
    assert "ksvimgdesc.tarfile_path:/pkg/install.img\n\n" in success_run.log


def test_raw_lines_reach_only_the_console(success_run):
    assert RAW_RED_LINE not in success_run.log
    assert re.search(r", argv\[4\]=w+\n" + re.escape(RAW_RED_LINE) +
                     r"\[INFO\]\[src/main/main\.cpp:main\(\):\d+\]ksvimgdesc\.tarfile_path:",
                     success_run.console)


def test_log_records_reach_the_console_in_the_same_order(success_run):
    console = success_run.console
    position = 0
    for record in records(success_run.log):
        if ", argv[4]=" in record:
            continue  # cut in the log file, whole on the console
        found = console.find(record, position)
        assert found >= 0, repr(record)
        position = found + len(record)


def test_log_file_keeps_1023_characters_of_a_long_message(success_run):
    message = ", argv[4]=" + "w" * 2000
    record = next(r for r in records(success_run.log) if ", argv[4]=" in r)
    assert record[re.match(PREFIX, record).end():] == message[:1023] + "\n"
    assert message + "\n" in success_run.console


def test_records_after_the_log_is_closed_reach_only_the_console(success_run):
    copy = "Command:cp -f /tmp/install.log /mnt/usb/\r\n"
    assert copy in success_run.console
    assert copy not in success_run.log
    assert success_run.log.rstrip("\n").endswith("\033[m")


# The factory store's failure records name the step of the install that failed.
LISTING = "ls -al /tmp/factory"
STEP_FAILURES = {
    # (tool, its arguments, which matching call fails, source file, function, message)
    "listing of the load": ("ls", "-al /tmp/factory", 1, "src/ksv_factory/load.cpp",
                            "factory_load", None),
    "listing of a flush": ("ls", "-al /tmp/factory", 3, "src/ksv_factory/flush.cpp",
                           "factory_flush", None),
    "flush of the install": ("busybox", "tar cf*", 1, "src/ksv_factory/install.cpp",
                             "ksv_install_factory", "factory_flush fail\r\n"),
    "first flush of the refresh": ("busybox", "tar cf*", 2, "src/ksv_factory/install.cpp",
                                   "ksv_flush_pingpong_factory_mac", "factory_flush fail\r\n"),
    "second flush of the refresh": ("busybox", "tar cf*", 3, "src/ksv_factory/install.cpp",
                                    "ksv_flush_pingpong_factory_mac", "factory_flush fail\r\n"),
}


@pytest.mark.parametrize("what", STEP_FAILURES)
def test_factory_failures_name_their_step(what, tmp_path, make_package, run_board):
    from factory_scenario import BOARD_DATA, NEW_CONTENT, factory_board, factory_package
    from faults import fault_tools
    from simboard import factory as fd

    tool, match, nth, source, function, message = STEP_FAILURES[what]
    package = factory_package(make_package, fd.copy_image(NEW_CONTENT, 1))
    files, env = fault_tools(tmp_path / "faults", tool, match=match, nth=nth)
    result = run_board(package.args, board=factory_board(tmp_path, {0: (40, BOARD_DATA)}),
                       files={**package.files, **files}, env=env)

    if message is None:  # a listing: its failure changes nothing but the record
        assert result.restarted, result.console[-3000:]
        line = source_line(source, "factory_log_listing();")
        assert (f"]Can't exec command:{LISTING}, (line={line}) (file={source}) "
                in result.log), result.log[-3000:]
    else:
        assert result.failed, result.console[-3000:]
        assert re.search(r"\[DEBUG\]\[" + re.escape(source) + ":" + function + r"\(\):\d+\]" +
                         re.escape(message) + "\n", result.log), result.log[-3000:]
