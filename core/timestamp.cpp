/*
 * Fills the banner's build date and revision strings from build-time macros.
 */
#include "core/timestamp.h"

#include "buildinfo.h"

const char szBuildDate[] = VORN_BUILD_DATE;
const char szSVNRevision[] = VORN_REVISION;
