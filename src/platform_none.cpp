// What a system offers none of: each service of platform.h that some
// system lacks is written here once, as the rest of the tool must see it
// there, and the platform file of a system that has the service defines
// it instead.  Every system's build compiles this file.  May call only
// platform.h.
#include "platform.h"

namespace platform {

#if defined(VANTREL_DOS) || defined(_WIN32)

// No writer can come: on DOS no other program runs meanwhile, and on
// Windows the target is opened shared with readers only.
int watch_for_writers(File &, bool &writing) {
    writing = false;
    return 0;
}

bool writer_came() { return false; }

void stop_watching() {}

// Neither system copies between two open files without the program: on
// Windows no call takes two handles.  The caller copies.
int copy_in_system(File &, File &, bool &copied) {
    copied = false;
    return 0;
}

// A file keeps its bytes one way on DOS; on Windows the attributes and
// access rights, which keep_access gives, are all a file carries.
void keep_storage(File &, File &) {}

// DOS keeps no owners of files; on Windows an owner is a SID, which
// FileInfo does not keep.
long long user_id() { return -1; }

// No allocator needs telling how to serve one large block.
char *memory_for_the_run(std::size_t size) { return new char[size]; }

#endif

#if defined(VANTREL_DOS)

// Nothing locks a file for the run: DOS runs one program at a time.
int lock_for_the_run(File &, bool &taken) {
    taken = true;
    return 0;
}

// DOS cannot rename without replacing, so the work file is made under its
// own name at once.
int create_turn(const Directory &directory, const std::string &name,
                const std::string &, File &file, bool &left) {
    left = false;
    return create_exclusive(directory, name, file);
}

#endif

#if !defined(_WIN32)

// A name can be removed only by the name, whatever it bears by then
// (POSIX), or by the name alone (DOS).
int remove_own_file(const Directory &, const std::string &, bool &removed) {
    removed = false;
    return 0;
}

#endif

#if !defined(VANTREL_DOS)

// A replacement is one rename, which no power cut leaves half done.
int recover_target(const std::string &, bool &result_in_place,
                   bool &missing) {
    result_in_place = missing = false;
    return 0;
}

#endif

}  // namespace platform
