# Targets for a real board through OpenOCD (scripts/board.sh; the probe is
# set up in tools/openocd/brenlow.cfg):
#   flash  program the image, verify it, reset the chip
#   debug  gdb-multiarch on the image, OpenOCD as its GDB server
function(brenlow_board_targets elf image_target)
    foreach(action flash debug)
        add_custom_target(${action}
            COMMAND bash ${CMAKE_SOURCE_DIR}/scripts/board.sh ${action} ${elf}
            WORKING_DIRECTORY ${CMAKE_BINARY_DIR}
            USES_TERMINAL
            VERBATIM)
        add_dependencies(${action} ${image_target})
    endforeach()
endfunction()
