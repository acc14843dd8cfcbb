# What a bare board, with no power supply on the stage, can safely show:
# it takes the image, boots and reports, runs at its clock, drives the PWM
# test's timer as the record says, keeps its outputs off in monitor mode,
# and refuses a closed-loop start without input. The same checks run on
# the real board and on the virtual one.
import pytest

HRTIM_TIMC_CMP1 = 0x40016980 + 0x1C
HRTIM_TIMC_PER = 0x40016980 + 0x14
HRTIM_OENR = 0x40016B80 + 0x14
TC1OEN_TC2OEN = (1 << 4) | (1 << 5)
GPIOC_ODR = 0x48000800 + 0x14
INPUT_SWITCH = 1 << 3  # PC3
MODE_MONITOR, MODE_PWM_TEST, MODE_CLOSED_LOOP = 0, 1, 2

BOOT_REPORT = [
    "Brenlow starter project",
    "USART3 retarget printf: 115200 baud",
    "SystemCoreClock: 170000000 Hz",
    "PWM: 200000 Hz, period=27200 HRTIM ticks",
    "HRTIM DLL: ready",
]


def wait_until(read, expected, what, reads=2000):
    """Reads until `expected` comes; each read is a round trip to the board,
    which runs meanwhile, so the firmware's next service call is soon seen."""
    for _ in range(reads):
        got = read()
        if got == expected:
            return
    pytest.fail(f"{what}: {got:#x}, expected {expected:#x} after {reads} reads")


def test_boot_report_after_flashing(flashed):
    end = flashed.wait_for(r"Runtime service active\.[^\n]*\n").end()
    lines = [line.rstrip("\r") for line in flashed.text[:end].split("\n")]
    for expected in BOOT_REPORT:
        assert expected in lines, f"boot report lacks {expected!r}:\n{flashed.text[:end]}"


def test_system_core_clock_through_the_debug_port(ocd, symbols):
    assert ocd.read_word(symbols["SystemCoreClock"]) == 170_000_000


def test_pwm_test_timer_follows_an_edit_of_the_test_duty(ocd, symbols):
    ocd.write_word(symbols["g_dcdc_config.mode"], MODE_PWM_TEST)
    ocd.write_word(symbols["g_dcdc_config.pwm.test_duty_permille"], 250)
    period = ocd.read_word(HRTIM_TIMC_PER)
    assert period == 27200
    wait_until(lambda: ocd.read_word(HRTIM_TIMC_CMP1), period * 250 // 1000, "Timer C compare 1")
    assert ocd.read_word(HRTIM_OENR) & TC1OEN_TC2OEN == TC1OEN_TC2OEN, "the test drives both outputs"
    assert ocd.read_word(GPIOC_ODR) & INPUT_SWITCH == 0, "the PWM test keeps the input switch open"


def test_monitor_mode_turns_the_outputs_off(ocd, symbols, flashed):
    ocd.write_word(symbols["g_dcdc_config.mode"], MODE_MONITOR)
    wait_until(lambda: ocd.read_word(HRTIM_OENR) & TC1OEN_TC2OEN, 0, "Timer C outputs enabled")
    flashed.wait_for(r"mode=monitor state=\w+ fault=none [^\n]* duty=0/", after=len(flashed.text))
    assert ocd.read_word(GPIOC_ODR) & INPUT_SWITCH == 0


def test_closed_loop_without_input_latches_vin_undervoltage(ocd, symbols, flashed):
    ocd.write_word(symbols["g_dcdc_config.mode"], MODE_CLOSED_LOOP)
    flashed.wait_for(r"mode=closed-loop state=fault fault=vin undervoltage", after=len(flashed.text))
    assert ocd.read_word(HRTIM_OENR) & TC1OEN_TC2OEN == 0, "outputs off after the trip"
    assert ocd.read_word(GPIOC_ODR) & INPUT_SWITCH == 0, "input switch open after the trip"
    ocd.write_word(symbols["g_dcdc_config.mode"], MODE_MONITOR)
