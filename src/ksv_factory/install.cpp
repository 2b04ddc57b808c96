// Factory install: merges the factory content of the new image into the board's data.
#include <unistd.h>

#include <array>

#include "ksv_common/command.h"
#include "ksv_common/fileio.h"
#include "ksv_common/log.h"
#include "ksv_common/shell_tools.h"
#include "ksv_factory/factory.h"

namespace {

int flush_once(ksvimgdesc *pksvimg, factory_source source)
{
    if (source == factory_source::board_archive)
        return factory_flush_archive(FACTORY_LOAD_ARCHIVE, pksvimg->factory_start,
                                     pksvimg->factory_size, pksvimg);
    return factory_flush(pksvimg->factory_start, pksvimg->factory_size, pksvimg);
}

// The merged data could not be stored, and the image may have put its own copy over the
// board's or above it: the board's data goes back, as the load kept it.
void store_board_factory(ksvimgdesc *pksvimg, const factory_board_data &board)
{
    if (board.copy == FACTORY_NO_COPY || board.result < 0)
        return;  // nothing of the board's to keep
    const char *device = factory_device(pksvimg);
    // A failed flush may have moved the selection or left a copy cut short: select anew.
    factory_find_latest_update(device);
    const bool board_copy_whole =
        board.newest && board.newest == factory_read_half(device, board.copy);
    if (board_copy_whole && factory_store.current_pp == board.copy) {
        KSV_LOG(LOG_INFO, "the board's factory copy %u (seq_num %u) is still the newest\r\n",
                static_cast<unsigned>(board.copy), board.seq_num);
        return;
    }
    KSV_LOG(LOG_FAIL, KSV_FAIL_TEXT("the merged factory data could not be stored: the board's "
                                    "own data is written back\r\n"));
    // A board's copy still whole is overwritten only once the other half holds its data.
    if (board_copy_whole)
        factory_store.current_pp = board.copy;
    if (!ksv_path_exists(FACTORY_LOAD_ARCHIVE) ||
        flush_once(pksvimg, factory_source::board_archive) < 0 ||
        ksv_flush_pingpong_factory_mac(pksvimg, factory_source::board_archive) < 0)
        KSV_LOG(LOG_FAIL,
                KSV_FAIL_TEXT("the board's own factory data could not be written back\r\n"));
}

}  // namespace

int ksv_install_factory(ksvimgdesc *pksvimg, const factory_board_data &board)
{
    KSV_LOG(LOG_INFO, "\r\n[Install factory]\r\n");
    KSV_LOG(LOG_DEBUG, "entar,factory init\r\n");
    // Writing back a directory that lacks the board's data would replace both copies with it.
    if (factory_board_data_lost(board)) {
        KSV_LOG(LOG_FAIL,
                KSV_FAIL_TEXT("the board's factory data could not be unpacked, the factory "
                "partition is left as it is\r\n"));
        return -1;
    }
    if (factory_init(nullptr, pksvimg) < 0)
        return -1;
    // From here the area is the new table's: whatever fails, the board's data can go back.
    const auto fail = [&] {
        store_board_factory(pksvimg, board);
        return -1;
    };

    const std::string archive = format_text("%s.tar", INSTALL_FACTORY_DIR);
    const factory_blocks blocks = factory_copy_blocks(pksvimg->factory_start,
                                                      pksvimg->factory_size, 0, pksvimg->erase_size);
    // Copy 0's half as the board had it means the image wrote nothing there: taking it as new
    // content would put older data of the board over its newest. Headers alone do not tell:
    // archives made with fixed times share their first header whatever they hold.
    const bool image_left_copy0 =
        board.copy0 && board.copy0 == factory_read_half(factory_device(pksvimg), 0);
    if (image_left_copy0) {
        KSV_LOG(LOG_INFO, "copy 0 is still the board's own, the image brings no factory content\r\n");
        KSV_COMMAND(format_text("rm -rf %s", INSTALL_FACTORY_DIR), 0);
    } else if (KSV_COMMAND(factory_extract_command(factory_device(pksvimg), archive, blocks), 0) <
               0) {
        KSV_LOG(LOG_DEBUG, "Can't extract %s\r\n", archive.c_str());
    } else if (KSV_COMMAND(tar_unpack_fresh_command(archive, INSTALL_FACTORY_DIR), 0) < 0) {
        KSV_LOG(LOG_DEBUG, "untar %s.tar fail\r\n", INSTALL_FACTORY_DIR);
        return fail();
    }

    std::array<char, 512> saved_dir{};
    if (!getcwd(saved_dir.data(), saved_dir.size())) {
        KSV_LOG(LOG_DEBUG, "get working path to long\r\n");
        return fail();
    }
    // The merge commands are relative to the factory directory and must run nowhere else.
    if (chdir(factory_store.factory_dir.c_str()) != 0) {
        KSV_LOG(LOG_FAIL, KSV_FAIL_TEXT("can't change to %s\r\n"),
                factory_store.factory_dir.c_str());
        return fail();
    }
    // Without new content there is no new edid_checksum.bin to replace the board's.
    if (!image_left_copy0)
        KSV_COMMAND(std::string("rm -f edid_checksum.bin"), 1);
    KSV_LOG(LOG_LOG, "\r\n[ifcmd0]\r\n");
    // Relative to "/": the image's factory files over the board's.
    const auto prefix = static_cast<int>(FACTORY_NAME_PREFIX.size());
    if (KSV_COMMAND(format_text("cd ../../;cp -rpf %s/%.*s* %.*s", INSTALL_FACTORY_DIR + 1, prefix,
                                FACTORY_NAME_PREFIX.data(), prefix, FACTORY_NAME_PREFIX.data()),
                    1) < 0)
        KSV_LOG(LOG_DEBUG, "install factory command0 fail!\r\n");
    KSV_LOG(LOG_LOG, "\r\n[ifcmd1]\r\n");
    if (KSV_COMMAND(format_text("rm -rf %s/recovery;", FACTORY_DEFAULT_DIR), 1) < 0)
        KSV_LOG(LOG_DEBUG, "install factory command1 fail!\r\n");
    KSV_LOG(LOG_LOG, "\r\n");
    if (chdir(saved_dir.data()) != 0)
        KSV_LOG(LOG_DEBUG, "can't change back to %s\r\n", saved_dir.data());

    const int result = flush_once(pksvimg, factory_source::directory);
    if (result < 0) {
        KSV_LOG(LOG_DEBUG, "factory_flush fail\r\n");
        // A copy written whole holds the merged data, whatever failed after it.
        return factory_store.copy_written ? -1 : fail();
    }
    return result;
}

int ksv_flush_pingpong_factory_mac(ksvimgdesc *pksvimg, factory_source source)
{
    // Each failure is logged here, under this step's name.
    for (int n = 0; n < 2; ++n) {
        if (flush_once(pksvimg, source) < 0) {
            KSV_LOG(LOG_DEBUG, "factory_flush fail\r\n");
            return -1;
        }
    }
    KSV_LOG(LOG_DEBUG, "current_pp = %d\r\n", factory_store.current_pp);
    if (factory_store.current_pp != 1)
        return 0;
    KSV_LOG(LOG_DEBUG, "quill set fsync false this time");
    if (flush_once(pksvimg, source) < 0) {
        KSV_LOG(LOG_DEBUG, "factory_flush fail\r\n");
        return -1;
    }
    return 0;
}
