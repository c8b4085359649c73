// The target file opened and checked, the strip pass and the rewrite pass,
// and the fields the whole tool shares (see stripper.h).  May call
// pieces.h, turn.h, report.h, platform.h and platform_limits.h.
#include "stripper.h"

#include <cerrno>
#include <cstdint>
#include <cstdlib>
#include <cstdio>
#include <cstring>
#include <utility>

#include "pieces.h"
#include "platform_limits.h"
#include "report.h"
#include "turn.h"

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

// Refuses the run, before anything is written, when the file the system
// just made for it is not as private as asked: another user's, or open to
// group or others beyond what the target allows them.  A file system
// without owners or modes of its own (FAT, exFAT) gives every file what its
// mount options say.  The failure reads "Unable to `action` `shown`: `why`".
void refuse_unless_private(const platform::FileInfo &made,
                           const std::string &action, const std::string &shown,
                           const char *why) {
    const unsigned read_write = 066;
    // Where files have no owners, they have no access bits of this kind
    // either.
    long long user = platform::user_id();
    if (made.owner == -1 || user == -1)
        return;
    if (made.owner != user || (made.mode & read_write & ~target_info.mode) != 0)
        fail(action, shown, why);
}

// How a message names the file `name` beside the target: by the target's
// path as given, which behind a symbolic link is not the file's own.
std::string beside_target(const std::string &name) {
    return name + " beside " + target_path;
}

// Claims the name `name` beside the target for the result.  The work file
// itself moves there where the system can move it, and `moved` says so;
// otherwise a new file is made there, for a copy.  The name is this run's
// to remove from the moment it may exist, until a failed link or creation
// shows that it never did.  The work file keeps its own name, which is
// this run's turn, until the target holds the result.
int claim_beside_target(const std::string &name, bool &moved) {
    platform::hold_interrupts();
    remove_on_failure(target_directory, name, beside_target(name));
    int error = platform::move_open_file(work_stream, target_directory, name,
                                         moved);
    if (error == 0 && !moved) {
        error = platform::create_exclusive(target_directory, name,
                                           result_stream);
        if (error == 0)
            platform::keep_storage(target_stream, result_stream);
    }
    if (error != 0)
        forget_on_failure(name);
    else if (moved)
        std::swap(result_stream, work_stream);
    platform::release_interrupts();
    return error;
}

// Copies the work file, read back from its start through the descriptor it
// was written with, into the new file `shown`.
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
    // The turn outlasts the close: see give_up_turn.
    close_checked(work_stream, WORK_FILE_NAME);
}

// Puts the result under a name of our own beside the target, open on
// result_stream, and returns that name.  The work file itself moves there
// where it can, and is copied where not.
std::string put_beside_target() {
    bool moved = false;
    int error = 0;
    std::string name = make_under_run_file_name(
        [&moved](const std::string &n) { return claim_beside_target(n, moved); },
        error);
    if (error != 0)
        fail("create a file beside", target_path, error);
    if (!moved) {
        platform::FileInfo made;
        if (int error = platform::describe(result_stream, made))
            fail("create a file beside", target_path, error);
        refuse_unless_private(made, "create a file beside", target_path,
                              "its directory cannot keep it private");
        copy_work_file(beside_target(name));
    }
    return name;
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
bool examine_in_target_directory(const std::string &name,
                                 const std::string &shown,
                                 platform::FileInfo &now) {
    bool exists = false;
    if (int error = platform::describe_name(target_directory, name, exists,
                                            now))
        fail("examine", shown, error);
    return exists;
}

// Describes what the target's name in its directory holds now; false
// when it holds nothing.
bool examine_target_name(platform::FileInfo &now) {
    return examine_in_target_directory(target_name, target_path, now);
}

// Opens the target by the path given, on target_stream, and describes it
// in target_info, refusing anything that cannot be cleaned in place.
// Returns the open's error, for the caller to report.
int open_and_check() {
    if (int error = platform::open_for_reading(target_path, target_stream))
        return error;
    if (int error = platform::describe(target_stream, target_info))
        fail("examine", target_path, error);
    if (!target_info.regular)
        fail("clean", target_path, "not a regular file");
    // A program writing to the message would lose what it writes after
    // the result takes the message's place.
    bool writing = false;
    if (int error = platform::watch_for_writers(target_stream, writing))
        fail("examine", target_path, error);
    if (writing)
        fail("clean", target_path, "another program has it open for writing");
    // The user marked the file as not to be changed.
    if (target_info.read_only)
        fail("clean", target_path, "it is read-only");
    return 0;
}

// Ends the run where the target's name in its directory no longer holds
// the file that target_info describes.
void check_target_name() {
    platform::FileInfo now;
    if (!examine_target_name(now) || !platform::same_file(now, target_info))
        fail("clean", target_path, "it was changed during the run");
}

// Opens the target again, as open_target_again says.
void reopen_target() {
    if (int error = open_and_check())
        fail("open", target_path, error);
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
    if (!examine_in_target_directory(name, shown, now) ||
        !platform::same_file(made, now))
        fail("replace", target_path, shown + " was changed during the run");
    // A writer that opens the target waits for the run, so it is seen by
    // a check that costs no call of its own: the rename comes next.
    if (!examine_target_name(now) || !platform::unchanged(target_info, now) ||
        platform::writer_came())
        fail("replace", target_path, "it was changed during the run");
    bool replaced = false;
    int error = platform::replace(target_directory, name, target_name,
                                  target_info, replaced);
    if (replaced) {
        forget_on_failure(name);
        note_target_replaced();
    } else if (error != 0 && !examine_target_name(now)) {
        // A replacement of several steps (DOS) that failed half-way may
        // leave neither file under the target's name; the error says
        // where they are.
        note_target_missing();
    }
    if (error != 0)
        fail("replace", target_path, error);
    platform::release_interrupts();

    if (int error = platform::flush_directory(target_directory))
        fail("flush the directory of", target_path, error);
}

}  // namespace

void open_target() {
    // A file that is there but cannot be opened (another program's hold
    // on Windows, a lack of rights) is not missing: the reason says why.
    // DOS, whose program must stay small, says "Unable to locate" of every
    // open that fails.
    if (int error = open_and_check()) {
        if (!RUNS_SIDE_BY_SIDE || platform::names_no_file(error))
            platform::print("\n\nUnable to locate %s\n", target_path.c_str());
        else
            platform::print("\n\nUnable to open %s: %s\n", target_path.c_str(),
                            platform::error_text(error).c_str());
        platform::print("Program terminated\n\n");
        // The status says the run failed, whether or not the lines reached
        // their reader.
        (void)std::fflush(stdout);
        std::exit(1);
    }

    // The directory is held from now on, so that the new file is made in,
    // and renamed in, the directory the target was found in, however its
    // path changes meanwhile.
    if (int error = platform::open_directory_of(target_path, target_directory,
                                                target_name))
        fail("open the directory of", target_path, error);
    check_target_name();
    // Whether the target is the work file under another name is found out
    // once this run has its turn: see take_turn.
    if (OPEN_FILES_BLOCK_RENAMES)
        close_checked(target_stream, target_path);
}

void open_target_again() {
    if (!RUNS_SIDE_BY_SIDE)
        return;
    reopen_target();
    check_target_name();
}

void refresh_target_info() {
    if (!RUNS_SIDE_BY_SIDE)
        return;
    reopen_target();
    close_checked(target_stream, target_path);
}

int target_still_reached(bool &reached) {
    platform::File file;
    platform::FileInfo now;
    bool exists = false;
    reached = false;
    // A path that no longer opens leads nowhere.
    if (platform::open_for_reading(target_path, file) != 0)
        return 0;
    int error = platform::describe(file, now);
    if (int closed = platform::close_file(file))
        error = error ? error : closed;
    if (error == 0 && platform::same_file(now, target_info))
        error = platform::describe_name(target_directory, target_name, exists,
                                        now);
    reached = error == 0 && exists && platform::same_file(now, target_info);
    return error;
}

std::string run_file_name(unsigned attempt) {
    if (!NAMES_AT_RANDOM)
        return run_file_prefix() + std::to_string(attempt);
    std::uint64_t number = 0;
    if (int error = platform::random_number(number))
        fail("draw", "a name of this run's own", error);
    return run_file_prefix() + platform::hex_digits(number);
}

void close_checked(platform::File &file, const std::string &name) {
    if (int error = platform::close_file(file))
        fail("close", name, error);
}

void show_title() {
    platform::print("\n\nVANTREL written by %s\n", MAKER_ADDRESS);
    platform::print("Processing file : %s\n\n", target_path.c_str());
}

void strip_file() {
    show_title();
    // A run that cannot tell what it does changes nothing.  A write that
    // the C runtime made unbuffered (Windows, to a device) shows its
    // failure only in ferror.
    if (std::fflush(stdout) != 0 || std::ferror(stdout))
        fail("write", "the standard output", std::strerror(errno));
    catch_interrupts();
    buffers = platform::memory_for_the_run(ReadBuffer::SIZE +
                                           FileOutput::BUFFER_SIZE);

    take_turn();
    // take_turn described the work file as it made it.
    refuse_unless_private(work_info, "create", WORK_FILE_NAME,
                          "the current directory cannot keep it private");
    // The work file itself may become the result: it is given the target's
    // ways of keeping its bytes while it is empty.
    platform::keep_storage(target_stream, work_stream);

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
    give_up_turn();
}
