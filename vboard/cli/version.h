// What `--version` prints: the tool and the project's version, and which
// firmware image it runs by default, by its SHA-256 (the images carry no
// build id), so that two builds can be told apart.
#pragma once

#include <optional>
#include <string>

namespace vboard {

// "brenlow-vboard 0.1.0\nfirmware PATH sha256 HEX\n"; the firmware line
// says "not built" when the file cannot be read.
std::string version_text(const std::string& program, const std::string& version, const std::string& firmware_path);

// The file's SHA-256 in lower-case hex; nothing when it cannot be read.
std::optional<std::string> sha256_of_file(const std::string& path);

}  // namespace vboard
