/*
 * Looks paths up with stat and turns an unacceptable one into a UsageError. An output goes through
 * identity_of_output, which refuses wrong kinds and returns a device and inode pair, or a
 * normalized full path for a name that is not there yet. check_outputs_by_identity compares that
 * identity with the inputs and with the outputs before it in the list. No state is kept between
 * calls.
 */
#include "cli/file_checks.h"

#include <sys/stat.h>
#include <sys/statfs.h>
#include <sys/types.h>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <optional>

#include "cli/usage_error.h"

namespace vboard {
namespace {

namespace fs = std::filesystem;

constexpr long kProcMagic = 0x9fa0;       // PROC_SUPER_MAGIC
constexpr long kSysfsMagic = 0x62656572;  // SYSFS_MAGIC

// An empty result stands for a regular file, so callers test empty() for the good case; the other
// results are worded to follow "is" in a message.
std::string kind_of_mode(mode_t mode) {
    if (S_ISREG(mode)) return "";
    if (S_ISDIR(mode)) return "a folder";
    if (S_ISFIFO(mode)) return "a FIFO (named pipe)";
    if (S_ISCHR(mode)) return "a character device";
    if (S_ISBLK(mode)) return "a block device";
    if (S_ISSOCK(mode)) return "a socket";
    return "no regular file";
}

std::string kind_of_error(int error_number) {
    switch (error_number) {
        case ENOENT: return "missing";
        case ELOOP: return "a symlink loop";
        case ENOTDIR: return "under something that is not a folder";
        case EACCES: return "out of reach (permission denied)";
        case ENAMETOOLONG: return "a name too long";
        default: return std::strerror(error_number);
    }
}

// A file that is there, by identity; or a new name, by its full path.
struct Identity {
    // Selects the fields that count: device and inode when true, new_path when false.
    bool exists = false;
    dev_t device = 0;
    ino_t inode = 0;
    std::string new_path;
    // An existing file never equals a new name. Two hard links with device 5 and inode 42 are
    // equal although their paths differ.
    bool operator==(const Identity& o) const {
        return exists == o.exists && (exists ? device == o.device && inode == o.inode : new_path == o.new_path);
    }
};

// stat follows symlinks, so a link has its target's identity. A path that cannot be looked up
// gives nothing and so matches no output.
std::optional<Identity> identity_of_input(const std::string& path) {
    struct stat st {};
    if (::stat(path.c_str(), &st) != 0) return std::nullopt;
    return Identity{true, st.st_dev, st.st_ino, {}};
}

[[noreturn]] void refuse(const NamedFile& o, const std::string& why) {
    throw UsageError(o.what + " '" + o.path + "' " + why + " (nothing was run)");
}

Identity identity_of_output(const NamedFile& o) {
    struct stat st {};
    if (::stat(o.path.c_str(), &st) == 0) {
        // Tested ahead of the general kind check because a folder gets its own advice.
        if (S_ISDIR(st.st_mode)) refuse(o, "is a folder; give a file name in it");
        if (const std::string kind = kind_of_mode(st.st_mode); !kind.empty())
            refuse(o, "is " + kind + ": an output must be a regular file or a new name in an existing folder");
        // Files under /proc and /sys can report themselves as regular and pass the kind check; the
        // type of their file system tells them apart.
        struct statfs fs_info {};
        if (::statfs(o.path.c_str(), &fs_info) == 0 &&
            (static_cast<long>(fs_info.f_type) == kProcMagic || static_cast<long>(fs_info.f_type) == kSysfsMagic))
            refuse(o, "is a file of the kernel's views (/proc, /sys), not storage; give a file on a disk");
        return Identity{true, st.st_dev, st.st_ino, {}};
    }
    // Saved at once, since the calls below overwrite errno.
    const int error_number = errno;
    // ENOENT and ENOTDIR go on to the folder checks, which can say what part of the path is wrong.
    if (error_number != ENOENT && error_number != ENOTDIR)
        refuse(o, "cannot be written: it is " + kind_of_error(error_number));
    // stat failed but lstat finds something: the name itself is a link whose target is not there.
    struct stat link {};
    if (::lstat(o.path.c_str(), &link) == 0)
        refuse(o, "is a symlink to a file that does not exist; give the file itself");
    fs::path folder = fs::path(o.path).parent_path();
    // A bare name such as "out.csv" has an empty parent path, which means the current folder.
    if (folder.empty()) folder = ".";
    const std::string folder_kind = file_kind(folder.string());
    if (folder_kind == "missing")
        throw UsageError(o.what + " '" + o.path + "': the folder '" + folder.string() +
                         "' does not exist; create it first (nothing was run)");
    // An empty kind is a regular file, so the message needs the words "a file" put in for it.
    if (folder_kind != "a folder")
        throw UsageError(o.what + " '" + o.path + "': '" + folder.string() + "' is not a folder (it is " +
                         (folder_kind.empty() ? std::string("a file") : folder_kind) + ")");
    // Makes different spellings of one new name compare equal: in /work, with logs a plain folder,
    // "logs/../a.csv" and "a.csv" both become "/work/a.csv".
    std::error_code ec;
    const fs::path full = fs::weakly_canonical(fs::absolute(o.path, ec), ec);
    return Identity{false, 0, 0, full.lexically_normal().string()};
}

}  // namespace

std::string file_kind(const std::string& path) {
    struct stat st {};
    if (::stat(path.c_str(), &st) != 0) return kind_of_error(errno);
    return kind_of_mode(st.st_mode);
}

void check_input_kind(const NamedFile& input) {
    const std::string kind = file_kind(input.path);
    // An empty path passes too, since stat fails on it with ENOENT and it counts as missing.
    if (kind.empty() || kind == "missing") return;
    throw UsageError(input.what + " '" + input.path + "' is " + kind + ", not a file it can read" +
                     (kind == "a folder" ? "; give the file in it" : ""));
}

void check_outputs_by_identity(const std::vector<NamedFile>& outputs, const std::vector<NamedFile>& inputs) {
    // The pointers refer to elements of `outputs`, which stays unchanged for the whole call.
    std::vector<std::pair<const NamedFile*, Identity>> seen;
    for (const NamedFile& o : outputs) {
        const Identity id = identity_of_output(o);
        for (const NamedFile& in : inputs) {
            if (in.path.empty()) continue;
            // An input's identity always has exists set, so an output with a new name cannot match
            // one. The input's path is added to the message only when it is spelled differently.
            if (const auto input_id = identity_of_input(in.path); input_id && *input_id == id)
                refuse(o, "is " + in.what + " itself" + (in.path == o.path ? "" : " ('" + in.path + "')"));
        }
        // Two new names clash here as well, by full path, before either file exists.
        for (const auto& [other, other_id] : seen)
            if (other_id == id)
                throw UsageError(other->what + " and " + o.what + " are both '" + o.path +
                                 "'; give each output its own file (nothing was run)");
        seen.emplace_back(&o, id);
    }
}

std::string output_file_name(const std::string& text, const std::string& where) {
    if (text.empty()) throw UsageError(where + ": an empty file name; give a file, or leave the output out");
    return text;
}

std::string write_failure_reason(int error_number) {
    if (error_number == ENOSPC || error_number == EDQUOT) return "no space left on the disk";
    // An errno of 0 means no system call left a cause, and strerror would describe it as success.
    if (error_number == 0) return "the stream failed";
    return std::strerror(error_number);
}

}  // namespace vboard
