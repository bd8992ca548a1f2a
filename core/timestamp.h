// Build date ("YYYY/MM/DD hh:mm:ss") and source revision, shown in the banner.
#ifndef VORN_TIMESTAMP_H
#define VORN_TIMESTAMP_H

extern const char szBuildDate[];
extern const char szSVNRevision[];

#endif
