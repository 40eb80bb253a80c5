#pragma once
// A file that other programs read while it is being replaced: the run's
// metrics for the node exporter, which runs as another user.
#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

#include "error.h"

namespace shared_file {

// Replaces DIR/NAME as a whole, readable by everyone (0644): the text goes to
// a new file of a unique name in DIR, which is then renamed over NAME. A
// reader sees the old text or the new one, never a part. DIR is refused when
// it is a symbolic link, and the file and the rename are made relative to the
// directory opened; the new file is created exclusively and the rename
// replaces a link rather than following it. So another user able to write
// in DIR, or in the directory above it, cannot point the write elsewhere.
// The temporary name starts with a dot and does not end in NAME's suffix,
// so a reader that lists "*.prom" never takes it.
[[nodiscard]] Result<void> Replace(const std::string& dir, std::string_view name, std::string_view text);

// DIR/NAME's text, as Replace left it: nothing when there is no such file.
// DIR is refused when it is a symbolic link, and so is NAME, as well as
// anything but a regular file (a FIFO would hold the run) or a file of more
// than maxBytes, which is not read past that.
[[nodiscard]] Result<std::optional<std::string>> Read(const std::string& dir, std::string_view name,
                                                      std::size_t maxBytes);

}  // namespace shared_file
