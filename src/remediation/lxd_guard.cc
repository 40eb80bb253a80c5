// Placeholder until the LXD daemon memory guard lands.
#include "remediation/lxd_guard.h"

Outcome runLxdRestart(std::int64_t, const std::string&, bool, Host&) { return {}; }
