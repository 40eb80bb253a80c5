#pragma once
// The state directory: where runs keep the record of what they have stopped,
// and what names and heads one run's record there. The checker and the
// recovery command share it.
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
