# Firmware image for the STM32G474 (Cortex-M4F), linked against picolibc.
#
# Targets:
#   main     - OBJECT library with the application module (the relocatable
#              object is also copied to <build>/main.o)
#   Brenlow  - Brenlow.elf, plus Brenlow.hex, Brenlow.bin, Brenlow.map and a
#              size report
#   flash, debug - a real board through OpenOCD (cmake/board.cmake)

get_filename_component(FW_ROOT ${CMAKE_CURRENT_LIST_DIR}/.. ABSOLUTE)

# Release optimises for speed at -O2 (the project's choice over CMake's -O3).
foreach(lang C CXX ASM)
    set(CMAKE_${lang}_FLAGS_RELEASE "-O2")
endforeach()

set(FW_CPU_FLAGS -mcpu=cortex-m4 -mthumb -mfpu=fpv4-sp-d16 -mfloat-abi=hard)
set(FW_LINKER_SCRIPT ${FW_ROOT}/Platform/Linker/stm32g474.ld)

# Flags shared by every firmware object and the link.
add_library(fw_options INTERFACE)
target_compile_options(fw_options INTERFACE
    ${FW_CPU_FLAGS}
    --specs=picolibc.specs
    -g3 -gdwarf-5
    -ffunction-sections -fdata-sections
    -Wall -Wextra
    $<$<COMPILE_LANGUAGE:CXX>:-fno-exceptions -fno-rtti -fno-threadsafe-statics -fno-use-cxa-atexit>)
# A build that traps on undefined behaviour: every check the compiler can
# place becomes a `udf` at the spot, with no run-time library, so the
# virtual board stops there and names the line.
option(BRENLOW_FIRMWARE_UBSAN "Trap on undefined behaviour (-fsanitize=undefined, trap on error)" OFF)
if(BRENLOW_FIRMWARE_UBSAN)
    target_compile_options(fw_options INTERFACE -fsanitize=undefined -fsanitize-undefined-trap-on-error)
endif()
# Integer-only printf/scanf: the float engine stays out of the image.
target_compile_definitions(fw_options INTERFACE PICOLIBC_INTEGER_PRINTF_SCANF)
target_include_directories(fw_options INTERFACE
    ${FW_ROOT}/Core/Inc
    ${FW_ROOT}/Platform/Include)

add_library(main OBJECT ${FW_ROOT}/Core/Src/main.cpp)
target_link_libraries(main PRIVATE fw_options)

# The deliverable relocatable object, under a plain name in the build dir.
add_custom_command(
    OUTPUT ${CMAKE_BINARY_DIR}/main.o
    COMMAND ${CMAKE_COMMAND} -E copy $<TARGET_OBJECTS:main> ${CMAKE_BINARY_DIR}/main.o
    DEPENDS $<TARGET_OBJECTS:main>
    COMMENT "Relocatable object of module main: main.o"
    VERBATIM)
add_custom_target(main_object ALL DEPENDS ${CMAKE_BINARY_DIR}/main.o)
add_dependencies(main_object main)  # the object must exist before it is copied

# The image's sources and link options, shared by the image and its
# planted-bug copies below.
set(FW_IMAGE_SOURCES
    $<TARGET_OBJECTS:main>
    ${FW_ROOT}/Core/Src/dcdc.cpp
    ${FW_ROOT}/Core/Src/board.cpp
    ${FW_ROOT}/Core/Src/system_stm32g4xx.cpp
    ${FW_ROOT}/Core/Src/retarget.cpp
    ${FW_ROOT}/Platform/Src/startup_stm32g474xx.cpp
    ${FW_ROOT}/Platform/Src/core_cm4.cpp)
set(FW_IMAGE_LINK_OPTIONS
    ${FW_CPU_FLAGS}
    --specs=picolibc.specs
    -DPICOLIBC_INTEGER_PRINTF_SCANF
    -T${FW_LINKER_SCRIPT}
    -Wl,--gc-sections
    # An entry point a debugger calls by name although the image inlines its
    # body where it runs every millisecond.
    -Wl,--require-defined=DCDC_ApplyRuntimeConfig)

add_executable(Brenlow ${FW_IMAGE_SOURCES})
target_link_libraries(Brenlow PRIVATE fw_options)
set_target_properties(Brenlow PROPERTIES SUFFIX .elf LINK_DEPENDS ${FW_LINKER_SCRIPT})
target_link_options(Brenlow PRIVATE
    ${FW_IMAGE_LINK_OPTIONS}
    -Wl,-Map=${CMAKE_BINARY_DIR}/Brenlow.map
    -Wl,--print-memory-usage)

add_custom_command(TARGET Brenlow POST_BUILD
    COMMAND ${CMAKE_OBJCOPY} -O ihex $<TARGET_FILE:Brenlow> ${CMAKE_BINARY_DIR}/Brenlow.hex
    COMMAND ${CMAKE_OBJCOPY} -O binary $<TARGET_FILE:Brenlow> ${CMAKE_BINARY_DIR}/Brenlow.bin
    COMMAND ${CMAKE_SIZE} --format=berkeley $<TARGET_FILE:Brenlow>
    BYPRODUCTS ${CMAKE_BINARY_DIR}/Brenlow.hex ${CMAKE_BINARY_DIR}/Brenlow.bin ${CMAKE_BINARY_DIR}/Brenlow.map
    COMMENT "Brenlow: hex, bin and size (flash = text + data, RAM = data + bss)"
    VERBATIM)

# Copies of the image with one bug planted in each, for the test that the
# soak catches every one of them (tests/fuzz): the host build asks for
# them, a build of the firmware alone makes none. Each copy compiles the
# converter module with the bug's definition; the rest is the image's own.
option(BRENLOW_FIRMWARE_PLANTED_BUGS "Also build copies of the image with a bug planted in each" OFF)
if(BRENLOW_FIRMWARE_PLANTED_BUGS)
    foreach(bug FAULT_CLEARS_AFTER_250_CALLS NO_OVERCURRENT_TRIP FOLDBACK_RAISES_THE_DUTY)
        string(TOLOWER ${bug} name)
        string(REPLACE "_" "-" name ${name})
        add_executable(Brenlow-planted-${name} ${FW_IMAGE_SOURCES})
        target_link_libraries(Brenlow-planted-${name} PRIVATE fw_options)
        target_compile_definitions(Brenlow-planted-${name} PRIVATE BRENLOW_PLANTED_${bug})
        set_target_properties(Brenlow-planted-${name} PROPERTIES SUFFIX .elf LINK_DEPENDS ${FW_LINKER_SCRIPT})
        target_link_options(Brenlow-planted-${name} PRIVATE ${FW_IMAGE_LINK_OPTIONS})
    endforeach()
endif()

include(${CMAKE_CURRENT_LIST_DIR}/board.cmake)
brenlow_board_targets($<TARGET_FILE:Brenlow> Brenlow)
