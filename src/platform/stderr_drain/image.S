/* The drain's executable as read-only data of reelvane_platform. */

    .section .rodata
    .balign 16
    .globl reelvane_stderr_drain
reelvane_stderr_drain:
    .incbin STDERR_DRAIN_PATH
    .globl reelvane_stderr_drain_end
reelvane_stderr_drain_end:

    .section .note.GNU-stack, ""
