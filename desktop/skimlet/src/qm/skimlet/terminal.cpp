// Recognising terminal emulators.
#include "qm/skimlet/terminal.hpp"

#include <array>
#include <string>

#include <cerrno>

#include <dirent.h>
#include <unistd.h>

namespace qm::skimlet {

bool is_terminal_class(std::string_view class_name) {
  static constexpr std::array<std::string_view, 30> terminals = {
      "xterm", "uxterm", "urxvt", "rxvt", "eterm", "aterm", "st", "st-256color",
      "gnome-terminal", "gnome-terminal-server", "org.gnome.terminal", "org.gnome.console", "kgx",
      "konsole", "xfce4-terminal", "mate-terminal", "lxterminal", "qterminal", "terminator",
      "tilix", "com.gexperts.tilix", "alacritty", "kitty", "org.wezfurlong.wezterm", "sakura",
      "guake", "tilda", "terminology", "termite", "cool-retro-term",
  };
  std::string lower(class_name);
  for (char& c : lower)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  for (std::string_view t : terminals)
    if (lower == t) return true;
  return false;
}

PseudoTerminal pseudo_terminal_state(std::int32_t pid) {
  if (pid <= 0) return PseudoTerminal::unknown;
  const std::string fd_dir = "/proc/" + std::to_string(pid) + "/fd";
  DIR* dir = ::opendir(fd_dir.c_str());
  if (!dir) return PseudoTerminal::unknown;
  PseudoTerminal state = PseudoTerminal::no;
  for (;;) {
    errno = 0;
    const dirent* e = ::readdir(dir);
    if (!e) {
      if (errno != 0) state = PseudoTerminal::unknown;
      break;
    }
    if (e->d_name[0] == '.') continue;
    char target[64];
    const std::string link = fd_dir + "/" + e->d_name;
    const ssize_t n = ::readlink(link.c_str(), target, sizeof target);
    if (n < 0) {
      // A descriptor closed since the directory was read held nothing;
      // one that cannot be read might hold the terminal.
      if (errno == ENOENT) continue;
      state = PseudoTerminal::unknown;
      break;
    }
    if (static_cast<std::size_t>(n) >= sizeof target) continue;  // longer than either name below
    // The multiplexer's node, wherever devpts is mounted.
    const std::string_view t(target, static_cast<std::size_t>(n));
    if (t == "/dev/ptmx" || t == "/dev/pts/ptmx") {
      state = PseudoTerminal::yes;
      break;
    }
  }
  ::closedir(dir);
  // The process may have ended while it was looked at (its directory then
  // reads empty): only a process still there answered.
  if (state == PseudoTerminal::no && ::access(("/proc/" + std::to_string(pid)).c_str(), F_OK) != 0)
    state = PseudoTerminal::unknown;
  return state;
}

}  // namespace qm::skimlet
