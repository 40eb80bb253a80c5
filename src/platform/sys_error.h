#pragma once
#include <string>

// The system's description of an errno value, in lower case as operators see
// it in other host tools' messages ("no such file or directory").
std::string sysErrorText(int err);
