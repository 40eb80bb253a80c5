#pragma once
#include <functional>

/// Whether descriptor `fd` is connected to the journal: systemd sets
/// JOURNAL_STREAM to "<device>:<inode>" of the stream it gave the service's
/// stdout or stderr. The descriptor must be that very stream (a run whose
/// output was redirected to a file or a pipe inherits the variable but not
/// the stream). `getenv` answers as std::getenv does: null when unset.
bool isJournalStream(int fd, const std::function<const char*(const char* name)>& getenv);
