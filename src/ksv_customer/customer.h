// Install UI launcher: picks the UI archive by display kind and starts the UI on the
// progress pipe.
#pragma once

struct ksvimgdesc;

enum class display_kind { none, framebuffer, drm };

// Where the launcher looks for displays and unpacks the UI.
struct customer_layout {
    const char *dev;  // display nodes: <dev>/fb0, <dev>/graphics/fb0, <dev>/dri/card0
    const char *tmp;  // UI archive, <tmp>/installUI and the progress pipe <tmp>/progress
};

inline constexpr customer_layout CUSTOMER_LAYOUT{"/dev", "/tmp"};

// The UI program in a UI archive, which is unpacked whole into <tmp>/installUI.
inline constexpr const char *UI_PROGRAM = "install_UI.exe";

// UI archive member of the tool archive for a display kind; null for none.
const char *ui_archive_name(display_kind kind);

// 0 when the UI program was started, -1 when there is no display or no UI archive
// (then ui_pipe is none and reboot_enable 0).
int ksv_customer_init(ksvimgdesc *pksvimg);
// The same with another device and work directory.
int ksv_customer_init(ksvimgdesc *pksvimg, const customer_layout &layout);
