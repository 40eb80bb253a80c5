#pragma once
// Small files in one directory that must survive the process that wrote them,
// a crash of the host included: the record of what a run has stopped and not
// yet started again. Each record NAME has a lock file NAME.lock that its
// writer holds from before the file has that name for as long as it lives
// (flock, so it dies with its owner), and a record whose lock can be taken
// belongs to a run that is gone. Only the one holding a lock file removes it.
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "error.h"
#include "platform/unique_fd.h"

namespace record_store {

// Anything larger is not one of ours.
inline constexpr std::size_t kMaxRecordBytes = 64 * 1024;

// Creates the directory (and its parents) if it is missing, as systemd's
// StateDirectory= would (0755: the records hold nothing secret).
[[nodiscard]] Result<void> MakeDir(const std::string& dir);

// The records in the directory, sorted by name: the regular files named as
// runs name them ("run-" and letters, digits, dashes). Not their lock files,
// the files set aside, a write under way, nor anything else found there (a
// directory, a link, an editor's copy), which is left alone.
[[nodiscard]] Result<std::vector<std::string>> List(const std::string& dir);

// The names whose lock file is there with nothing under the record's name:
// runs alive that have nothing on record yet, and runs killed while they had
// nothing on it.
[[nodiscard]] Result<std::vector<std::string>> LocksWithoutRecord(const std::string& dir);

// Takes NAME's lock without waiting, creating its lock file if `create`.
// Nothing when a live process holds it, and when the file lost its name
// while it was being locked (its holder was done with it). Closed on exec,
// so no child of the holder keeps it. A lock file that is missing and not
// created counts as free (an empty UniqueFd): a writer makes it before its
// first record.
[[nodiscard]] Result<std::optional<UniqueFd>> TryLock(const std::string& dir, const std::string& name,
                                                      bool create = true);

// Called between a lock file's open and its lock. Empty in the program;
// tests put a rival process's step there, to meet that window every time.
inline std::function<void()> beforeLockForTests;

// Whether the record NAME is there (anything but "no such file" counts).
[[nodiscard]] bool Exists(const std::string& dir, const std::string& name);

// The record's text; an error when it is missing, unreadable or over
// kMaxRecordBytes.
[[nodiscard]] Result<std::string> Read(const std::string& dir, const std::string& name);

// Replaces the record as a whole: a new file written and synced, renamed over
// the old one, then the directory synced. A reader sees the old text or the
// new one, never a part, and after a crash of the host the last one written.
[[nodiscard]] Result<void> Write(const std::string& dir, const std::string& name, const std::string& text);

// Removes the record alone and syncs the directory, for its writer, who
// still holds the lock. A record already gone is no error.
[[nodiscard]] Result<void> Clear(const std::string& dir, const std::string& name);

// Removes the record, then its lock file, and syncs the directory: for the
// one holding the lock, when it is done with the name.
[[nodiscard]] Result<void> Remove(const std::string& dir, const std::string& name);

// Renames the record to NAME.unreadable (NAME.unreadable.2, ... if taken) and
// removes its lock file; returns the new name.
[[nodiscard]] Result<std::string> SetAside(const std::string& dir, const std::string& name);

}  // namespace record_store
