#include "main/arguments.h"

#include <algorithm>
#include <cstring>
#include <string_view>

namespace {

// A command-line path in a descriptor field, cut to the field's capacity.
void store_path(std::array<char, KSV_PATH_FIELD> &field, std::string_view arg)
{
    const std::size_t length = std::min(arg.size(), field.size() - 1);
    std::memcpy(field.data(), arg.data(), length);
    field[length] = '\0';
}

}  // namespace

int ksv_store_arguments(int argc, char *const *argv, ksvimgdesc *pksvimg)
{
    if (argc <= 1)
        return -1;
    store_path(pksvimg->tarfile_path, argv[1]);
    store_path(pksvimg->tool_path, argc > 2 ? argv[2] : "");
    return 0;
}
