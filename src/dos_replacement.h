// The replacement of a file in steps on MS-DOS, whose rename cannot
// replace a name, and the recovery of what a power cut left of one.  The
// DOS platform layer serves platform.h's replace(), recover_target() and
// its calls on the tool's own names through these.  Includes platform.h
// alone.
#ifndef VANTREL_DOS_REPLACEMENT_H
#define VANTREL_DOS_REPLACEMENT_H

#include <string>

#include "platform.h"

namespace platform {
namespace replacement {

// Whether `name` is one the tool gives a file of its own (VANTNEW.n,
// VANTOLD.n, VANTREC.n, n written without leading zeros); `result`
// narrows it to the name of new content, VANTNEW.n.
bool is_replacement_name(const std::string &name, bool result = false);

// Whether any file of the number of the new content's name `name` is in
// `directory`: the number is then taken.
int number_taken(const Directory &directory, const std::string &name,
                 bool &taken);

// Writes the record that proves the file about to be made as `name`, new
// content, the tool's own.  `aside_from`, when given, is the name of the
// file that is to be set aside under `name`, which a later run gives back.
int claim(const Directory &directory, const std::string &name,
          const char *aside_from = nullptr);

// Removes the record of `name`, whose file was not made, or was renamed
// again; nothing where there is none of the tool's.
int unclaim(const Directory &directory, const std::string &name);

// Removes new content, and then its record, unless the replacement has
// begun renaming: the target's name may then hold nothing, and the next
// run needs both.
int remove_result(const Directory &directory, const std::string &name);

int replace(const Directory &directory, const std::string &from,
            const std::string &to, bool &replaced);

int recover(const std::string &path, bool &result_in_place, bool &missing);

// The words for an error that replace() or recover() returned, which says
// what they left and where; false for any other error.
bool error_text(int error, std::string &text);

}  // namespace replacement
}  // namespace platform

#endif
