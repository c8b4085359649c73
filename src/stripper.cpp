#include "stripper.h"

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <memory>

#include "pieces.h"
#include "report.h"

std::string target_path;
platform::FileInfo target_info;
platform::File target_stream;
platform::File work_stream;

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

// Kept bytes gathered into large writes to an open file.
class FileOutput : public Output {
public:
    static constexpr std::size_t BUFFER_SIZE = 256 * 1024;

    FileOutput(platform::File &file, const std::string &name)
        : file_(file), name_(name), buffer_(new char[BUFFER_SIZE]) {}

    void put(const char *data, std::size_t size) override {
        if (size > BUFFER_SIZE - used_)
            finish();
        if (size >= BUFFER_SIZE) {
            write(data, size);
            return;
        }
        std::memcpy(buffer_.get() + used_, data, size);
        used_ += size;
    }

    // Writes out what is still gathered.
    void finish() {
        write(buffer_.get(), used_);
        used_ = 0;
    }

private:
    void write(const char *data, std::size_t size) {
        if (int error = platform::write_all(file_, data, size))
            fail("write", name_, error);
    }

    platform::File &file_;
    std::string name_;
    std::unique_ptr<char[]> buffer_;
    std::size_t used_ = 0;
};

void close_checked(platform::File &file, const std::string &name) {
    if (int error = platform::close_file(file))
        fail("close", name, error);
}

// Creates a file readable by nobody else, which a failure or an
// interruption removes again, with no moment in between.
int create_own(const std::string &name, platform::File &file) {
    platform::hold_interrupts();
    int error = platform::create_exclusive(name, 0600, file);
    if (error == 0)
        remove_on_failure(name);
    platform::release_interrupts();
    return error;
}

// Creates a file of our own beside `path`, readable by nobody else yet.
std::string create_beside(const std::string &path, platform::File &file) {
    std::string prefix = platform::directory_of(path) + "/.vantrel-" +
                         std::to_string(platform::process_id()) + "-";
    for (unsigned attempt = 0;; ++attempt) {
        std::string name = prefix + std::to_string(attempt);
        int error = create_own(name, file);
        if (error == 0)
            return name;
        if (error != platform::ERROR_EXISTS || attempt == 100)
            fail("create a file beside", path, error);
    }
}

// The name that rename must replace: the file itself, not a link to it.
std::string file_behind(const std::string &path) {
    bool exists = false, is_link = false;
    platform::FileInfo info;
    if (int error = platform::describe_name(path, exists, info, is_link))
        fail("examine", path, error);
    if (!is_link)
        return path;

    std::string resolved;
    if (int error = platform::resolve_links(path, resolved))
        fail("follow the link", path, error);
    if (int error = platform::describe_name(resolved, exists, info, is_link))
        fail("examine", resolved, error);
    if (!exists || !platform::same_file(info, target_info))
        fail("follow the link", path, "it was changed during the run");
    return resolved;
}

}  // namespace

void strip_file() {
    std::printf("\n\nVANTREL written by %s\n", MAKER_ADDRESS);
    std::printf("Processing file : %s\n\n", target_path.c_str());
    // A run that cannot tell what it does changes nothing.
    if (std::fflush(stdout) != 0)
        fail("write", "the standard output", errno);
    catch_interrupts();

    // A work file left by an earlier run is stale: this run holds the lock.
    if (int error = platform::remove_name(WORK_FILE_NAME, true))
        fail("remove", WORK_FILE_NAME, error);
    if (int error = create_own(WORK_FILE_NAME, work_stream))
        fail("create", WORK_FILE_NAME, error);

    FileInput target(target_stream, target_path);
    FileOutput work(work_stream, WORK_FILE_NAME);
    strip_pieces(target, work);
    work.finish();

    close_checked(target_stream, target_path);
    close_checked(work_stream, WORK_FILE_NAME);

    rewrite_target();

    std::printf("Work now complete\n\n");
}

void rewrite_target() {
    std::string replaced = file_behind(target_path);

    if (int error = platform::open_for_reading(WORK_FILE_NAME, work_stream))
        fail("open", WORK_FILE_NAME, error);
    std::string temporary = create_beside(replaced, target_stream);

    // Every piece of the work file is kept, so the copy is the whole file;
    // the system copies it without our buffers where it can.
    bool copied = false;
    if (int error = platform::copy_in_system(work_stream, target_stream, copied))
        fail(std::string("copy ") + WORK_FILE_NAME + " into", temporary, error);
    if (!copied) {
        FileInput work(work_stream, WORK_FILE_NAME);
        FileOutput result(target_stream, temporary);
        copy_pieces(work, result);
        result.finish();
    }
    // The access rights come after the writes: a write by an unprivileged
    // process clears the set-user-ID and set-group-ID bits.
    if (int error = platform::copy_access(target_stream, target_info))
        fail("set the access rights of", temporary, error);

    if (int error = platform::flush_to_disk(target_stream))
        fail("flush", temporary, error);
    close_checked(target_stream, temporary);
    close_checked(work_stream, WORK_FILE_NAME);

    // Once renamed, the temporary name is the target: an interruption
    // must not come between the rename and the bookkeeping that says so.
    platform::hold_interrupts();
    if (int error = platform::replace(temporary, replaced))
        fail("replace", replaced, error);
    keep_on_failure(temporary);
    note_target_replaced();
    platform::release_interrupts();

    std::string directory = platform::directory_of(replaced);
    if (int error = platform::flush_directory(directory))
        fail("flush", directory, error);
    if (int error = platform::remove_name(WORK_FILE_NAME, false))
        fail("remove", WORK_FILE_NAME, error);
    keep_on_failure(WORK_FILE_NAME);
}
