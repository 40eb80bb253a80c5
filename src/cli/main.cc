// Placeholder entry until the command line lands.
#include <cstdio>

#include "build_info.h"

int main() {
  std::printf("Quarnel Manager Swap memory checker.\nVersion: GIT commit: %s, Buildtime: %s\n", commit, buildtime);
  return 0;
}
