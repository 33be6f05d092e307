// The helper that decodes one downloaded file for its play item, started by
// the program with hard limits (see MediaHelper.h):
//   orvotelm-media <file>
// writes the file's duration text and thumbnail as JSON to its output.
#include "media/MediaHelper.h"

#include <malloc.h>
#include <unistd.h>

int main(int argc, char** argv)
{
    // One heap for every decoder thread: each arena of its own would take
    // 64 MiB of the address space the helper is held to.
    ::mallopt(M_ARENA_MAX, 1);
    const std::vector<std::string> arguments(argv + 1, argv + argc);
    // Straight out once answered: nothing at exit (a leak check's tracer
    // process, say) runs under the confinement.
    ::_exit(MediaHelperMain(arguments, STDOUT_FILENO));
}
