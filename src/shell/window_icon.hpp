#pragma once
// The window's default icon: the committed 32 x 32 picture (config/icons/32x32.png), compiled in.
#include <gdk-pixbuf/gdk-pixbuf.h>

namespace marlevon::shell {

// The icon decoded to RGBA (a new reference), or null when it does not decode.
GdkPixbuf* window_icon();

}  // namespace marlevon::shell
