/*
 * Gives peripheral models their shared services: fault switches looked up by name, with hooks
 * around each change, and notes prefixed with the model's name and passed to the first sink
 * available.
 */
#include "peripheral.h"

#include <cctype>
#include <cstdio>

namespace vboard {

Peripheral::Peripheral(std::string name, uint32_t base, uint32_t size, Clock& clock, std::string fault_prefix)
    : name_(std::move(name)), base_(base), size_(size), fault_prefix_(std::move(fault_prefix)), clock_(clock) {
    // The cast to unsigned char matters because tolower is undefined for negative char values.
    if (fault_prefix_.empty())
        for (char c : name_) fault_prefix_ += static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
}

FaultSwitch& Peripheral::add_fault(std::string fault_name) {
    faults_.push_back(FaultSwitch{std::move(fault_name), 0});
    // The reference stays valid as more faults are added, since a deque's push_back does not move
    // existing elements.
    return faults_.back();
}

bool Peripheral::set_fault(std::string_view fault_name, uint64_t value) {
    for (auto& f : faults_) {
        if (f.name != fault_name) continue;
        // This hook still sees the old value in the switch; fault_changed() sees the new one.
        fault_changing(f);
        f.value = value;
        fault_changed(f);
        return true;
    }
    return false;
}

std::vector<std::string> Peripheral::fault_names() const {
    std::vector<std::string> out;
    for (const auto& f : faults_) out.push_back(f.name);
    return out;
}

void Peripheral::note(ReportKind kind, const std::string& text) const {
    const std::string msg = name_ + ": " + text;
    if (report) report(msg);
    else if (bus_sink_) bus_sink_(kind, msg);
    else std::fprintf(stderr, "vboard: %s\n", msg.c_str());
}

void Peripheral::note_once(ReportKind kind, const std::string& text) {
    // Only the text is compared, not the kind, so text containing a varying number is noted once
    // for each value.
    if (noted_.insert(text).second) note(kind, text);
}

}  // namespace vboard
