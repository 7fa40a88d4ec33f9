// The command file on disk. Its default place is the shared /tmp, where any
// local user can create names: the file is therefore created without
// following a symlink and readable by its owner only, and it is read only when
// it is a regular file, reached without a symlink, that belongs to the user
// running the program. Anything else is treated as no command at all.
//
// A command is a few hundred bytes; a file larger than
// `max_command_file_size` is not read at all (it is looked at four times a
// second, and its size must not decide how long the overlay is busy or how
// much memory it takes), and it is reported once until it changes.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>

namespace qm::glimmark {

enum class CreateOutcome {
  created,  // the file did not exist and now holds "{}"
  exists,   // something is already at the path: left untouched
  failed,   // could not be created (missing directory, permissions, ...)
};

// Creates the file with the two bytes "{}" and mode 0600 when nothing is at
// `path` (not even a dangling symlink).
CreateOutcome create_command_file(const std::string& path);

inline constexpr std::size_t max_command_file_size = 64 * 1024;

// One version of the file: a rewrite changes at least one of these.
struct FileStamp {
  std::uint64_t device = 0;
  std::uint64_t inode = 0;
  std::int64_t size = 0;
  std::int64_t mtime_ns = 0;
  friend bool operator==(const FileStamp&, const FileStamp&) = default;
};

struct CommandFileRead {
  // The whole file when it is a regular file owned by the effective user,
  // `path` itself is not a symlink and it holds at most
  // `max_command_file_size` bytes; none otherwise or on any read error.
  std::optional<std::string> text;
  // The version that was left unread for its size.
  std::optional<FileStamp> too_large;
};

CommandFileRead read_command_file(const std::string& path);

// Reports a file left unread for its size once per version of it.
class OversizeNotice {
 public:
  // "glimmark ignores {path}: larger than 65536 bytes" when `r` is a too
  // large version not reported yet.
  std::optional<std::string> line_for(const std::string& path, const CommandFileRead& r);

 private:
  std::optional<FileStamp> reported_;
};

}  // namespace qm::glimmark
