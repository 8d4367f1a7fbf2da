/* The page at "/" of dunvarre-serve's live view. */
#ifndef DUNVARRE_SERVE_VIEWER_PAGE_H
#define DUNVARRE_SERVE_VIEWER_PAGE_H

extern const char viewer_page[];

#endif
