# The DLLs our Windows programs link that are not known system DLLs: the
# loader would look for each in the program's own folder first.
set(VEXL_DELAY_LOADED_DLLS bcrypt crypt32 msimg32 secur32 winhttp version uxtheme mswsock userenv ncrypt)
