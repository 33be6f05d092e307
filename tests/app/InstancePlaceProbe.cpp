// Takes the instance lock and listens on the instance socket as the program
// does, says how it went on its output, and holds both until its input ends.
// Its program folder is its first argument.
#include "app/SingleInstance.h"
#include "platform/InstancePipe.h"

#include <cstdio>
#include <unistd.h>

int main(int argc, char** argv)
{
    if (argc != 2) return 2;
    SingleInstance instance(SingleInstance::kEventName, argv[1]);
    std::string why;
    const SingleInstance::LockResult lock = instance.TryLock(why);
    const char* state = lock == SingleInstance::LockResult::First ? "first"
                        : lock == SingleInstance::LockResult::Held ? "held"
                                                                   : "failed";
    std::printf("lock %s %s\n", state, why.c_str());
    InstancePipe pipe;
    const bool listening = lock == SingleInstance::LockResult::First && pipe.StartServer();
    std::printf("socket %s\n", listening ? pipe.SocketPath().c_str() : "none");
    std::fflush(stdout);
    char byte;
    while (::read(0, &byte, 1) > 0) {
    }
    return 0;
}
