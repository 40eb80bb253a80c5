#pragma once
#include <string>

#include "conf.h"
#include "error.h"
#include "host.h"

struct ContInfo;

// A container restart that succeeded, or was declined after printing why.
// In a dry run, one that would have been restarted counts as restarted.
enum class RestartAttempt { Restarted, Declined };

// Each succeeds also when it declined (after printing why) or ran in dry-run.
[[nodiscard]] Result<RestartAttempt> restartIfPossible(const ContInfo& c, const QuarnelSwapConf& conf, Host& host);
[[nodiscard]] Result<void> restartAstIfPossible(const ContInfo& c, const QuarnelSwapConf& conf, Host& host);
