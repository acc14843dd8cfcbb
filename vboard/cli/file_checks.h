// The files a tool reads and writes, checked before anything runs, by what
// they are and by identity:
//   - an input must be a regular file (a folder, a FIFO, a device or a
//     symlink loop is named as such);
//   - an output must be a regular file or a new name in an existing
//     folder: a FIFO is refused without being opened (opening one for
//     writing waits for a reader), and so is a file of the kernel's views
//     (/proc, /sys), which is no storage and may be a setting;
//   - no output may be an input or another output, compared by device and
//     inode, so a hard link or a symlink of the firmware image is the image.
#pragma once

#include <string>
#include <vector>

namespace vboard {

struct NamedFile {
    std::string what;  // how messages name it: "the CSV trace", "the firmware image"
    std::string path;
};

// What is at `path`, following symlinks, in the words of a message: "" for
// a regular file, "missing" when nothing is there, else e.g. "a folder",
// "a FIFO (named pipe)", "a character device", "a symlink loop".
std::string file_kind(const std::string& path);

// An input the tool is about to read: throws UsageError when it is there
// but no regular file, saying what it is. A missing one passes (the caller
// says how to get it).
void check_input_kind(const NamedFile& input);

// Every output against the rules above; inputs with an empty path are
// skipped, outputs with one are not given. Throws UsageError naming the
// output and what is wrong, "(nothing was run)".
void check_outputs_by_identity(const std::vector<NamedFile>& outputs, const std::vector<NamedFile>& inputs);

// A file name given for an output: an empty one is a usage error, never
// "no output". Returns `text`.
std::string output_file_name(const std::string& text, const std::string& where);

// Why a write to a file failed, from errno as the failing call left it:
// "no space left on the disk" only when that is what it was.
std::string write_failure_reason(int error_number);

}  // namespace vboard
