/*
 * Carries out a plan's actions on a board and puts them into words for logs. An action is either a
 * write to a firmware field or a change to the plant, and apply and describe both branch on which
 * one it holds. Field edits are written by their numeric value alone, so a value given by name
 * must have been resolved beforehand. start_at_main covers the edits made once the boot has
 * reached main.
 */
#include "plan/apply.h"

#include <cmath>
#include <cstdio>

namespace vboard {
namespace {

std::string number_text(double v) {
    // Fifteen digits print 4.2 as "4.2", where seventeen would show its binary rounding error; the
    // longest such text fits easily in 40 characters.
    char buf[40];
    std::snprintf(buf, sizeof buf, "%.15g", v);
    return buf;
}

}  // namespace

void apply(Board& board, const Action& action) {
    if (const auto* e = std::get_if<FieldEdit>(&action)) {
        board.write(e->path, e->value);
        board.cpu().note_external_write();
        return;
    }
    const PlantEvent& p = std::get<PlantEvent>(action);
    board.sync_plant();  // the change starts now, not where the plant last stood
    BuckPlant& plant = board.plant();
    switch (p.kind) {
        case PlantEvent::Kind::SourceVoltage: plant.set_source_voltage(p.value); break;
        // The plant's call asks whether to disconnect, the opposite sense of the event's flag.
        case PlantEvent::Kind::SourceConnected: plant.disconnect_source(!p.on); break;
        case PlantEvent::Kind::LoadOhms: plant.set_load_ohms(p.value); break;
        case PlantEvent::Kind::Short: plant.short_output(p.on, p.short_ohms); break;
    }
}

std::string describe(const Action& action) {
    if (const auto* e = std::get_if<FieldEdit>(&action))
        return e->path + " = " + (e->value_name.empty() ? std::to_string(e->value) : e->value_name);
    const PlantEvent& p = std::get<PlantEvent>(action);
    switch (p.kind) {
        case PlantEvent::Kind::SourceVoltage: return "source " + number_text(p.value) + " V";
        case PlantEvent::Kind::SourceConnected: return p.on ? "source connected" : "source disconnected";
        case PlantEvent::Kind::LoadOhms: return std::isinf(p.value) ? "load removed" : "load " + number_text(p.value) + " ohm";
        case PlantEvent::Kind::Short: return p.on ? "output shorted" : "short removed";
    }
    return "?";
}

std::vector<FieldEdit> closed_loop_start() {
    FieldEdit mode, connect;
    mode.path = "g_dcdc_config.mode";
    mode.value = 2;
    mode.origin = "the closed-loop start";
    connect.path = "g_dcdc_config.connect_usbpd_input";
    connect.value = 1;
    connect.origin = mode.origin;
    return {mode, connect};
}

RunResult start_at_main(Board& board, const std::vector<FieldEdit>& edits) {
    const RunResult boot = board.run_to_main();
    // A boot that stops short of main returns here, with no edit written.
    if (boot.status != RunStatus::Reached) return boot;
    for (const FieldEdit& e : edits) board.write(e.path, e.value);
    board.cpu().note_external_write();
    return boot;
}

}  // namespace vboard
