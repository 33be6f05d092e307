// Keeping the program's descriptors to itself.
#pragma once

// Sets close-on-exec on every descriptor from 3 up, so no process started
// afterwards inherits one (the torrent library makes its sockets without the
// flag, and the web view starts its processes keeping what is not marked).
// A descriptor meant for a child is handed over by a dup2 in the child, which
// makes a copy without the flag. Called before anything is started.
void MarkDescriptorsCloseOnExec();
