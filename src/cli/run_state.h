#pragma once
// Where runs keep the record of what they have stopped, what identifies one
// run there, and the host set-up the checker and the recovery command share.
#include <string>

#include "remediation/run_record.h"

class HostFs;

// Kept across reboots: LXD restores each container's last state at boot, so
// a tenant stopped mid-restart when the host went down stays stopped after.
// The service's StateDirectory=.
inline constexpr const char* kStateDir = "/var/lib/quarnel-swap-checker";

// The kernel's id of this boot; "unknown" when it cannot be read.
std::string currentBootId(const HostFs& fs);

// This process's record: a name no other run has (its process id and the
// time), and its header.
std::string newRecordName();
RecordHeader newRecordHeader(std::string bootId);

// SIGINT, SIGTERM and SIGHUP end the run in order: every wait gives up at
// once, what this run stopped is started again, and the report says so.
void endInOrderOnSignals();
