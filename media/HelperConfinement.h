// What the media helper may do once it runs, set by the helper itself before
// it touches a downloaded file.
#pragma once

// Drops privileges for good (no_new_privs), leaves the network where the
// system lets an unprivileged process have a namespace of its own, and
// installs a system-call filter that lets the helper read files, map
// memory, run threads and write to descriptors it holds (its answer and
// anonymous in-memory files), and ends it at anything else: a socket, a new
// process or program, a file opened for writing, renamed or removed. False
// when the filter could not be installed.
bool ConfineMediaHelper();
