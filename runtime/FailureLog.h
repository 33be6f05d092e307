// Failures that nobody waits for (a save in the background, a sync, work in
// a loop) leave a line in the program's log and on its error stream: the
// first failure of a kind, with the file and the system's reason. Further
// failures of that kind are not written again until every file of the kind
// that failed has been written since, so a failure repeated at every pass
// is one line, not one per pass. Thread-safe.
#pragma once

#include <string>

// `kind` names what failed ("resume data"); `item` the file, empty for work
// that has none; `message` is the line, which names the file and the reason.
void ReportFailure(const std::string& kind, const std::string& item, const std::string& message);
// That item of the kind works again.
void ReportRecovery(const std::string& kind, const std::string& item);
// After a write of the file `path` of that kind: a failure is reported as
// "cannot write the <kind> <path>: <the reason errno gives>", a success as a
// recovery. Returns `written`; errno is kept.
bool ReportWrite(const std::string& kind, const std::string& path, bool written);
