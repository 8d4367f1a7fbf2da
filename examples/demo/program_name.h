#ifndef DUNVARRE_DEMO_PROGRAM_NAME_H
#define DUNVARRE_DEMO_PROGRAM_NAME_H

/* The prefix of every message the demo prints on stderr. */
#define PROG "dunvarre-demo"

#endif
