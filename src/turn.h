// This run's turn in the current directory, which is the work file itself:
// made afresh, waited for while another live run holds it, and given up
// once the target holds the result.  Includes platform.h alone.
#ifndef VANTREL_TURN_H
#define VANTREL_TURN_H

#include "platform.h"

// What the work file was when this run made it.
extern platform::FileInfo work_info;

// Makes the work file, open on work_stream, locked before it takes its
// name where the system allows.  A work file that a live run of this user
// holds is waited for, for at most a minute for each run that holds it;
// one that none holds is stale and goes, unless it turns out to be the
// target under another name; another user's is never touched, and refuses
// the run.  A run that waited, or removed a stale file, looks at the target
// again.  A target named like the work file is locked for the whole run.
void take_turn();

// Removes the work file's name where it still holds the work file.  The
// work file is closed by then; where the system locks it (POSIX), the lock
// lasts until the process ends.
void give_up_turn();

#endif
