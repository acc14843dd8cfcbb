# Brenlow's gdb commands: the live record, the converter's state and the
# settings users tune most, by name and with units. The same file serves the
# virtual board and a real board behind OpenOCD:
#
#   gdb-multiarch -x tools/gdb/brenlow.gdb build/firmware/Brenlow.elf \
#       -ex 'target remote 127.0.0.1:3333'
#
# `help user-defined` lists the commands; `help brenlow-status` tells one.
# Everything is read from and written to the firmware's own variables; the
# record's fields are words of RAM the firmware reads afresh every
# millisecond, so an edit takes effect at the next service call.

python
import gdb

_RECORD = "g_dcdc_config"
_MODES = {"monitor": 0, "pwm-test": 1, "closed-loop": 2}
_MODE_NAMES = {v: k for k, v in _MODES.items()}
_STATES = ["stopped", "ready", "pwm-test", "running", "fault"]
_FAULTS = ["none", "vin undervoltage", "vout overvoltage", "input overcurrent", "hrtim dll timeout"]

# Field, unit, what it is.
_FIELDS = [
    ("mode", "", "requested mode: 0 monitor, 1 pwm-test, 2 closed-loop (others: monitor)"),
    ("connect_usbpd_input", "flag", "closed loop closes the input switch (read at its start)"),
    ("pwm.frequency_hz", "Hz", "switching frequency (0: 200000)"),
    ("pwm.test_duty_permille", "permille", "duty of the open-loop PWM test"),
    ("pwm.max_duty_permille", "permille", "duty ceiling in every mode"),
    ("pwm.deadtime_enable", "flag", "dead-time insertion"),
    ("pwm.deadtime_rising_ticks", "dead-time ticks", "at the rising edge (5.88 ns each at 170 MHz)"),
    ("pwm.deadtime_falling_ticks", "dead-time ticks", "at the falling edge"),
    ("limits.target_vout_mv", "mV", "output-voltage set point"),
    ("limits.min_vin_mv", "mV", "input-undervoltage trip"),
    ("limits.max_vout_mv", "mV", "output-overvoltage trip"),
    ("limits.current_limit_ma", "mA", "soft input-current limit (duty taken away above it)"),
    ("limits.hard_current_ma", "mA", "input-overcurrent trip"),
    ("loop.kp_ticks_per_100mv", "duty ticks per 100 mV", "proportional gain"),
    ("loop.ki_ticks_per_100mv", "duty ticks per 100 mV per step", "integral gain"),
    ("loop.current_limit_kp", "duty ticks per mA", "gain of the soft current limit"),
]


def _value(expr):
    return int(gdb.parse_and_eval(expr))


def _set(path, value):
    gdb.execute("set var %s.%s = %d" % (_RECORD, path, value), to_string=True)
    return _value("%s.%s" % (_RECORD, path))


def _number(text, command, what):
    try:
        return int(text, 0)
    except (TypeError, ValueError):
        raise gdb.GdbError("%s: give %s as a whole number, e.g. %s" % (command, what, _EXAMPLES[command]))


def _check_range(command, field, value):
    # The range the field's type holds, as the run tool's --set checks it.
    t = gdb.parse_and_eval("%s.%s" % (_RECORD, field)).type.unqualified().strip_typedefs()
    bits = 8 * t.sizeof
    signed = t.is_signed
    low, high = (-(1 << (bits - 1)), (1 << (bits - 1)) - 1) if signed else (0, (1 << bits) - 1)
    if not low <= value <= high:
        raise gdb.GdbError("%s: value %d does not fit %s.%s (%s %d-bit: %d to %d); nothing was set" % (
            command, value, _RECORD, field, "signed" if signed else "unsigned", bits, low, high))


def _args(arg, command, count):
    words = gdb.string_to_argv(arg)
    if len(words) not in count:
        raise gdb.GdbError("usage: %s" % _EXAMPLES[command])
    return words


def _name(table, code):
    return table[code] if 0 <= code < len(table) else "unknown (%d)" % code


def _mode_text(code):
    return _MODE_NAMES.get(code, "monitor")


_EXAMPLES = {
    "brenlow-mode": "brenlow-mode monitor|pwm-test|closed-loop",
    "brenlow-target": "brenlow-target 3300   (output set point, mV)",
    "brenlow-duty": "brenlow-duty 250   (test duty, permille)",
    "brenlow-frequency": "brenlow-frequency 200000   (switching frequency, Hz)",
    "brenlow-deadtime": "brenlow-deadtime 34 [34]   (rising [falling] dead time, dead-time ticks)",
    "brenlow-current-limit": "brenlow-current-limit 300 [450]   (soft limit [hard trip], mA)",
    "brenlow-gains": "brenlow-gains 90 3 [60]   (kp ki [current-limit kp])",
    "brenlow-input": "brenlow-input on|off   (closed loop closes the input switch)",
}


class BrenlowRecord(gdb.Command):
    """Print the live record g_dcdc_config with field names and units.
Usage: brenlow-record"""

    def __init__(self):
        super().__init__("brenlow-record", gdb.COMMAND_USER)

    def invoke(self, arg, from_tty):
        _args(arg, "brenlow-record", (0,))
        width = max(len(f) for f, _, _ in _FIELDS)
        lines = ["%s (live record; edits take effect at the next service call):" % _RECORD]
        for field, unit, meaning in _FIELDS:
            v = _value("%s.%s" % (_RECORD, field))
            shown = "%d (%s)" % (v, _mode_text(v)) if field == "mode" else "%d %s" % (v, unit)
            lines.append("  %-*s = %-34s %s" % (width, field, shown.strip(), meaning))
        gdb.write("\n".join(lines) + "\n")


_EXAMPLES["brenlow-record"] = "brenlow-record"
_EXAMPLES["brenlow-status"] = "brenlow-status"


class BrenlowMode(gdb.Command):
    """Set the requested mode by name: monitor, pwm-test or closed-loop.
Usage: brenlow-mode monitor|pwm-test|closed-loop
It takes effect at the next service call (the next millisecond)."""

    def __init__(self):
        super().__init__("brenlow-mode", gdb.COMMAND_USER)

    def complete(self, text, word):
        return [m for m in _MODES if m.startswith(text)]

    def invoke(self, arg, from_tty):
        words = _args(arg, "brenlow-mode", (1,))
        if words[0] not in _MODES:
            raise gdb.GdbError("brenlow-mode: '%s' is no mode; the modes are monitor, pwm-test, closed-loop" % words[0])
        v = _set("mode", _MODES[words[0]])
        gdb.write("mode = %d (%s)\n" % (v, _mode_text(v)))


class BrenlowStatus(gdb.Command):
    """Print what the status line shows, from the firmware's own variables:
mode, state, fault, timer readiness, duty, period and dead times, and the
measurements when halted in main's status block (they are local to main).
Usage: brenlow-status"""

    def __init__(self):
        super().__init__("brenlow-status", gdb.COMMAND_USER)

    def invoke(self, arg, from_tty):
        _args(arg, "brenlow-status", (0,))
        mode = _value("%s.mode" % _RECORD)
        out = "mode=%s state=%s fault=%s hrtim=%s duty=%d/%d dt=%d/%d" % (
            _mode_text(mode),
            _name(_STATES, _value("s_state")),
            _name(_FAULTS, _value("s_fault")),
            "ready" if _value("s_hrtim_ready") else "not-ready",
            _value("s_duty_ticks"),
            _value("s_period_ticks"),
            _value("%s.pwm.deadtime_rising_ticks" % _RECORD),
            _value("%s.pwm.deadtime_falling_ticks" % _RECORD),
        )
        gdb.write(out + "\n" + self.measurements() + "\n")

    @staticmethod
    def measurements():
        frame = gdb.newest_frame()
        while frame is not None and frame.name() != "main":
            frame = frame.older()
        hint = ("measurements: local to main's status block; halt there to see them "
                "(e.g. break DCDC_ReadMeasurements, then finish)")
        if frame is None:
            return hint
        try:
            m = frame.read_var("m")
        except ValueError:
            return hint
        try:
            return "measurements (main's m): vin=%dmV iin=%dmA vout=%dmV raw vin=%d iin=%d vout=%d" % (
                int(m["vin_mv"]), int(m["iin_ma"]), int(m["vout_mv"]),
                int(m["vin_raw"]), int(m["iin_raw"]), int(m["vout_raw"]))
        except gdb.error as e:
            return "measurements: %s" % e


def _setter(name, doc, fields, whats, minimum=1):
    class Setter(gdb.Command):
        __doc__ = doc

        def __init__(self):
            super().__init__(name, gdb.COMMAND_USER)

        def invoke(self, arg, from_tty):
            words = _args(arg, name, tuple(range(minimum, len(fields) + 1)))
            values = [_number(w, name, what) for w, what in zip(words, whats)]
            # All checked before any is written, never stored wrapped.
            for (field, unit), v in zip(fields, values):
                _check_range(name, field, v)
            shown = []
            for (field, unit), v in zip(fields, values):
                shown.append("%s = %d %s" % (field, _set(field, v), unit))
            gdb.write("; ".join(s.strip() for s in shown) + "\n")

    Setter()


BrenlowRecord()
BrenlowMode()
BrenlowStatus()
_setter("brenlow-target", "Set the output-voltage set point in mV.\nUsage: brenlow-target 3300",
        [("limits.target_vout_mv", "mV")], ["the set point in mV"])
_setter("brenlow-duty", "Set the duty of the open-loop PWM test in permille.\nUsage: brenlow-duty 250",
        [("pwm.test_duty_permille", "permille")], ["the duty in permille"])
_setter("brenlow-frequency", "Set the switching frequency in Hz (0: 200000).\nUsage: brenlow-frequency 200000",
        [("pwm.frequency_hz", "Hz")], ["the frequency in Hz"])
_setter("brenlow-deadtime",
        "Set the rising and (optionally) falling dead time in dead-time ticks.\nUsage: brenlow-deadtime 34 [34]",
        [("pwm.deadtime_rising_ticks", "ticks"), ("pwm.deadtime_falling_ticks", "ticks")],
        ["the rising dead time in ticks", "the falling dead time in ticks"])
_setter("brenlow-current-limit",
        "Set the soft input-current limit and (optionally) the hard trip, in mA.\nUsage: brenlow-current-limit 300 [450]",
        [("limits.current_limit_ma", "mA"), ("limits.hard_current_ma", "mA")],
        ["the soft limit in mA", "the hard trip in mA"])
_setter("brenlow-gains",
        "Set the loop gains: kp and ki in duty ticks per 100 mV, optionally the current-limit kp.\n"
        "Usage: brenlow-gains 90 3 [60]",
        [("loop.kp_ticks_per_100mv", ""), ("loop.ki_ticks_per_100mv", ""), ("loop.current_limit_kp", "")],
        ["kp", "ki", "the current-limit kp"], minimum=2)


class BrenlowInput(gdb.Command):
    """Whether closed-loop operation closes the input switch (read when it starts).
Usage: brenlow-input on|off"""

    def __init__(self):
        super().__init__("brenlow-input", gdb.COMMAND_USER)

    def invoke(self, arg, from_tty):
        words = _args(arg, "brenlow-input", (1,))
        if words[0] not in ("on", "off"):
            raise gdb.GdbError("usage: %s" % _EXAMPLES["brenlow-input"])
        v = _set("connect_usbpd_input", 1 if words[0] == "on" else 0)
        gdb.write("connect_usbpd_input = %d (takes effect when closed loop starts)\n" % v)


BrenlowInput()
end

define brenlow-reset
  monitor reset halt
  maintenance flush register-cache
end
document brenlow-reset
Reset the board (core and peripherals, as the reset line) and halt at the reset vector.
Works on the virtual board and through OpenOCD alike. Usage: brenlow-reset
end
