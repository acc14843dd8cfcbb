// Checks a peripheral model's register map against the device description:
// every register the model has must exist there at the same absolute
// address, and every field the model defines must sit at the same bits:
// those of the field of its name, or, where the description names or
// splits it otherwise, exactly those of some of its fields.
//
// A model register is named as the description names it ("CR", or "RCC_CR"
// where the description prefixes it), or "<PERIPHERAL>.<REGISTER>" when one
// model covers several described blocks (HRTIM: "HRTIM_TIMC.PERCR" at its
// offset from the model's base).
#pragma once

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <string>
#include <vector>

#include "core/peripheral.h"
#include "support/svd/svd.h"

inline std::string svd_field_names(const vboard::SvdDevice::Register& r) {
    std::string names;
    for (const auto& f : r.fields) names += (names.empty() ? "" : ", ") + f.name;
    return names;
}

// The device's fields that exactly fill bits lsb..lsb+width-1, or nothing
// when a field crosses the range's edge or a bit inside it has no field.
inline std::vector<const vboard::SvdDevice::Field*> svd_fields_tiling(const vboard::SvdDevice::Register& r,
                                                                       uint32_t lsb, uint32_t width) {
    std::vector<const vboard::SvdDevice::Field*> inside;
    uint64_t covered = 0;
    const uint64_t wanted = ((uint64_t{1} << width) - 1) << lsb;
    for (const auto& f : r.fields) {
        const uint64_t bits = ((uint64_t{1} << f.bit_width) - 1) << f.bit_offset;
        if ((bits & wanted) == 0) continue;
        if ((bits & ~wanted) != 0) return {};
        inside.push_back(&f);
        covered |= bits;
    }
    if (covered != wanted) return {};
    return inside;
}

// A field the device has that its description leaves out, as
// "REGISTER.FIELD", and where it is documented. An entry the model does not
// need fails, so none outlives its reason.
struct UndescribedField {
    std::string field;
    std::string why;
};

inline void expect_model_matches_svd(const vboard::Peripheral& model, const vboard::SvdDevice& svd,
                                     const std::vector<UndescribedField>& undescribed = {}) {
    using Access = vboard::SvdDevice::Access;
    std::vector<bool> undescribed_used(undescribed.size(), false);
    EXPECT_FALSE(model.regs().registers().empty()) << model.name() << " has no registers to check";

    for (const auto& reg : model.regs().registers()) {
        const std::string where = model.name() + " register " + reg.name;
        const size_t dot = reg.name.find('.');
        const std::string periph_name = dot == std::string::npos ? model.name() : reg.name.substr(0, dot);
        const std::string reg_name = dot == std::string::npos ? reg.name : reg.name.substr(dot + 1);

        const auto* periph = svd.find(periph_name);
        if (!periph) {
            ADD_FAILURE() << where << ": the device has no peripheral " << periph_name;
            continue;
        }
        const auto* described = periph->find(reg_name);
        if (!described) {
            ADD_FAILURE() << where << ": " << periph_name << " has no register " << reg_name;
            continue;
        }
        EXPECT_EQ(model.base() + reg.offset, periph->base + described->offset)
            << std::hex << where << " is at 0x" << model.base() + reg.offset << ", the device has it at 0x"
            << periph->base + described->offset;

        for (const auto& field : reg.fields) {
            if (field.access == vboard::Access::Reserved) continue;  // checked by expect_model_covers_svd
            const std::string name = where + "." + field.name;
            if (const auto* f = described->field(field.name)) {
                EXPECT_EQ(field.lsb, f->bit_offset) << name << " position";
                EXPECT_EQ(field.width, f->bit_width) << name << " width";
                if (f->access == Access::ReadOnly) {
                    EXPECT_EQ(field.access, vboard::Access::ReadOnly) << name << " is read-only on the device";
                }
                continue;
            }
            // Named otherwise in the description (which splits some fields
            // bit by bit and repeats some names): the bits must still be
            // exactly those of one or more of its fields.
            const auto tiling = svd_fields_tiling(*described, field.lsb, field.width);
            const auto known = std::find_if(undescribed.begin(), undescribed.end(),
                                            [&](const UndescribedField& u) { return u.field == reg.name + "." + field.name; });
            if (known != undescribed.end()) {
                EXPECT_TRUE(tiling.empty()) << name << " is described after all: " << known->why;
                undescribed_used[known - undescribed.begin()] = true;
                continue;
            }
            if (tiling.empty()) {
                ADD_FAILURE() << name << " (bits " << int(field.lsb) << ".." << field.lsb + field.width - 1
                              << ") matches no field of the device (fields: " << svd_field_names(*described) << ")";
                continue;
            }
            const bool all_read_only = std::all_of(tiling.begin(), tiling.end(),
                                                   [](const auto* f) { return f->access == Access::ReadOnly; });
            if (all_read_only) {
                EXPECT_EQ(field.access, vboard::Access::ReadOnly) << name << " is read-only on the device";
            }
        }
    }
    for (size_t k = 0; k < undescribed.size(); ++k)
        EXPECT_TRUE(undescribed_used[k]) << model.name() << " has no field " << undescribed[k].field
                                         << " to excuse (" << undescribed[k].why << ")";
}

// A register whose value after reset differs from the description's on
// purpose: the value the model shows, and why (the description's reset
// values are not always the silicon's).
struct ResetException {
    std::string reg;  // as the model names it
    uint32_t value;
    std::string why;
};

// Every register of the model reads, right after its reset, the value the
// description gives, or the value of its named exception; an exception the
// model does not need fails too, so none outlives its reason.
inline void expect_model_resets_match_svd(vboard::Peripheral& model, const vboard::SvdDevice& svd,
                                          const std::vector<ResetException>& exceptions = {}) {
    model.reset();
    std::vector<bool> used(exceptions.size(), false);
    for (const auto& reg : model.regs().registers()) {
        const std::string where = model.name() + " register " + reg.name;
        const size_t dot = reg.name.find('.');
        const auto* periph = svd.find(dot == std::string::npos ? model.name() : reg.name.substr(0, dot));
        const auto* described = periph ? periph->find(dot == std::string::npos ? reg.name : reg.name.substr(dot + 1))
                                       : nullptr;
        if (!described) continue;  // reported by expect_model_matches_svd
        uint32_t value = 0;
        ASSERT_TRUE(model.regs().peek(reg.offset, value)) << where;
        const auto ex = std::find_if(exceptions.begin(), exceptions.end(),
                                     [&](const ResetException& e) { return e.reg == reg.name; });
        if (ex != exceptions.end()) {
            used[static_cast<size_t>(ex - exceptions.begin())] = true;
            EXPECT_EQ(value, ex->value) << std::hex << where << " resets to 0x" << value << ", its exception says 0x"
                                        << ex->value << " (" << ex->why << ")";
            EXPECT_NE(ex->value, described->reset) << std::hex << where << ": the description has 0x" << ex->value
                                                   << " too; its exception (" << ex->why << ") is not needed";
            continue;
        }
        EXPECT_EQ(value, described->reset) << std::hex << where << " resets to 0x" << value
                                           << ", the description has 0x" << described->reset;
    }
    for (size_t i = 0; i < exceptions.size(); ++i)
        EXPECT_TRUE(used[i]) << model.name() << " has no register " << exceptions[i].reg << " (reset exception: "
                             << exceptions[i].why << ")";
}

// Every bit of every register is the model's business: a bit it gives no
// function (declared reserved, or left out) must have no field on the
// device, so the bits behaviour may touch are all named and checked above.
inline void expect_model_covers_svd(const vboard::Peripheral& model, const vboard::SvdDevice& svd) {
    for (const auto& reg : model.regs().registers()) {
        const std::string where = model.name() + " register " + reg.name;
        const size_t dot = reg.name.find('.');
        const auto* periph = svd.find(dot == std::string::npos ? model.name() : reg.name.substr(0, dot));
        const auto* described = periph ? periph->find(dot == std::string::npos ? reg.name : reg.name.substr(dot + 1)) : nullptr;
        if (!described) continue;  // reported by expect_model_matches_svd
        const uint32_t unused = ~reg.defined_mask();
        for (const auto& f : described->fields) {
            const uint32_t bits = static_cast<uint32_t>(((uint64_t{1} << f.bit_width) - 1) << f.bit_offset);
            if (bits & unused)
                ADD_FAILURE() << where << ": the device has " << f.name << " at bits " << f.bit_offset << ".."
                              << f.bit_offset + f.bit_width - 1 << ", which the model "
                              << ((bits & reg.mask_of(vboard::Access::Reserved)) ? "declares reserved" : "leaves out");
        }
    }
}
