/* The web interface's zip archive, made by the build, as read-only bytes of the program. */
#if defined(_WIN32)
    .section .rdata,"dr"
#else
    .section .rodata
#endif
    .balign 16
    .globl tolm_web_archive_begin
tolm_web_archive_begin:
    .incbin TOLM_WEB_ARCHIVE
    .globl tolm_web_archive_end
tolm_web_archive_end:
    .byte 0
#if !defined(_WIN32)
    .hidden tolm_web_archive_begin
    .hidden tolm_web_archive_end
    .section .note.GNU-stack,"",@progbits
#endif
