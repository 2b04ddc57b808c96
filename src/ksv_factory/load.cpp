// Factory load: unpacks the newest copy into the factory directory.
#include "ksv_common/command.h"
#include "ksv_common/log.h"
#include "ksv_factory/factory.h"

int factory_load(const char * /*dir*/, ksvimgdesc *pksvimg)
{
    factory_store.load_failed_with_copy = false;
    factory_store.board_copy0_valid = false;
    if (!factory_store.factory_inited) {
        KSV_LOG(LOG_DEBUG, "entar,factory init\r\n");
        if (factory_init(nullptr, pksvimg) < 0)
            return -1;
    }
    if (factory_store.current_pp > 1)
        return -1;
    factory_store.board_copy0_valid = (factory_store.pp_ok & 1) != 0;
    factory_store.board_copy0_header = factory_store.copy0_header;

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
    KSV_COMMAND(format_text("rm -f %s", FACTORY_LOAD_ARCHIVE), 0);
    if (!unpacked) {
        KSV_LOG(LOG_INFO, "factory_load - to extract file from mtdblock's factory section fail\r\n");
        // The directory may hold part of the copy: it must not be written back as the board's data.
        factory_store.load_failed_with_copy = true;
        return -1;
    }

    factory_log_listing();
    return 0;
}
