#pragma once
// Keeps the run's pages in memory. It runs when the host is short of memory
// and may hold a tenant and the product server down: paged out, it would
// hold them down for as long as the host thrashes. Pages are locked as they
// are first touched (MCL_ONFAULT), so large reserved areas cost nothing
// until used. Returns false where the kernel refuses: the run goes on
// unlocked.
bool lockMemory() noexcept;
