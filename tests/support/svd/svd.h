// The device's register description (CMSIS-SVD): peripherals, their base
// addresses, registers and fields. It is the reference the peripheral
// models and the device header are checked against; its reset values are
// not always those of the silicon, so take addresses and layouts from it.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace vboard {

class SvdDevice {
public:
    // Throws std::runtime_error when the file cannot be read or parsed.
    explicit SvdDevice(const std::string& path);

    enum class Access { ReadWrite, ReadOnly, WriteOnly, WriteOnce, ReadWriteOnce };

    struct Field {
        std::string name;
        uint32_t bit_offset;
        uint32_t bit_width;
        Access access;
    };

    struct Register {
        std::string name;
        uint32_t offset;     // from the peripheral's base
        uint32_t size_bits;
        uint32_t reset;
        Access access;
        std::vector<Field> fields;

        const Field* field(std::string_view name) const;
    };

    struct Peripheral {
        std::string name;
        std::string derived_from;  // empty unless it copies another's registers
        uint32_t base;
        std::vector<Register> registers;

        // By the register's name; the description prefixes some names with
        // their peripheral's ("RCC_CR"), so "CR" finds that one too.
        const Register* find(std::string_view name) const;
    };

    const std::string& name() const { return name_; }
    const std::vector<Peripheral>& peripherals() const { return peripherals_; }
    const Peripheral* find(std::string_view name) const;

    // Absolute address of "PERIPHERAL.REGISTER".
    std::optional<uint32_t> address_of(std::string_view peripheral_dot_register) const;

private:
    std::string name_;
    std::vector<Peripheral> peripherals_;
};

}  // namespace vboard
