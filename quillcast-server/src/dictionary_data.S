/* The built-in compression dictionary, linked in as read-only data so that
   no file is read at run time. QUILLCAST_DICT_PATH is set by the build. */
    .section .rodata.quillcast_dict, "a", @progbits
    .balign 16
    .globl quillcast_dict_start
    .type quillcast_dict_start, @object
quillcast_dict_start:
    .incbin QUILLCAST_DICT_PATH
    .globl quillcast_dict_end
    .type quillcast_dict_end, @object
quillcast_dict_end:
    .size quillcast_dict_start, quillcast_dict_end - quillcast_dict_start

    .section .note.GNU-stack, "", @progbits
