// The helper that decodes one downloaded file for its play item, started by
// the program with hard limits (see MediaHelper.h):
//   orvotelm-media <file>
// writes the file's duration text and thumbnail as JSON to its output.
#include "media/MediaHelper.h"

#include <malloc.h>
#include <unistd.h>

int main(int argc, char** argv)
{
    if (argc != 2) return 2;
    // One heap for every decoder thread: each arena of its own would take
    // 64 MiB of the address space the helper is held to.
    ::mallopt(M_ARENA_MAX, 1);
    return MediaHelperMain(argv[1], STDOUT_FILENO);
}
