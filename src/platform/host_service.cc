// Placeholder until host service control lands.
#include "platform/host_service.h"

void HostService::stopQuarnelServer() {}
bool HostService::startQuarnelServer() { return true; }
