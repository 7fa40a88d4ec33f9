// glimmark: points at places on the screen for a person watching it. Another
// program writes commands into a JSON file; the overlay flies a blue pointer
// to each new command's point, labels it, pulses and fades.
#include "window.hpp"

#include "qm/glimmark/command.hpp"

#include <gtk/gtk.h>

#include <cstdio>
#include <cstdlib>
#include <string>

int main(int argc, char** argv) {
  const std::string path = qm::glimmark::command_path_from(std::getenv("OSTREL_POINTER_CMD"));
  // The window relies on X11 stacking and shapes.
  gdk_set_allowed_backends("x11");
  if (!gtk_init_check(&argc, &argv)) {
    std::fputs("glimmark: cannot open the X display\n", stderr);
    return 1;
  }
  qm::glimmark::x11::OverlayWindow overlay(path);
  return overlay.run();
}
