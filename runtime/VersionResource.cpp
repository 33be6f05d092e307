// The program's version text, kept in its own section so that it can be read
// back from the executable file by path.
__attribute__((section(".orvo_version"), used)) const char g_orvoFileVersion[] = " 1, 3, 0, 3";
