/* A .COM program: one flat image that DOS loads at offset 100h of a 64 KiB
   segment, after the program segment prefix.  Behind the image come the
   zeroed data, then the memory arena, then the stack at the segment's top. */
OUTPUT_FORMAT(binary)
ENTRY(_start)

/* The stack: the deepest it goes at a DOS call is about 3.4 KiB, at the
   look for Ctrl+C in the strip pass (FAULTRUN.COM logs SP at each call,
   and tests/dos_faults_test.py checks that 1.5 KiB stay free); the BIOS's
   interrupt handlers and resident programs take more on top.
   A stack that runs over writes into the arena unseen, while an arena
   that runs out fails the run with its message, so the stack gets two
   thirds more than it was seen to take, and the arena the rest, with a
   little room for more code above its minimum. */
STACK_SIZE = 5632;
/* The arena must hold the two file buffers of 2 KiB (FILE_BUFFER_SIZE in
   src/platform_limits.h), the reserve of 1 KiB for a failure report, and
   the strings: names and messages. */
MIN_ARENA_SIZE = 7K;
psp_command_tail = 0x80;

SECTIONS
{
    . = 0x100;
    .text : {
        KEEP(*(.start))
        *(.text .text.*)
    }
    .rodata : { *(.rodata .rodata.*) }
    .data : {
        . = ALIGN(4);
        __init_array_start = .;
        KEEP(*(SORT_BY_INIT_PRIORITY(.init_array.*)))
        KEEP(*(.init_array .ctors))
        __init_array_end = .;
        *(.data .data.*)
    }
    .bss (NOLOAD) : {
        . = ALIGN(4);
        __bss_start = .;
        *(.bss .bss.*)
        *(COMMON)
        . = ALIGN(4);
        __bss_end = .;
    }
    __arena_start = __bss_end;
    __arena_end = 0x10000 - STACK_SIZE;
    ASSERT(__arena_end - __arena_start >= MIN_ARENA_SIZE,
           "VANTREL.COM: code and data leave too little of the 64 KiB segment for memory")

    /DISCARD/ : { *(.comment) *(.note .note.*) *(.eh_frame .eh_frame_hdr) *(.fini_array .dtors) }
}
