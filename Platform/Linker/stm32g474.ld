/*
 * STM32G474 (512 KiB flash, 128 KiB SRAM) for Brenlow with picolibc.
 *
 * Flash: vector table first, then code, read-only data and the initial
 * values of .data. RAM: .data/.tdata (copied by crt0 as one block), .tbss and
 * .bss (zeroed as one block), the 512-byte heap and the 1024-byte stack.
 */
ENTRY(Reset_Handler)

MEMORY
{
    FLASH (rx)    : ORIGIN = 0x08000000, LENGTH = 512K
    RAM (rwx)     : ORIGIN = 0x20000000, LENGTH = 128K
    CCMSRAM (rwx) : ORIGIN = 0x10000000, LENGTH = 32K
}

SECTIONS
{
    .isr_vector :
    {
        KEEP(*(.isr_vector))
    } > FLASH

    .text :
    {
        . = ALIGN(4);
        *(.text.Reset_Handler)
        /* Kept although nothing may call them: entry points that a test
           harness or debugger calls by name. */
        KEEP(*(.text.SysTick_Config))
        KEEP(*(.text._sys_exit))
        KEEP(*(.text._exit))
        *(.text.unlikely .text.unlikely.*)
        *(.text.startup .text.startup.*)
        *(.text .text.*)
        *(.glue_7) *(.glue_7t)
        KEEP(*(.init))
        KEEP(*(.fini))
        . = ALIGN(4);
        __text_end = .;
    } > FLASH

    .rodata :
    {
        . = ALIGN(4);
        *(.rodata .rodata.*)
        *(.data.rel.ro .data.rel.ro.*)
        . = ALIGN(4);
    } > FLASH

    .ARM.extab : { *(.ARM.extab* .gnu.linkonce.armextab.*) } > FLASH
    .ARM.exidx :
    {
        __exidx_start = .;
        *(.ARM.exidx* .gnu.linkonce.armexidx.*)
        __exidx_end = .;
    } > FLASH

    .init_array :
    {
        . = ALIGN(4);
        PROVIDE_HIDDEN(__preinit_array_start = .);
        KEEP(*(.preinit_array))
        PROVIDE_HIDDEN(__preinit_array_end = .);
        PROVIDE_HIDDEN(__init_array_start = .);
        KEEP(*(SORT_BY_INIT_PRIORITY(.init_array.*) SORT_BY_INIT_PRIORITY(.ctors.*)))
        KEEP(*(.init_array .ctors))
        PROVIDE_HIDDEN(__init_array_end = .);
        PROVIDE_HIDDEN(__fini_array_start = .);
        KEEP(*(SORT_BY_INIT_PRIORITY(.fini_array.*) SORT_BY_INIT_PRIORITY(.dtors.*)))
        KEEP(*(.fini_array .dtors))
        PROVIDE_HIDDEN(__fini_array_end = .);
        . = ALIGN(8);
    } > FLASH

    /* The thread-local template sits at the end of .data, so one copy
       covers both. It is not an output section of its own: empty, ld would
       give it its RAM address as load address, and strip/objcopy would
       then stretch the data segment from flash up to RAM (a 400 MB sparse
       file). The firmware has no thread-local data (asserted below). */
    .data : ALIGN(8)
    {
        *(.data .data.*)
        *(.gnu.linkonce.d.*)
        . = ALIGN(4);
        __tdata_start = .;
        *(.tdata .tdata.* .gnu.linkonce.td.*)
        . = ALIGN(4);
        __data_end = .;
    } > RAM AT > FLASH
    __data_start = ADDR(.data);
    __data_source = LOADADDR(.data);
    __tls_base = __tdata_start;
    __tdata_source = LOADADDR(.data) + (__tdata_start - ADDR(.data));
    __tdata_size = __data_end - __tdata_start;
    __data_size = __data_end - __data_start;
    __data_source_size = SIZEOF(.data);

    .tbss (NOLOAD) :
    {
        *(.tbss .tbss.* .gnu.linkonce.tb.*)
        *(.tcommon)
        __tls_end = .;
    } > RAM AT > RAM
    __bss_start = ADDR(.tbss);
    __tbss_size = SIZEOF(.tbss);
    __tls_size = __tls_end - __tls_base;
    __tls_align = MAX(4, ALIGNOF(.tbss));
    __arm32_tls_tcb_offset = MAX(8, __tls_align);

    .bss (NOLOAD) :
    {
        /* ld does not advance over .tbss; its room comes first here (a
           section of its own for it would be a file-backed one in RAM). */
        . = . + SIZEOF(.tbss);
        *(.bss .bss.*)
        *(.gnu.linkonce.b.*)
        *(COMMON)
        . = ALIGN(8);
        __bss_end = .;
    } > RAM AT > RAM
    __bss_size = __bss_end - __bss_start;
    __end = __bss_end;
    _end = __bss_end;
    end = __bss_end;

    .heap (NOLOAD) : ALIGN(8)
    {
        __heap_start = .;
        KEEP(*(.heap))
        __heap_end = .;
    } > RAM AT > RAM
    __heap_size = __heap_end - __heap_start;

    .stack (NOLOAD) : ALIGN(8)
    {
        __stack_limit = .;
        KEEP(*(.stack))
        . = ALIGN(8);
        __initial_sp = .;
    } > RAM AT > RAM
    __stack = __initial_sp;

    .ccmsram (NOLOAD) :
    {
        *(.ccmsram .ccmsram.*)
    } > CCMSRAM

    /DISCARD/ :
    {
        *(.note .note.*)
        *(.eh_frame .eh_frame.*)
    }

    .comment 0 : { *(.comment) }
    .ARM.attributes 0 : { KEEP(*(.ARM.attributes)) }
    .debug_aranges 0 : { *(.debug_aranges) }
    .debug_info 0 : { *(.debug_info .gnu.linkonce.wi.*) }
    .debug_abbrev 0 : { *(.debug_abbrev) }
    .debug_line 0 : { *(.debug_line .debug_line.* .debug_line_end) }
    .debug_frame 0 : { *(.debug_frame) }
    .debug_str 0 : { *(.debug_str) }
    .debug_loc 0 : { *(.debug_loc) }
    .debug_macinfo 0 : { *(.debug_macinfo) }
    .debug_ranges 0 : { *(.debug_ranges) }
    .debug_addr 0 : { *(.debug_addr) }
    .debug_line_str 0 : { *(.debug_line_str) }
    .debug_loclists 0 : { *(.debug_loclists) }
    .debug_macro 0 : { *(.debug_macro) }
    .debug_names 0 : { *(.debug_names) }
    .debug_rnglists 0 : { *(.debug_rnglists) }
    .debug_str_offsets 0 : { *(.debug_str_offsets) }
}

ASSERT(__data_size == __data_source_size, "data copy: RAM and flash images differ in size")
ASSERT(__tdata_size == 0 && __tbss_size == 0, "thread-local data needs .tdata/.tbss output sections of their own")
ASSERT(__heap_size == 512, "heap area must be 512 bytes")
ASSERT(__initial_sp - __stack_limit == 1024, "stack area must be 1024 bytes")
