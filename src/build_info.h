#pragma once
// The upstream version, the revision of the sources and the UTC build time,
// set by the build ("unknown" for the revision or the time when the build
// cannot tell).
namespace build_info {
extern const char* const version;
extern const char* const commit;
extern const char* const buildtime;
}  // namespace build_info
