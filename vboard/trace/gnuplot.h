// Running gnuplot: a private folder for its script and data, removed
// afterwards, and one run of it on a script.
#pragma once

#include <filesystem>
#include <string>

namespace vboard {

class GnuplotFolder {
public:
    // Throws std::runtime_error when no folder can be made.
    GnuplotFolder();
    ~GnuplotFolder();
    GnuplotFolder(const GnuplotFolder&) = delete;
    GnuplotFolder& operator=(const GnuplotFolder&) = delete;

    std::string path() const { return path_.string(); }
    std::string file(const std::string& name) const { return (path_ / name).string(); }

private:
    std::filesystem::path path_;
};

// Empty when gnuplot drew; otherwise what went wrong, with gnuplot's own
// message or how to install it.
std::string run_gnuplot(const std::string& script_path);

}  // namespace vboard
