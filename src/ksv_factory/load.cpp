// Factory load: unpacks the newest copy into the factory directory.
#include <unistd.h>

#include "ksv_common/command.h"
#include "ksv_common/log.h"
#include "ksv_factory/factory.h"

factory_board_data factory_load(const char * /*dir*/, ksvimgdesc *pksvimg)
{
    factory_board_data board;
    if (!factory_store.factory_inited) {
        KSV_LOG(LOG_DEBUG, "entar,factory init\r\n");
        if (factory_init(nullptr, pksvimg) < 0) {
            board.unusable = factory_store.unusable;
            return board;
        }
    }
    // Taken valid or not: the factory install compares it with what the image leaves there.
    board.copy0 = factory_read_half(factory_device(pksvimg), 0);
    if (factory_store.current_pp > 1)
        return board;
    board.copy = factory_store.current_pp;
    board.seq_num = factory_store.seq_num;
    board.newest = factory_read_half(factory_device(pksvimg), board.copy);

    const std::string dir = shell_word(factory_store.factory_dir);
    KSV_LOG(LOG_DEBUG, "entar,rm %s\r\n", factory_store.factory_dir.c_str());
    KSV_COMMAND(format_text("rm -rf %s;mkdir -p %s", dir.c_str(), dir.c_str()), 0);

    const factory_blocks blocks = factory_copy_blocks(
        pksvimg->factory_start, pksvimg->factory_size, factory_store.current_pp,
        pksvimg->erase_size);
    // Read, then unpacked, each judged by its own status: through a pipe, a dd that fails
    // part way would go unseen whenever tar takes the cut stream as a whole archive.
    const bool unpacked =
        KSV_COMMAND(factory_extract_command(factory_device(pksvimg), FACTORY_LOAD_ARCHIVE, blocks),
                    0) == 0 &&
        KSV_COMMAND(factory_unpack_command(FACTORY_LOAD_ARCHIVE), 0) == 0;
    // Kept as the board's archive alone: its trailer, and what follows, are made anew when it
    // is written back.
    const bool kept = unpacked && truncate(FACTORY_LOAD_ARCHIVE, factory_store.tarsize) == 0;
    if (!kept)
        KSV_COMMAND(format_text("rm -f %s", FACTORY_LOAD_ARCHIVE), 0);
    if (!unpacked) {
        KSV_LOG(LOG_INFO, "factory_load - to extract file from mtdblock's factory section fail\r\n");
        return board;
    }

    factory_log_listing();
    board.result = 0;
    return board;
}
