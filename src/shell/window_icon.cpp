#include "shell/window_icon.hpp"

#include <gio/gio.h>

#include "shell/window_icon_png.hpp"

namespace marlevon::shell {

GdkPixbuf* window_icon() {
  GInputStream* png = g_memory_input_stream_new_from_data(kWindowIconPng, sizeof kWindowIconPng, nullptr);
  GdkPixbuf* icon = gdk_pixbuf_new_from_stream(png, nullptr, nullptr);
  g_object_unref(png);
  if (!icon) return nullptr;
  // Always RGBA, whatever colour type the file was saved with.
  GdkPixbuf* rgba = gdk_pixbuf_add_alpha(icon, FALSE, 0, 0, 0);
  g_object_unref(icon);
  return rgba;
}

}  // namespace marlevon::shell
