/* The drain's entry point and system calls on x86_64. */

    .text
    .globl _start
_start:
    /* The outermost frame, on a stack aligned to 16 bytes as drain_main expects at the
       call. */
    xor %ebp, %ebp
    and $-16, %rsp
    call drain_main
    hlt

/* long drain_syscall(long number, long first, long second, long third) */
    .globl drain_syscall
drain_syscall:
    mov %rdi, %rax
    mov %rsi, %rdi
    mov %rdx, %rsi
    mov %rcx, %rdx
    syscall
    ret

    .section .note.GNU-stack, "", @progbits
