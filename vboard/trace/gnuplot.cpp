/*
 * Gives gnuplot a temporary folder that lives as long as its GnuplotFolder object, and turns a
 * run's outcome into an error text.
 */
#include "trace/gnuplot.h"

#include <cstdlib>
#include <stdexcept>
#include <system_error>

#include "cli/process.h"

namespace vboard {

GnuplotFolder::GnuplotFolder() {
    std::string pattern = (std::filesystem::temp_directory_path() / "brenlow-gnuplot-XXXXXX").string();
    // mkdtemp replaces the X's in place, so `pattern` afterwards holds the real path.
    if (!mkdtemp(pattern.data())) throw std::runtime_error("cannot create a temporary folder for gnuplot");
    path_ = pattern;
}

GnuplotFolder::~GnuplotFolder() {
    // The error_code overload keeps a failed removal from throwing out of the destructor.
    std::error_code ignored;
    std::filesystem::remove_all(path_, ignored);
}

std::string run_gnuplot(const std::string& script_path) {
    const ProcessResult r = run_program({"gnuplot", script_path});
    if (!r.started) return "gnuplot is not installed (Debian: apt-get install gnuplot-nox): " + r.error_output;
    if (r.exit_status != 0) return "gnuplot failed: " + r.error_output;
    return {};
}

}  // namespace vboard
