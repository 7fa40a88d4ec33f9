// A GTK application for skimlet's X11 tests: a text view whose words
// "second words" are selected without being published as PRIMARY (as an
// application that does not use PRIMARY does), so only a copy keystroke the
// toolkit honours gets them. It says "fixture ready window=<id>" on stderr
// once the window manager made its window the active one.
//
//   skimlet-gtk-fixture [--select-mb N]
//     With --select-mb the selection is N MB of lines of text instead, whose
//     copy takes the toolkit a while.
#include <gdk/gdkx.h>
#include <gtk/gtk.h>

#include <cstdio>
#include <string>

namespace {

void on_active(GObject* window, GParamSpec*, gpointer) {
  static bool said = false;
  if (said || !gtk_window_is_active(GTK_WINDOW(window))) return;
  said = true;
  std::fprintf(stderr, "fixture ready window=0x%lx\n",
               GDK_WINDOW_XID(gtk_widget_get_window(GTK_WIDGET(window))));
  std::fflush(stderr);
}

}  // namespace

int main(int argc, char** argv) {
  gtk_init(&argc, &argv);
  GtkWidget* window = gtk_window_new(GTK_WINDOW_TOPLEVEL);
  gtk_window_set_title(GTK_WINDOW(window), "gtk editor");
  gtk_window_set_default_size(GTK_WINDOW(window), 400, 300);
  GtkWidget* view = gtk_text_view_new();
  gtk_container_add(GTK_CONTAINER(window), view);
  GtkTextBuffer* buffer = gtk_text_view_get_buffer(GTK_TEXT_VIEW(view));
  // The selection runs from offset 6 to `end_offset`.
  int end_offset = 18;
  if (argc == 3 && std::string(argv[1]) == "--select-mb") {
    std::string text = "first ";
    const std::string line = "second words, and more of them on a line\n";
    const std::size_t size = std::stoul(argv[2]) << 20;
    while (text.size() < size) text += line;
    end_offset = static_cast<int>(text.size());
    text += "third";
    gtk_text_buffer_set_text(buffer, text.data(), static_cast<int>(text.size()));
  } else {
    gtk_text_buffer_set_text(buffer, "first second words third", -1);
  }
  g_signal_connect(window, "destroy", G_CALLBACK(gtk_main_quit), nullptr);
  g_signal_connect(window, "notify::is-active", G_CALLBACK(on_active), nullptr);
  gtk_widget_show_all(window);
  gtk_widget_grab_focus(view);
  // The view publishes its selection as PRIMARY from its realization on:
  // stop that before selecting.
  gtk_text_buffer_remove_selection_clipboard(buffer, gtk_widget_get_clipboard(view, GDK_SELECTION_PRIMARY));
  GtkTextIter start, end;
  gtk_text_buffer_get_iter_at_offset(buffer, &start, 6);
  gtk_text_buffer_get_iter_at_offset(buffer, &end, end_offset);
  gtk_text_buffer_select_range(buffer, &start, &end);
  gtk_main();
  return 0;
}
