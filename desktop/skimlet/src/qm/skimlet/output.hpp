// The one line skimlet prints: the frontmost application, its window title,
// the browser URL, the selected text and how that text was obtained, as a
// compact JSON object with sorted keys. The text is written as the JSON
// serialiser of the platform the program was first made for writes it
// (solidus escaped as "\/"), so its readers see the same bytes everywhere.
#pragma once

#include <string>
#include <string_view>

namespace qm::skimlet {

// How "selected" was obtained.
enum class SelectionPath { none, ax, clipboard };
std::string_view path_text(SelectionPath p);

// What a run found; the defaults are what a run that found nothing prints.
struct Context {
  std::string app;
  std::string window_title;
  std::string url;
  std::string selected;
  SelectionPath path = SelectionPath::none;
  // The copy keystroke changed the clipboard after the answer's wait: the
  // clipboard was given back, its text not taken. Written as
  // "late_copy":true, and left out otherwise.
  bool late_copy = false;
};

// Printed instead of the object when it cannot be written (a field that is
// not valid UTF-8). Its keys are in this order, unlike the object's.
inline constexpr std::string_view fallback_text =
    R"({"app":"","window_title":"","url":"","selected":"","path":"none"})";

// The output line, newline included: the object, or `fallback_text`.
std::string emit_text(const Context& c);

}  // namespace qm::skimlet
