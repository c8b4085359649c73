#include "stripper.h"

#include <cerrno>
#include <cstdio>
#include <algorithm>
#include <cstring>
#include <utility>

#include "pieces.h"
#include "platform_limits.h"
#include "report.h"

std::string target_path;
platform::FileInfo target_info;
platform::File target_stream;
platform::File work_stream;
platform::File result_stream;
platform::Directory current_directory;
platform::Directory target_directory;
std::string target_name;

namespace {

// Bytes from an open file; a read error ends the run, so that it is never
// taken for the end of the file.
class FileInput : public Input {
public:
    FileInput(platform::File &file, const std::string &name)
        : file_(file), name_(name) {}

    std::size_t fill(char *buffer, std::size_t room) override {
        std::size_t got = 0;
        if (int error = platform::read_some(file_, buffer, room, got))
            fail("read", name_, error);
        return got;
    }

private:
    platform::File &file_;
    std::string name_;
};

// Kept bytes gathered into large writes to an open file, in `memory` of
// BUFFER_SIZE bytes that the caller keeps.
class FileOutput : public Output {
public:
    static constexpr std::size_t BUFFER_SIZE = FILE_BUFFER_SIZE;

    FileOutput(platform::File &file, const std::string &name, char *memory)
        : file_(file), name_(name), buffer_(memory) {}

    void put(const char *data, std::size_t size) override {
        if (size > BUFFER_SIZE - used_)
            finish();
        if (size >= BUFFER_SIZE) {
            write(data, size);
            return;
        }
        std::memcpy(buffer_ + used_, data, size);
        used_ += size;
    }

    // Writes out what is still gathered.
    void finish() {
        write(buffer_, used_);
        used_ = 0;
    }

private:
    void write(const char *data, std::size_t size) {
        if (int error = platform::write_all(file_, data, size))
            fail("write", name_, error);
    }

    platform::File &file_;
    std::string name_;
    char *buffer_;
    std::size_t used_ = 0;
};

// The run's two buffers, in one block, made before the first file is, so
// that memory running out can leave no file behind.  The block is never
// given back: the end of the process frees it with the rest, and giving it
// back first would only add a call to the system.
char *buffers = nullptr;
char *read_memory() { return buffers; }
char *write_memory() { return buffers + ReadBuffer::SIZE; }

void close_checked(platform::File &file, const std::string &name) {
    if (int error = platform::close_file(file))
        fail("close", name, error);
}

// Creates a file readable by nobody else, which a failure or an
// interruption removes again, with no moment in between.
int create_own(const platform::Directory &directory, const std::string &name,
               const std::string &shown, platform::File &file) {
    // The name is on the list before the file can exist, so that running
    // out of memory for the entry cannot leave the file unknown.
    platform::hold_interrupts();
    remove_on_failure(directory, name, shown);
    int error = platform::create_exclusive(directory, name, file);
    if (error != 0)
        keep_on_failure(name);
    platform::release_interrupts();
    return error;
}

// How a message names the file `name` beside the target: by the target's
// path as given, which behind a symbolic link is not the file's own.
std::string beside_target(const std::string &name) {
    return name + " beside " + target_path;
}

// Whether the work file's name still holds the work file: another program
// may have put a file of its own there, even one that made the work file's
// move fail by taking its name.
bool work_file_named() {
    platform::FileInfo ours, named;
    bool exists = false;
    if (int error = platform::describe(work_stream, ours))
        fail("examine", WORK_FILE_NAME, error);
    if (int error = platform::describe_name(current_directory, WORK_FILE_NAME,
                                            exists, named))
        fail("examine", WORK_FILE_NAME, error);
    return exists && platform::same_file(ours, named);
}

// The work file's name is no longer this run's: it is removed where it
// still holds the work file, which `ours` says, and left alone otherwise.
void give_up_work_file_name(bool ours) {
    if (ours)
        if (int error = platform::remove_name(current_directory,
                                              WORK_FILE_NAME, false))
            fail("remove", WORK_FILE_NAME, error);
    keep_on_failure(WORK_FILE_NAME);
}

// Claims the name `name` beside the target for the result.  The work file
// itself moves there where the system can move it, and `moved` says so;
// otherwise a new file is made there, for a copy.  The name is this run's
// to remove from the moment it may exist.
int claim_beside_target(const std::string &name, bool &moved) {
    platform::hold_interrupts();
    remove_on_failure(target_directory, name, beside_target(name));
    int error = platform::move_open_file(work_stream, target_directory, name,
                                         moved);
    if (error == 0 && !moved)
        error = platform::create_exclusive(target_directory, name,
                                           result_stream);
    if (error == platform::ERROR_EXISTS) {
        keep_on_failure(name);
    } else if (error == 0 && moved) {
        give_up_work_file_name(work_file_named());
        std::swap(result_stream, work_stream);
    }
    platform::release_interrupts();
    return error;
}

// Copies the work file, read back from its start through the descriptor it
// was written with, into the new file `shown`, then removes the work file:
// until the new file takes the target's place, the target holds the
// message.
void copy_work_file(const std::string &shown) {
    if (int error = platform::rewind(work_stream))
        fail("read", WORK_FILE_NAME, error);
    // Every piece of the work file is kept, so the copy is the whole file;
    // the system copies it without our buffers where it can.
    bool copied = false;
    if (int error = platform::copy_in_system(work_stream, result_stream, copied))
        fail(std::string("copy ") + WORK_FILE_NAME + " into", shown, error);
    if (!copied) {
        FileInput work(work_stream, WORK_FILE_NAME);
        ReadBuffer reading(work, read_memory());
        FileOutput out(result_stream, shown, write_memory());
        copy_pieces(reading, out);
        out.finish();
    }
    // The name is looked at while the work file is open to tell it apart.
    bool ours = work_file_named();
    close_checked(work_stream, WORK_FILE_NAME);
    give_up_work_file_name(ours);
}

// Puts the result under a name of our own beside the target, open on
// result_stream, and returns that name; the work file's name is gone.  The
// work file itself moves there where it can, and is copied where not.
std::string put_beside_target() {
    std::string prefix = own_file_prefix();
    for (unsigned attempt = 0;; ++attempt) {
        std::string name = prefix + std::to_string(attempt);
        bool moved = false;
        int error = claim_beside_target(name, moved);
        if (error == 0) {
            if (!moved)
                copy_work_file(beside_target(name));
            return name;
        }
        if (error != platform::ERROR_EXISTS || attempt == 100)
            fail("create a file beside", target_path, error);
    }
}

// Gives the new file everything the target carries besides its bytes.
void keep_what_the_target_carries(platform::File &file) {
    const char *what = "";
    if (int error = platform::keep_access(target_stream, file, target_info,
                                          what))
        fail(std::string("keep the ") + what + " of", target_path, error);
}

// Describes what `name` in the target's directory holds now, which a
// message calls `shown`; false when it holds nothing.
bool describe_beside_target(const std::string &name, const std::string &shown,
                            platform::FileInfo &now) {
    bool exists = false;
    if (int error = platform::describe_name(target_directory, name, exists,
                                            now))
        fail("examine", shown, error);
    return exists;
}

// Puts the file `name` beside the target, which `made` describes, in the
// target's place.  That waits until the target's name still holds the file
// that was read, as it was read: a program that wrote to it, or saved a new
// version, meanwhile keeps its bytes.  And `name` must still hold the new
// file: another user who can write the directory may have put a file of
// its own there.
void take_target_place(const std::string &name, const platform::FileInfo &made) {
    // Once renamed, the new name is the target: an interruption must not
    // come between the rename and the bookkeeping that says so.
    platform::hold_interrupts();
    // The target's name is looked at last, so that as little time as can
    // be passes between that look and the rename.
    platform::FileInfo now;
    std::string shown = beside_target(name);
    if (!describe_beside_target(name, shown, now) || !platform::same_file(made, now))
        fail("replace", target_path, shown + " was changed during the run");
    if (!describe_target_name(now) || !platform::unchanged(target_info, now))
        fail("replace", target_path, "it was changed during the run");
    // A failure after the rename (its flush) leaves the result in place.
    bool replaced = false;
    int error = platform::replace(target_directory, name, target_name,
                                  replaced);
    if (replaced) {
        keep_on_failure(name);
        note_target_replaced();
    }
    if (error)
        fail("replace", target_path, error);
    platform::release_interrupts();

    if (int error = platform::flush_directory(target_directory))
        fail("flush the directory of", target_path, error);
}

// A run that waited for its turn held the target closed meanwhile (on
// Windows an open target refuses the other run its replacement): it is
// opened again, and what the other run made of it is what this run
// cleans.
void reopen_target() {
    if (int error = platform::open_for_reading(target_path, target_stream))
        fail("open", target_path, error);
    if (int error = platform::describe(target_stream, target_info))
        fail("examine", target_path, error);
    platform::FileInfo found;
    if (!target_info.regular || target_info.read_only ||
        !describe_target_name(found) || !platform::same_file(found, target_info))
        fail("clean", target_path, "it was changed during the run");
}

// A work file that no live run holds is stale.  It goes to a name of this
// run's own first, which frees its name at once whoever still has it open;
// then, unless the target's path no longer leads to the target (the stale
// name was the target under another spelling), it is removed.
void set_aside_stale_work_file() {
    std::string aside = own_file_prefix() + "stale";
    if (int error = platform::rename_name(current_directory, WORK_FILE_NAME,
                                          aside)) {
        bool exists = true;
        platform::FileInfo info;
        // Another run may have removed it meanwhile.
        if (platform::describe_name(current_directory, WORK_FILE_NAME, exists,
                                    info) == 0 &&
            !exists)
            return;
        fail("remove", WORK_FILE_NAME, error);
    }
    bool exists = false;
    platform::FileInfo now;
    if (int error = platform::describe_name(platform::Directory(), target_path,
                                            exists, now))
        fail("examine", target_path, error);
    if (!exists || !platform::same_file(now, target_info)) {
        if (int error = platform::rename_name(current_directory, aside,
                                              WORK_FILE_NAME))
            fail("give back the name", WORK_FILE_NAME, error);
        fail("clean", target_path, "it is the work file");
    }
    if (int error = platform::remove_name(current_directory, aside, false))
        fail("remove", WORK_FILE_NAME, error);
}

// Takes this run's turn in the current directory: a work file of its own.
// One that a live run holds is waited for, at growing intervals, for a
// minute at most.
void take_turn() {
    constexpr unsigned LONGEST_WAIT_MS = 60000, LONGEST_PAUSE_MS = 500;
    unsigned waited = 0, pause = 10;
    bool waiting = false;
    for (unsigned attempt = 0;; ++attempt) {
        int error = create_own(current_directory, WORK_FILE_NAME,
                               WORK_FILE_NAME, work_stream);
        if (error == 0)
            break;
        if (error != platform::ERROR_EXISTS || attempt == 1000)
            fail("create", WORK_FILE_NAME, error);
        bool live = false;
        if (int error = platform::held_by_live_run(current_directory,
                                                   WORK_FILE_NAME, live))
            fail("examine", WORK_FILE_NAME, error);
        if (!RUNS_AT_ONCE || !live) {
            set_aside_stale_work_file();
            continue;
        }
        if (!waiting) {
            platform::print("Waiting for another run in this directory\n");
            std::fflush(stdout);
            close_checked(target_stream, target_path);
            waiting = true;
        }
        if (waited >= LONGEST_WAIT_MS)
            fail("wait for", "another run in this directory",
                 "it did not end within 60 seconds");
        platform::pause_for(pause);
        waited += pause;
        pause = std::min(pause * 2, LONGEST_PAUSE_MS);
    }
    if (RUNS_AT_ONCE && waiting)
        reopen_target();
}

}  // namespace

bool describe_target_name(platform::FileInfo &now) {
    return describe_beside_target(target_name, target_path, now);
}

void strip_file() {
    platform::print("\n\nVANTREL written by %s\n", MAKER_ADDRESS);
    platform::print("Processing file : %s\n\n", target_path.c_str());
    // A run that cannot tell what it does changes nothing.  A write that
    // the C runtime made unbuffered shows its failure only in ferror.
    if (std::fflush(stdout) != 0 || std::ferror(stdout))
        fail("write", "the standard output", std::strerror(errno));
    catch_interrupts();
    buffers = platform::memory_for_the_run(ReadBuffer::SIZE +
                                           FileOutput::BUFFER_SIZE);

    take_turn();

    FileInput target(target_stream, target_path);
    ReadBuffer reading(target, read_memory());
    FileOutput work(work_stream, WORK_FILE_NAME, write_memory());
    strip_pieces(reading, work);
    work.finish();

    rewrite_target();

    platform::print("Work now complete\n\n");
}

void rewrite_target() {
    // The work file's name lies in a directory others may write, so the
    // work file is reached only through its descriptor.
    std::string result = put_beside_target();
    std::string shown = beside_target(result);

    // The access rights come after the writes: a write by an unprivileged
    // process clears the set-user-ID and set-group-ID bits.
    keep_what_the_target_carries(result_stream);
    if (int error = platform::flush_to_disk(result_stream))
        fail("flush", shown, error);
    platform::FileInfo made;
    if (int error = platform::describe(result_stream, made))
        fail("examine", shown, error);
    close_checked(result_stream, shown);
    close_checked(target_stream, target_path);

    take_target_place(result, made);
}
