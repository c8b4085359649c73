// The DOS services of platform_dos.cpp that the replacement in steps
// (dos_replacement.cpp) calls beside those of platform.h: names as DOS
// spells them, renames and deletions by name, and the flush of every
// buffer.  Every function returns 0 or the DOS error code.  Includes
// platform.h alone.
#ifndef VANTREL_DOS_FILES_H
#define VANTREL_DOS_FILES_H

#include <string>

#include "platform.h"

namespace platform {
namespace dos {

constexpr int FILE_NOT_FOUND = 2;
constexpr int ACCESS_DENIED = 5;

// File attributes, from function 43h and the directory search.
constexpr unsigned READ_ONLY = 0x01, HIDDEN = 0x02, SYSTEM = 0x04,
                   DIRECTORY = 0x10, ARCHIVE = 0x20;

bool is_separator(char c);

// The path of `name` in `directory`.
std::string path_in(const Directory &directory, const std::string &name);

// Whether the path holds '?' or '*', which name no file.
bool has_wildcard(const std::string &path);

// The full name DOS gives `path` (function 60h): drive, directories and
// 8.3 name, in capitals.
int full_name(const std::string &path, std::string &full);

// The last part of a full name: the file's name in its directory.
std::string last_part(const std::string &full);

// Renames; a file this process has open keeps its handle.  `renamed`
// tells whether the name changed, whatever the result: the file is opened
// again afterwards, which can fail on its own.
int rename_path(const char *from, const char *to, bool &renamed);

// Deletes a file, read-only or not; a directory is never deleted.
int delete_name(const char *path);

// Writes every buffer DOS holds, directory sectors included (0Dh).
int flush_everything();

// Whether a name exists, and its attributes: DIRECTORY for a directory.
int look_up(const char *path, bool &exists, unsigned &attributes);

int get_attributes(const char *path, unsigned &attributes);
int set_attributes(const char *path, unsigned attributes);

// Calls `each` with the name of every file and directory in `directory`
// whose name starts with `prefix`, then stops; a nonzero result of `each`
// stops the search and is the result.
int each_name(const Directory &directory, const char *prefix,
              int (*each)(const char *name, unsigned attributes, void *data),
              void *data);

// Opens the file `path` for writing, at its end.
int open_at_end(const char *path, File &file);

}  // namespace dos
}  // namespace platform

#endif
