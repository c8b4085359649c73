// The one way a run ends after a failure, and the end of an interrupted run.
// Includes platform.h alone.
#ifndef VANTREL_REPORT_H
#define VANTREL_REPORT_H

#include <string>

#include "platform.h"

// From now on an interruption removes the files this run made before the
// process ends.
void catch_interrupts();

// Files this run has made, each a name in a directory it holds, and must
// not leave behind if it fails or is interrupted.  `shown` is how a failure
// names the file when it cannot be removed.
void remove_on_failure(const platform::Directory &directory,
                       const std::string &name, const std::string &shown);

// From now on a failure does nothing about `name`, which it no longer
// removes (or leaves and names): the name is no longer this run's file.
void forget_on_failure(const std::string &name);

// A file this run made that a failure must leave where it is, and name.
void leave_on_failure(const platform::Directory &directory,
                      const std::string &name, const std::string &shown);

// From now on the target file holds the result, and a failure says so.
void note_target_replaced();

// The target's name holds neither the original nor the result, and a
// failure says so.
void note_target_missing();

// Removes the files this run made, says what could not be done to which
// file and why, says what became of the target file, and ends the process
// with status 1.
[[noreturn]] void fail(const std::string &action, const std::string &file,
                       const std::string &reason);
[[noreturn]] void fail(const std::string &action, const std::string &file,
                       int error);

#endif
